// A subscriber as a program of its own, for the tests that start, kill and start again client
// processes one after another (they take one client port in turn):
//   vask_test_subscriber DEVICE PROPERTY MODE INTERVAL [ENCODING]
// It attaches one INT32 link to /TEST/TSTSRV/DEVICE PROPERTY (the client finds the server
// through the home its environment names), prints "attached PID" (its process id), runs the client cycle in its one
// thread and prints "value V status S" for each delivery its callback sees, until it is killed
// or its input ends. ENCODING, when given, is the application's text encoding (gCharEncoding).
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vask/client_accessors.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_wirehdr.h"

namespace {

constexpr int readAccess = 1;
constexpr int int32 = 515;

std::int32_t value = 0;
DTYPE out{1, int32, 0, 0, 0, 0, "", &value};

// The client cycle calls it in this thread.
void delivered(int id, int)
{
    std::printf("value %d status %d\n", static_cast<int>(value), GetCurrentLinkStatus(id));
    std::fflush(stdout);
}

bool inputEnded()
{
    pollfd p{0, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 0) > 0 && read(0, &c, 1) <= 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::printf("error usage\n");
        return 1;
    }
    if (argc == 6)
        gCharEncoding = std::atoi(argv[5]);
    const std::string name = std::string("/TEST/TSTSRV/") + argv[1];
    const int id =
        AttachLink(name.c_str(), argv[2], &out, nullptr, readAccess, std::atoi(argv[4]), delivered, std::atoi(argv[3]));
    if (id < 0) {
        std::printf("error attach %d\n", -id);
        return 1;
    }
    std::printf("attached %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    while (!inputEnded())
        clientCycle();
    return 0;
}
