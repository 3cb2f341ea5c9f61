#include "test_fec_home.h"

#include <cstdlib>
#include <fstream>

namespace testfec {

bool useFecHome(const std::filesystem::path& home, const std::string& fecName, int offset,
                const std::vector<Server>& servers)
{
    std::error_code error;
    std::filesystem::create_directories(home / "cache", error);
    if (error)
        return false;
    std::ofstream eqp(home / "eqpdbase.csv");
    eqp << "NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n";
    for (const Server& s : servers)
        eqp << s.name << ',' << fecName << ',' << s.module << ',' << s.context << ",\n";
    std::ofstream fec(home / "fecaddr.csv");
    fec << "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\n" << fecName << ",127.0.0.1," << offset << ",7\n";
    if (!eqp.flush() || !fec.flush())
        return false;
    std::string directory = home.string();
    if (directory.back() != '/')
        directory += '/';
    setenv("VASK_HOME", directory.c_str(), 1);
    setenv("VASK_CACHE", (home / "cache").c_str(), 1);
    setenv("VASK_STANDALONE", "TRUE", 1);
    setenv("FEC_ADDRESS", "127.0.0.1", 1);
    unsetenv("VASK_ENS");
    return true;
}

} // namespace testfec
