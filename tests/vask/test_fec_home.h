#ifndef TESTS_VASK_TEST_FEC_HOME_H
#define TESTS_VASK_TEST_FEC_HOME_H

// A vask home that leads a client to a test front end and nowhere else: "eqpdbase.csv" names
// the servers, "fecaddr.csv" places the front end at 127.0.0.1 with its port offset, and the
// environment makes the client stand-alone (no name-server search, DNS query or probe).

#include <filesystem>
#include <string>
#include <vector>

namespace testfec {

struct Server {
    std::string name, context, module;
};

// One test front end and the servers it holds.
struct FecHome {
    std::string fecName;
    int offset;
    std::vector<Server> servers;
    std::string address = "127.0.0.1";  // where clients find it ("::1" for IPv6 clients)
    int protocol = 7;                    // the protocol level clients speak to it
    // The multicast rules it follows, from which clients derive its group: the engine's
    // default, modern ("" leaves the row without them: legacy).
    std::string mcastRules = "MODERN";
};

// Writes both files into `home`, makes `home`/cache the cache root and sets VASK_HOME,
// VASK_STANDALONE, FEC_ADDRESS and VASK_CACHE (VASK_ENS removed). Call before the client starts.
bool useFecHome(const std::filesystem::path& home, const std::string& fecName, int offset,
                const std::vector<Server>& servers);
// The same for several front ends.
bool useFecHome(const std::filesystem::path& home, const std::vector<FecHome>& fecs);

// A client that finds its servers through a test name server at 127.0.0.1 (the name server's
// port offset): sets VASK_HOME, VASK_CACHE, VASK_ENS and FEC_ADDRESS and removes
// VASK_STANDALONE and CONTROLENS. Call before the client starts.
void useNameServer(const std::filesystem::path& home, const std::filesystem::path& cache, int ensOffset);

} // namespace testfec

#endif
