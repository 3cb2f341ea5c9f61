/*
 * Prepares the files and environment variables through which a client in this process finds its
 * servers. useFecHome writes the two address tables and selects stand-alone mode, while
 * useNameServer writes nothing and selects lookup by name server; each removes the other's
 * variable, so either may follow the other.
 */
#include "test_fec_home.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace testfec {

bool useFecHome(const std::filesystem::path& home, const std::string& fecName, int offset,
                const std::vector<Server>& servers)
{
    // Address, protocol and multicast rules keep the defaults of FecHome.
    return useFecHome(home, {{fecName, offset, servers}});
}

bool useFecHome(const std::filesystem::path& home, const std::vector<FecHome>& fecs)
{
    std::error_code error;
    std::filesystem::create_directories(home / "cache", error);
    if (error)
        return false;
    std::ofstream eqp(home / "eqpdbase.csv");
    eqp << "NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n";
    std::ofstream fec(home / "fecaddr.csv");
    fec << "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\n";
    for (const FecHome& f : fecs) {
        // Fields are written without quoting, so a comma in a name would shift the columns. The
        // last column, SUBSYSTEM, stays empty.
        for (const Server& s : f.servers)
            eqp << s.name << ',' << f.fecName << ',' << s.module << ',' << s.context << ",\n";
        fec << f.fecName << ',' << f.address << ',' << f.offset << ',' << f.protocol << ',' << f.mcastRules << '\n';
    }
    // Flushing here brings write errors to light before the environment changes, so a failure
    // leaves the variables as they were.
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

void useNameServer(const std::filesystem::path& home, const std::filesystem::path& cache, int ensOffset)
{
    setenv("VASK_HOME", home.c_str(), 1);
    setenv("VASK_CACHE", cache.c_str(), 1);
    setenv("VASK_ENS", ("127.0.0.1:" + std::to_string(ensOffset)).c_str(), 1);
    setenv("FEC_ADDRESS", "127.0.0.1", 1);
    unsetenv("VASK_STANDALONE");
    unsetenv("CONTROLENS");
}

} // namespace testfec
