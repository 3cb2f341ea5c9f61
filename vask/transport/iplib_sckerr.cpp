/*
 * Turns the current errno into a one-line socket error report. A report that differs from the
 * previous one in error or operation text, or comes in a later second, goes out through feclogEx
 * whatever its level; a repeat reaches only dbglog, and only when the level or errorDebug allows.
 * All threads share the previous report under previousLock.
 */
#include "vask/iplib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/syslib_neighbours.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

constexpr std::size_t report_length = 255;

// The previous report, against which repeats are told.
std::mutex previousLock;
int previousError = -1;
char previousWhat[64 + 1] = "";
time_t previousSecond = 0;

bool isNewReport(int error, const char* what, time_t second)
{
    std::lock_guard<std::mutex> lock(previousLock);
    // Place and socket number are not compared: two sockets failing alike in the same second count
    // as one report.
    const bool isNew = error != previousError || std::strncmp(what, previousWhat, 64) != 0 ||
                       second > previousSecond;
    if (isNew) {
        previousError = error;
        std::snprintf(previousWhat, sizeof previousWhat, "%.64s", what);
        previousSecond = second;
    }
    return isNew;
}

} // namespace

void rprtSckErr(const char* where, const char* what, int socket, int level, char* out)
{
    // Taken first, since the calls below may change errno; the caller gets it back at the end.
    const int error = errno;
    if (ServerExitCondition)
        return;
    if (where == nullptr)
        where = "";
    if (what == nullptr)
        what = "";
    bool show = level <= vaskDebug || errorDebug;
    char message[report_length + 1];
    if (error == 0 && std::strcmp(what, "select") == 0)
        std::snprintf(message, sizeof message, "%s : timeout or hangup", what);
    else
        std::snprintf(message, sizeof message, "%s : %s", what, std::strerror(error));
    char socketPart[32] = "";
    if (socket != 0)
        std::snprintf(socketPart, sizeof socketPart, "(socket: %d)", socket);
    char local[report_length + 1];
    char* line = out != nullptr ? out : local;
    // At most 3 + 16 + 1 + 32 + 2 + 192 = 246 characters, but out must have room for report_length
    // + 1.
    std::snprintf(line, report_length + 1, "in %.16s %.32s: %.192s", where, socketPart, message);
    if (isNewReport(error, what, vask::wallNow().tv_sec)) {
        const int echo = sendToDbgNow();
        ScopedDebugEcho scoped(echo != 0 ? echo : out != nullptr ? -1 : vaskDebug);
        feclogEx(2, "%s", line);
        show = false;
    }
    if (show && out == nullptr && !gSufferInSilence)
        dbglog("%s : %s", GetDataTimeString(0, makeDataTimeStamp()), line);
    errno = error;
}
