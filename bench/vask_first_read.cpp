// The first one-time read of a fresh process: what a short-lived C++ program that reads one
// value pays, its client's start included. Run once per process by first_read_bench.py:
//
//   vask_first_read DEVICE PROPERTY
//
// reads the INT32 PROPERTY of DEVICE (e.g. /CTX/ENG/DEV1 ECHO) with ExecLinkEx and prints
// "US VALUE": the call's wall time in microseconds, from its start to its return, and the value
// read; "failed CODE" and status 1 when the call did not end with 0.

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "vask/client_sync.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vask_first_read DEVICE PROPERTY\n");
        return 2;
    }
    constexpr short int32 = 515, readAccess = 1, timeoutMs = 2000;
    std::int32_t value = 0;
    DTYPE output{1, int32, 0, 0, 0, 0, "", &value};
    const auto start = std::chrono::steady_clock::now();
    const int cc = ExecLinkEx(argv[1], argv[2], &output, nullptr, readAccess, timeoutMs);
    const auto took = std::chrono::steady_clock::now() - start;
    if (cc != 0) {
        std::printf("failed %d\n", cc);
        return 1;
    }
    std::printf("%lld %d\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                static_cast<int>(value));
    return 0;
}
