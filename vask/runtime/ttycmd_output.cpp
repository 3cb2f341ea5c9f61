#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "ttycmd_internal.h"
#include "ttycmd_neighbours.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

char ttyFilterKeep[64] = "";
char ttyFilterHide[64] = "";
std::FILE* dbgfp = nullptr;

namespace {

// Room for the time text, a blank, the text, a newline, the prompt and the terminator.
constexpr std::size_t output_line_size = 64 + 1 + vask::console_line_length + 3;

// A session that is gone must not end the process with SIGPIPE.
bool sendAll(int socket, const char* text)
{
    const std::size_t length = std::strlen(text);
    return send(socket, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

int lockOutput()
{
    InitSystemMutexSet();
    return WaitForMutex(hLogMutex, -1) == 0 ? 0 : 81;
}

bool filteredOut(const char* text)
{
    if (ttyFilterKeep[0] != '\0' && std::strstr(text, ttyFilterKeep) == nullptr)
        return true;
    return ttyFilterHide[0] != '\0' && std::strstr(text, ttyFilterHide) != nullptr;
}

} // namespace

int ipcprintf(const char* text)
{
    for (int i = 0; i < ipcClnLstSize; ++i)
        if (!sendAll(IPCfds[i], text))
            std::perror("write");
    return 0;
}

int dbgprintf(const char* text, int toStdout)
{
    InitSystemMutexSet();
    if (WaitForMutex(hSndMutex, gSystemTick) != 0)
        return 85;
    if (toStdout) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    for (int i = 0; i < nDBGsck; ++i)
        sendAll(dbgSckTbl[i].sck, text);
    ReleaseSystemMutex(hSndMutex);
    return 0;
}

int ttyoutput(const char* format, ...)
{
    if (lockOutput() != 0)
        return 81;
    char line[output_line_size] = "";
    if (format != nullptr) {
        std::va_list args;
        va_start(args, format);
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
        if (std::strstr(text, "PIPE") == nullptr) {
            ipcprintf(line);
            dbgprintf(line, foregroundTTY);
        }
    }
    ReleaseSystemMutex(hLogMutex);
    return 0;
}
