#ifndef BENCH_ENGINE_SERVER_HOME_H
#define BENCH_ENGINE_SERVER_HOME_H

// The engine test server of the server benchmarks, in a process of its own at home in a new
// folder under /tmp (removed with it), and the raw client's level-7 request of one INT32.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/test_server_program.h"
#include "wire_peer.h"

namespace benchserver {

struct EngineServer {
    std::filesystem::path root;
    vasktest::ServerProgram* program = nullptr;

    // name: the home folder's prefix; arguments: the test server's.
    EngineServer(const char* name, const std::vector<std::string>& arguments)
    {
        std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root = pattern;
        std::filesystem::create_directories(root / "server");
        setenv("FEC_HOME", (root / "server").c_str(), 1);
        setenv("FEC_LOG", (root / "server").c_str(), 1);
        program = new vasktest::ServerProgram(arguments);
        if (program->offset() <= 0)
            std::printf("the engine test server did not start (run inside scripts/isolate)\n");
    }
    ~EngineServer()
    {
        delete program;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;
    int offset() const { return program->offset(); }
};

// A read of one INT32 of the test module's property at the device, in the mode and polling
// interval given, under the link id; the process id only when pid is not 0.
inline std::vector<unsigned char> int32Read(const std::string& property, const std::string& device, int mode,
                                            int interval, int id, std::uint32_t pid = 0, std::uint32_t startTime = 0)
{
    constexpr int int32 = 515, readAccess = 1;
    wirepeer::Request header{};
    header.userName = "BENCH";
    header.userType = "TEST";
    header.pid = pid;
    wirepeer::RequestPart part;
    part.sub.property = property;
    part.sub.device = device;
    part.sub.eqm = "TSTEQM";
    part.sub.sizeOut = 1;
    part.sub.formatOut = int32 - 512;
    part.sub.formatIn = 255;
    part.sub.access = readAccess;
    part.sub.mode = mode;
    part.sub.interval = interval;
    part.sub.numBlks = part.sub.blkNum = 1;
    part.sub.mtu = 1472;
    part.sub.id = id;
    part.sub.startTime = startTime;
    return wirepeer::encodeRequest(header, {part});
}

} // namespace benchserver

#endif
