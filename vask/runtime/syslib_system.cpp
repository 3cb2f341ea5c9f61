/*
 * Prints the time passed between successive probe calls and reads the process's memory size from
 * /proc.
 */
#include "vask/syslib_system.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

bool probeStarted = false;
timespec lastProbe{};

} // namespace

void SystemTimeProbe(const char* text)
{
    if (text == nullptr)
        text = "";
    const timespec now = vask::monotonicNow();
    // The first call, or the text "probestart", prints nothing and just sets the new starting
    // point.
    if (probeStarted && std::strcmp(text, "probestart") != 0) {
        // From 10.9 s to 12.1 s gives 2000 - 800 = 1200, printed as 1 sec 200 msec.
        long milliseconds = (now.tv_sec - lastProbe.tv_sec) * 1000L +
                            (now.tv_nsec - lastProbe.tv_nsec) / 1000000L;
        ttyoutput("%.64s: [%d] %d sec %d msec since last probe\n", text, ttimeprobe,
                  static_cast<int>(milliseconds / 1000), static_cast<int>(milliseconds % 1000));
    }
    probeStarted = true;
    lastProbe = now;
}

long SystemGetMemory()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    long pages = 0;
    const int read = std::fscanf(statm, "%ld", &pages);
    std::fclose(statm);
    if (read != 1)
        return 0;
    // The first statm field counts pages, hence the conversion to bytes.
    return pages * sysconf(_SC_PAGESIZE);
}
