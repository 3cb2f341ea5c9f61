// Address cache files of arbitrary bytes through the client's readers and writers. Besides
// memory errors it checks that a lookup answers a front end and a server of the tables, never
// beyond them, with a front end name that is a terminated text, and that the check and the
// write back of what was found answer one of their codes.

#include "address_cache_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_datagrams.h"
#include "fuzz_files.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_recovery.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

const char* const files[] = {"eqpdbase.csv", "fecaddr.csv", "GROUPS/CTX/GRP.csv", "GROUPS/CTX/MEMBER/devices.csv"};

void setUp()
{
    static const bool done = [] {
        const std::string& directory = fuzz_files::directory();
        std::filesystem::create_directories(directory + "GROUPS/CTX/MEMBER");
        setenv("VASK_CACHE", (directory + "cacheroot").c_str(), 1);
        setenv("VASK_STANDALONE", "TRUE", 1);
        unsetenv("VASK_ENS");
        if (InitSystemMutexSet() != 0 || createConnectionTable() != 0 || initFecTable() != 0)
            std::abort();
        return true;
    }();
    (void)done;
}

struct Lookup {
    const char* context;
    const char* server;
    const char* device;
};
constexpr Lookup lookups[] = {{"CTX", "SRV", nullptr}, {"", "SRV", nullptr}, {"CTX", "GRP", "DEV"}};

} // namespace

int address_cache::read(const std::uint8_t* data, std::size_t size)
{
    setUp();
    const std::string& directory = fuzz_files::directory();
    const std::vector<fuzz_datagrams::Datagram> parts = fuzz_datagrams::split(data, size);
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const std::string file = directory + files[i];
        if (i < parts.size())
            fuzz_files::write(file, parts[i].bytes.data(), parts[i].bytes.size());
        else
            std::filesystem::remove(file);
    }
    // The tables start empty for every input, as in a process that has looked nothing up.
    numSrvTblEntries = 0;
    numFecTblEntries = 0;
    int found = 0;
    for (const Lookup& l : lookups) {
        char fecName[16 + 1] = "";
        int serverIndex = -1;
        const int fec = GetAddressFromNameFile(directory.c_str(), l.context, l.server, fecName, l.device, &serverIndex);
        FUZZ_CHECK(fec < numFecTblEntries && numFecTblEntries <= FecTblSize);
        FUZZ_CHECK(serverIndex < numSrvTblEntries && numSrvTblEntries <= SrvTblSize);
        FUZZ_CHECK(strnlen(fecName, sizeof fecName) < sizeof fecName);
        if (fec < 0 || serverIndex < 0)
            continue;
        ++found;
        const int in = isAddressInCacheFile(directory.c_str(), serverIndex, fec);
        FUZZ_CHECK(in == 0 || in == -1);
        const int written = addAddressToCacheFile(directory.c_str(), serverIndex, fec);
        FUZZ_CHECK(written >= 0);
    }
    flushRedirectedLinkList();
    return found;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    address_cache::read(data, size);
    return 0;
}
