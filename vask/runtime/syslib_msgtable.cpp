#include <pthread.h>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "fixed_text.h"
#include "syslib_log_internal.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_rewrite.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

constexpr std::size_t text_width = sizeof(MsgTblEntry::text);
constexpr const char* repeat_mark = " -#";

MsgTblEntry MsgTbl[msgTableSize];
int gMsgTblPtr = 0;
bool msgTableCleared = false;
// Threads may log at the same moment; the table is kept consistent under this lock.
std::mutex msgTableMutex;
// Made anew in a forked child: another thread of the parent may have been logging at the fork
// (never the forking thread, which calls out of nothing under it), and the child logs too. The
// line it was writing may be torn, but every text ends within its entry. Not taken before the
// fork: a log line under another lock that is (a failure's) may come here.
[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { new (&msgTableMutex) std::mutex; });

bool isEmpty(const MsgTblEntry& entry)
{
    return std::floor(entry.time) == 0;
}

int newestIndex()
{
    return (gMsgTblPtr + msgTableSize - 1) % msgTableSize;
}

// " -#%4ld%s" of count and rest: every repeated line writes it, most of them in a row.
void foldMark(char* suffix, std::size_t size, long count, const char* rest)
{
    char digits[24];
    const std::size_t n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, count).ptr - digits);
    char mark[sizeof digits + 8] = " -#";
    std::size_t used = 3;
    for (std::size_t width = n; width < 4; ++width)
        mark[used++] = ' ';
    std::memcpy(mark + used, digits, n);
    used += n;
    mark[used] = '\0';
    vask::copyBounded(suffix, size, mark);
    const std::size_t written = std::strlen(suffix);
    vask::copyBounded(suffix + written, size - written, rest);
}

// The suffix that marks the new text as a repeat of the newest entry, or false.
bool repeatSuffix(const char* text, const MsgTblEntry& newest, char* suffix, std::size_t size)
{
    if (isEmpty(newest))
        return false;
    const char* mark = std::strstr(newest.text, repeat_mark);
    // Without a mark the whole kept text counts: a longer new text that begins with all of
    // it repeats it.
    const std::size_t length =
        mark != nullptr ? static_cast<std::size_t>(mark - newest.text) : text_width - 1;
    if (std::strncmp(text, newest.text, length) != 0)
        return false;
    if (mark != nullptr) {
        char* rest = nullptr;
        const long count = std::strtol(mark + std::strlen(repeat_mark), &rest, 10);
        foldMark(suffix, size, count + 1, rest);
    } else {
        const char* when = GetDataTimeString(0, newest.time);
        std::snprintf(suffix, size, " -#   2 times since %.8s", std::strlen(when) > 9 ? when + 9 : "");
    }
    return true;
}

} // namespace

namespace {

void logText(int code, char (&text)[msgTextBytes])
{
    char stored[text_width];
    {
        std::lock_guard<std::mutex> lock(msgTableMutex);
        if (!msgTableCleared) {
            std::memset(MsgTbl, 0, sizeof MsgTbl);
            gMsgTblPtr = 0;
            msgTableCleared = true;
        }
        char suffix[32];
        if (repeatSuffix(text, MsgTbl[newestIndex()], suffix, sizeof suffix)) {
            const std::size_t keep = text_width - 1 - std::strlen(suffix);
            if (std::strlen(text) > keep)
                text[keep] = '\0';
            std::strncat(text, suffix, sizeof text - std::strlen(text) - 1);
            gMsgTblPtr = newestIndex();
        }
        MsgTblEntry& entry = MsgTbl[gMsgTblPtr];
        entry.time = makeDataTimeStamp();
        entry.code = code;
        const std::size_t kept = strnlen(text, text_width - 1);
        std::memcpy(entry.text, text, kept);
        entry.text[kept] = '\0';
        std::memcpy(stored, entry.text, text_width);
        gMsgTblPtr = (gMsgTblPtr + 1) % msgTableSize;
    }
    if (const int echo = sendToDbgNow(); echo >= 0 && (vaskDebug || (errorDebug && code != 0) || echo))
        dbglog("%s", stored);
}

} // namespace

void msglog(int code, const char* format, ...)
{
    char text[msgTextBytes] = "";
    if (format != nullptr) {
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    logText(code, text);
}

void msglogText(int code, const char* text)
{
    char copy[msgTextBytes];
    vask::copyBounded(copy, sizeof copy, text != nullptr ? text : "");
    logText(code, copy);
}

void ClearMsgTable()
{
    std::lock_guard<std::mutex> lock(msgTableMutex);
    std::memset(MsgTbl, 0, sizeof MsgTbl);
    gMsgTblPtr = 0;
    msgTableCleared = true;
}

int GetMsgTable(MsgTblEntry* entries, int* count)
{
    if (entries == nullptr || count == nullptr || *count < 1)
        return 20;
    const int wanted = *count < msgTableSize ? *count : msgTableSize;
    std::lock_guard<std::mutex> lock(msgTableMutex);
    int copied = 0;
    for (; copied < wanted; ++copied) {
        const MsgTblEntry& entry = MsgTbl[(gMsgTblPtr + msgTableSize - 1 - copied) % msgTableSize];
        if (isEmpty(entry) || entries[copied].time == entry.time)
            break;
        entries[copied] = entry;
    }
    *count = copied;
    return 0;
}

int GetMessageList(char* buffer, int size)
{
    constexpr int line_room = 256;
    if (buffer == nullptr || size < line_room)
        return 20;
    buffer[0] = '\0';
    std::size_t used = 0;
    std::lock_guard<std::mutex> lock(msgTableMutex);
    for (int i = 0; i < msgTableSize; ++i) {
        const MsgTblEntry& entry = MsgTbl[(gMsgTblPtr + msgTableSize - 1 - i) % msgTableSize];
        if (isEmpty(entry) || static_cast<std::size_t>(size) - used < line_room)
            break;
        used += static_cast<std::size_t>(std::snprintf(buffer + used, static_cast<std::size_t>(size) - used,
                                                       "%s [%s] %.128s\n", GetDataTimeString(0, entry.time),
                                                       entry.code != 0 ? "WARN" : "INFO", entry.text));
    }
    return 0;
}

int dumpMsgTableToFile()
{
    if (!gIsRunningAsServer)
        return 0;
    const int locked = vask::lockLogFiles();
    if (locked != 0)
        return locked;
    char path[128 + 32];
    std::snprintf(path, sizeof path, "%.128s%s", gFeclogPath, "messages.log");
    std::FILE* out = openOwnStream(path, "w", OwnFileReport::standardError);
    int result = 21;
    if (out != nullptr) {
        std::fprintf(out, "System Messages: last %d message table entries (recent at top)\n", msgTableSize);
        std::lock_guard<std::mutex> lock(msgTableMutex);
        for (int i = 0; i < msgTableSize; ++i) {
            const MsgTblEntry& entry = MsgTbl[(gMsgTblPtr + msgTableSize - 1 - i) % msgTableSize];
            if (isEmpty(entry))
                break;
            char line[192 + 1];
            std::snprintf(line, sizeof line, "%s [%.32s] %.128s", GetDataTimeString(0, entry.time),
                          entry.code != 0 ? cc2str(entry.code) : "normal", entry.text);
            std::fprintf(out, "%s\n", line);
        }
        result = std::fclose(out) == 0 ? 0 : 21;
    }
    vask::unlockLogFiles();
    return result;
}
