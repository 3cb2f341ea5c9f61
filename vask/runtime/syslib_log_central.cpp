/*
 * Sends log entries to a central logger, after writing each one to the server's own log. clslog
 * fills a fixed record and hands it to AttachLink as a single transfer; a later failure comes back
 * through cbClsLog. Once AttachLink itself has failed, a process-wide flag limits further calls to
 * the local log.
 */
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fixed_text.h"
#include "vask/client_attach.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "codes.h"
#include "formats.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int singleMode = 1;
constexpr int writeAccess = 0x0102;  // WRITE, answered even when retried
constexpr int logInterval = 500;
constexpr int errorLevel = 2;

// The central logger's record (the registered "CLOG" structure).
struct CentralLogRecord {
    char context[32];
    char tag[32];
    char logger[32];
    char text[256];
    std::int32_t priority;
    std::int32_t status;
    double timeSent;
    double timeLogged;
};
// 3 * 32 + 256 + 2 * 4 + 2 * 8 = 376, so the members lie without padding; a changed member must
// keep to the registered layout.
static_assert(sizeof(CentralLogRecord) == 376, "CLOG record");

// Set by the first failed entry: the logger is not reachable for the rest of the process.
std::atomic<int> centralLoggerFailed{0};

const char* orDefault(const char* text, const char* fallback)
{
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

} // namespace

void cbClsLog(int, int code)
{
    // Level 2 also reaches the "error" file under the default gErrorLogLevel of 1.
    if (code != 0)
        feclogEx(errorLevel, "clslog missed entry: %s", cc2str(code));
}

// 0 means only that the transfer was started, not that the entry has arrived. A null format logs
// an empty text.
int clslog(const char* context, const char* tag, const char* logger, int priority, int status, const char* format,
           ...)
{
    const double stamp = makeDataTimeStamp();
    char text[256 + 1] = "";
    va_list arguments;
    va_start(arguments, format);
    if (format != nullptr)
        std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Comes before the check of the flag, so the local log gets the entry even when the central
    // one cannot.
    feclog("%s", text);
    if (centralLoggerFailed)
        return cc_address_unknown;

    // Zeroed first; timeLogged is not set here and goes out as 0.
    CentralLogRecord record{};
    vask::copyToField(record.context, sizeof record.context,
                      orDefault(context, orDefault(gDeviceContext, "UNKNOWN")));
    vask::copyToField(record.tag, sizeof record.tag, orDefault(tag, "UNKNOWN"));
    vask::copyToField(record.logger, sizeof record.logger, orDefault(logger, GetSystemUserName()));
    vask::copyToField(record.text, sizeof record.text, text);
    record.priority = priority;
    record.status = status;
    record.timeSent = stamp;
    DTYPE input{1, fmt::struct_, 0, 0, 0, 0, "CLOG", &record};
    const int id = AttachLink("/SITE/CLOG/Logger", "NewEntry", nullptr, &input, writeAccess, logInterval, cbClsLog,
                              singleMode);
    if (id >= 0)
        return 0;
    if (vaskDebug)
        dbglog("clslog : %s", cc2str(-id));
    centralLoggerFailed = -1;
    // AttachLink gives a failure as a negative number, returned here as a positive code.
    return -id;
}
