/*
 * Carries console text to the local sessions in IPCfds, the attached remote debug sessions,
 * standard output and the file behind dbgfp. ttyoutput and dbglog build one line ending in the
 * prompt and pass it to ipcprintf, then dbgprintf. They hold hLogMutex across both calls and
 * hSndMutex is taken inside it, so code holding hSndMutex must not wait for hLogMutex. ipcprintf
 * locks hLogMutex a second time, which needs a mutex its owner can enter again. The two
 * takeStalled...Session functions hand out sessions that stopped reading, one a call.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ttycmd_internal.h"
#include "ttycmd_session_output.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

// Both filters are case-sensitive substrings that dbglog applies; an empty one is switched off.
char ttyFilterKeep[64] = "";
char ttyFilterHide[64] = "";
std::FILE* dbgfp = nullptr;

namespace {

// Room for the time text, a blank, the text, a newline, the prompt and the terminator.
constexpr std::size_t output_line_size = 64 + 1 + vask::console_line_length + 3;

// The remote debug sessions' output, under hSndMutex: the sessions the transport attached.
// Kept for the process's life, since a thread may log while the process ends.
vask::SessionOutputs& debugOutputs()
{
    static auto* outputs = new vask::SessionOutputs;
    return *outputs;
}

// The local sessions' output, under hLogMutex, which guards IPCfds too.
vask::SessionOutputs& ipcOutputs()
{
    static auto* outputs = new vask::SessionOutputs;
    return *outputs;
}

bool isIpcSession(int sck)
{
    for (int i = 0; i < ipcClnLstSize; ++i)
        if (IPCfds[i] == sck)
            return true;
    return false;
}

// The first stalled session of the list, taken out of it (its reason into reason); -1 when
// none. The ends of cut lines go out first where room has come.
int takeStalled(vask::SessionOutputs& outputs, char* reason, std::size_t size)
{
    int stalled = -1;
    // The walk goes on after the first stalled session so that the others still get their cut
    // lines sent. The entry is erased after the loop, since erasing inside it would invalidate the
    // iteration.
    for (vask::SessionOutput& output : outputs.all()) {
        output.sendRest();
        if (stalled < 0 && output.stalled()) {
            stalled = output.socket();
            if (reason != nullptr && size > 0)
                output.describeStall(reason, size);
        }
    }
    if (stalled >= 0)
        outputs.forget(stalled);
    return stalled;
}

int lockOutput()
{
    InitSystemMutexSet();
    return WaitForMutex(hLogMutex, -1) == 0 ? 0 : 81;
}

// A text must pass both filters. With keep "LINK" and hide "LINK 3", "LINK 2 up" passes while
// "LINK 3 up" and "ready" are dropped.
bool filteredOut(const char* text)
{
    if (ttyFilterKeep[0] != '\0' && std::strstr(text, ttyFilterKeep) == nullptr)
        return true;
    return ttyFilterHide[0] != '\0' && std::strstr(text, ttyFilterHide) != nullptr;
}

} // namespace

int ipcprintf(const char* text)
{
    if (text == nullptr || lockOutput() != 0)
        return 0;
    const std::size_t length = std::strlen(text);
    for (int i = 0; i < ipcClnLstSize; ++i) {
        vask::SessionOutput& output = ipcOutputs().of(IPCfds[i]);
        // A failure stays set in the output, so comparing before and after reports it once per
        // session and not for every later line.
        const bool failedBefore = output.failure() != 0;
        output.write(text, length);
        if (!failedBefore && output.failure() != 0)
            std::fprintf(stderr, "write: %s\n", std::strerror(output.failure()));
    }
    ReleaseSystemMutex(hLogMutex);
    return 0;
}

// Gives up with 85 when hSndMutex can't be had within gSystemTick; the text is then lost for
// standard output too.
int dbgprintf(const char* text, int toStdout)
{
    InitSystemMutexSet();
    if (WaitForMutex(hSndMutex, gSystemTick) != 0)
        return 85;
    if (text != nullptr) {
        if (toStdout) {
            std::fputs(text, stdout);
            std::fflush(stdout);
        }
        const std::size_t length = std::strlen(text);
        for (vask::SessionOutput& output : debugOutputs().all())
            output.write(text, length);
    }
    ReleaseSystemMutex(hSndMutex);
    return 0;
}

void attachDebugSession(int sck)
{
    InitSystemMutexSet();
    WaitForMutex(hSndMutex, -1);
    debugOutputs().restart(sck);
    ReleaseSystemMutex(hSndMutex);
}

void detachDebugSession(int sck)
{
    InitSystemMutexSet();
    WaitForMutex(hSndMutex, -1);
    debugOutputs().forget(sck);
    ReleaseSystemMutex(hSndMutex);
}

int takeStalledDebugSession(char* reason, std::size_t size)
{
    // The result -1 means either that no session is stalled or that the lock was not had in time.
    InitSystemMutexSet();
    if (WaitForMutex(hSndMutex, gSystemTick) != 0)
        return -1;
    const int stalled = takeStalled(debugOutputs(), reason, size);
    ReleaseSystemMutex(hSndMutex);
    return stalled;
}

int takeStalledIpcSession(char* reason, std::size_t size)
{
    InitSystemMutexSet();
    if (WaitForMutex(hLogMutex, gSystemTick) != 0)
        return -1;
    // The sessions ended since the last look leave their outputs behind.
    std::vector<vask::SessionOutput>& all = ipcOutputs().all();
    // The index moves on only when nothing was erased, because erasing shifts the next output into
    // the same place.
    for (std::size_t i = 0; i < all.size();)
        if (isIpcSession(all[i].socket()))
            ++i;
        else
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
    const int stalled = takeStalled(ipcOutputs(), reason, size);
    ReleaseSystemMutex(hLogMutex);
    return stalled;
}

namespace vask {

// Takes no lock itself: the caller must hold hLogMutex, as addIPCcln does.
void restartIpcSessionOutput(int sck)
{
    ipcOutputs().restart(sck);
}

} // namespace vask

int ttyoutput(const char* format, ...)
{
    if (lockOutput() != 0)
        return 81;
    char line[output_line_size] = "";
    if (format != nullptr) {
        std::va_list args;
        va_start(args, format);
        // The text is limited to console_line_length characters, which leaves room for the
        // newline, prompt and terminator added below. Both "ok" and "ok\n" become "ok\n>".
        std::vsnprintf(line, vask::console_line_length + 1, format, args);
        va_end(args);
    }
    const std::size_t length = std::strlen(line);
    if (length == 0 || line[length - 1] != '\n')
        std::strcat(line, "\n");
    std::strcat(line, ">");
    ipcprintf(line);
    dbgprintf(line, foregroundTTY);
    ReleaseSystemMutex(hLogMutex);
    return 0;
}

int dbglog(const char* format, ...)
{
    if (lockOutput() != 0)
        return 81;
    const std::size_t formatLength = format != nullptr ? std::strlen(format) : 0;
    // The format decides, not the finished text: a format ending in a newline is written without a
    // time, while "%s" given "a\n" still gets one.
    const bool untimed = formatLength > 0 && format[formatLength - 1] == '\n';
    char text[vask::console_line_length + 1] = "";
    if (format != nullptr) {
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    if (!filteredOut(text)) {
        char line[output_line_size];
        if (untimed)
            std::snprintf(line, sizeof line, "%s>", text);
        else
            std::snprintf(line, sizeof line, "%s %s\n>", GetDataTimeString(0, makeDataTimeStamp()), text);
        if (dbgfp != nullptr) {
            std::fputs(line, dbgfp);
            std::fflush(dbgfp);
        }
        // Text containing "PIPE" reaches the log file only, not the sessions or standard output.
        if (std::strstr(text, "PIPE") == nullptr) {
            ipcprintf(line);
            dbgprintf(line, foregroundTTY);
        }
    }
    ReleaseSystemMutex(hLogMutex);
    return 0;
}
