// Annotations of archive records (the "HISTORY" server) and of archive times (any other).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "toolkit_query.h"
#include "vask/client_sync.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

using namespace vask::codes;
constexpr int shortestAnnotation = 64;
constexpr int shortestTimeoutMs = 100;

// A missing or empty name counts as the history server, and case is ignored. When this returns
// false, server is therefore non-null and can be formatted.
bool historyServer(const char* server)
{
    return server == nullptr || server[0] == '\0' || strcasecmp(server, "HISTORY") == 0;
}

// Keeps the timeout within 100 to 32767 ms before narrowing: 0 becomes 100 and 60000 becomes
// 32767, where a bare cast would usually give -5536.
short atLeastShortest(int timeoutMs)
{
    return static_cast<short>(timeoutMs < shortestTimeoutMs ? shortestTimeoutMs : timeoutMs > 32767 ? 32767 : timeoutMs);
}

struct Annotation {
    // Room for the longest address: three slashes, names of 32, 32 and 64 characters, the @, 11
    // characters for the most negative int, 11 for [KEEPALIVE] and the terminator.
    char device[1 + 32 + 1 + 32 + 1 + 64 + 1 + 11 + 11 + 1];
    const char* property;
};

// The device and property of one annotation (the record's, or the server's at a time).
Annotation annotationOf(const char* context, const char* server, const char* record, int seconds, bool keepAlive)
{
    // For context LAB, no server, no record and 1700000000 with keepAlive, the device is
    // /LAB/HISTORY/State@1700000000[KEEPALIVE]. For server PUMP it is /LAB/PUMP/1700000000, where
    // record and keepAlive play no part.
    Annotation a{};
    if (historyServer(server)) {
        std::snprintf(a.device, sizeof a.device, "/%.32s/%.32s/%.64s@%d%s", context, "HISTORY",
                      record != nullptr ? record : "State", seconds, keepAlive ? "[KEEPALIVE]" : "");
        a.property = "RECORD.CMT";
    } else {
        std::snprintf(a.device, sizeof a.device, "/%.32s/%.32s/%d", context, server, seconds);
        a.property = "HISTORY.CMT";
    }
    return a;
}

} // namespace

int GetArchiveAnnotation(const char* context, const char* server, const char* record, double time, char* text,
                         int size, int timeoutMs)
{
    if (context == nullptr || text == nullptr)
        return cc_argument_list_error;
    if (size < shortestAnnotation)
        return cc_buffer_too_small;
    // The fraction of a second is cut off, as the address carries whole seconds.
    const Annotation a = annotationOf(context, server, record, static_cast<int>(time), false);
    DTYPE out = object(static_cast<std::uint32_t>(size), fmt::char_, text);
    return ExecLinkEx(a.device, a.property, &out, nullptr, readCounted, atLeastShortest(timeoutMs));
}

int GetArchiveAnnotationTimes(const char* context, const char* server, const char* record, double start,
                              double stop, void* times, int format, int* count, int timeoutMs)
{
    if (context == nullptr || times == nullptr || count == nullptr)
        return cc_argument_list_error;
    // On entry *count is the capacity of times in elements, so it must be set before the call.
    if (*count < 1)
        return cc_dimension_error;
    char device[1 + 32 + 1 + 32 + 1 + 64 + 1];
    const char* property = "HISTORY.CMTS";
    if (historyServer(server)) {
        std::snprintf(device, sizeof device, "/%.32s/%.32s/%.64s", context, "HISTORY",
                      record != nullptr ? record : "State");
        property = "RECORD.CMTS";
    } else {
        std::snprintf(device, sizeof device, "/%.32s/%.32s", context, server);
    }
    std::int32_t range[2] = {static_cast<std::int32_t>(start), static_cast<std::int32_t>(stop)};
    DTYPE input = object(2, fmt::int32, range);
    // The range is sent only if start is positive and stop lies after it. Otherwise, as with 0 and
    // 0, the request goes out without input.
    const bool ranged = start > 0 && stop > start;
    DTYPE out = object(static_cast<std::uint32_t>(*count), format, times);
    const int cc = ExecLinkEx(device, property, &out, ranged ? &input : nullptr, readCounted,
                              atLeastShortest(timeoutMs));
    // Only success turns *count from the capacity into the number delivered. After an error it
    // still holds the capacity, so the result must be checked first.
    if (cc == 0) {
        *count = static_cast<int>(out.elemCount);
        out.elemCount = static_cast<std::uint32_t>(*count);
        sortDataValues(&out);
    }
    return cc;
}

int SetArchiveAnnotation(const char* context, const char* server, const char* record, double time,
                         const char* text, int keepAlive, int timeoutMs)
{
    if (context == nullptr || text == nullptr)
        return cc_argument_list_error;
    // A time of zero or less stands for the present moment.
    const int seconds = time > 0 ? static_cast<int>(time) : static_cast<int>(std::time(nullptr));
    const Annotation a = annotationOf(context, server, record, seconds, keepAlive != 0);
    DTYPE input = textInput(text);
    return ExecLinkEx(a.device, a.property, nullptr, &input, writeHeld, atLeastShortest(timeoutMs));
}
