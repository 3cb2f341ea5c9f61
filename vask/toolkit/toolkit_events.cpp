// Values written into the central archive, and event triggers of the event store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "toolkit_query.h"
#include "vask/client_sync.h"
#include "vask/srvdbase.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

using namespace vask::codes;
constexpr int trailerSize = 16;
constexpr std::size_t longestContext = 32;
constexpr std::size_t longestEvent = 64;
constexpr int longestAnnotation = 480;

// Copied byte for byte behind the archived values, so the order and size of these members are part
// of what is sent.
struct Trailer {
    double timeStamp;
    std::int32_t value1;
    std::int32_t value2;
};
static_assert(sizeof(Trailer) == trailerSize, "history stamp");

} // namespace

// Sends the values and their stamp as one array: the trailer travels as extra elements of the
// data's own format, and the element count includes them.
int PutArchivedData(const char* name, const void* data, int format, int count, double timeStamp, int value1,
                    int value2)
{
    if (name == nullptr || data == nullptr || format == fmt::null || count < 1)
        return cc_argument_list_error;
    char path[132 + 1], property[64 + 1];
    if (const int cc = parseFullDeviceName(name, path, property, 0); cc != 0)
        return cc;
    if (path[0] != '/')
        return cc_argument_list_error;
    // For "/CTX/SRV/DEV" the second slash is at index 4, so the context is "/CTX" and the call
    // goes to "/CTX/ARCHIVER/#0". The leading slash counts towards the limit of 32.
    const char* second = std::strchr(path + 1, '/');
    const std::size_t contextLength = second != nullptr ? static_cast<std::size_t>(second - path) : std::strlen(path);
    if (contextLength > longestContext)
        return cc_illegal_context;
    const int size = GetFormatSize(format);
    if (size > trailerSize)
        return cc_illegal_format;
    // Must come before the division below, which would fail for a size of 0.
    if (size < 1)
        return cc_argument_list_error;
    // Rounded up to whole elements: 4-byte values need 4 extra ones, 6-byte values need 3, of
    // which the last 2 bytes stay zero from the fill.
    const int extra = (trailerSize + size - 1) / size;
    std::vector<unsigned char> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(count + extra) * static_cast<std::size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return cc_out_of_local_memory;
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(size);
    std::memcpy(buffer.data(), data, bytes);
    const Trailer trailer{timeStamp, value1, value2};
    // Copied rather than written through a Trailer pointer, because the end of the data need not
    // be aligned for a double.
    std::memcpy(buffer.data() + bytes, &trailer, sizeof trailer);
    char device[32 + 12 + 1];
    std::snprintf(device, sizeof device, "%.*s/ARCHIVER/#0", static_cast<int>(contextLength), path);
    DTYPE input = object(static_cast<std::uint32_t>(count + extra), format, buffer.data());
    return ExecLinkEx(device, property, nullptr, &input, writeHeld, archiveTimeoutMs);
}

// Makes two calls in order: the trigger, then an annotation carrying the number left by the first.
// If the trigger fails, no annotation is sent.
int _sndEvntTrgr(const char* event, const char* text, int v1, int v2, int v3, int v4, int v5, int v6)
{
    if (event == nullptr || event[0] == '\0')
        return cc_argument_list_error;
    char device[256 + 1];
    if (std::strchr(event, '/') == nullptr) {
        // A bare event name that is too long is refused, since cutting it could address another
        // event.
        if (std::strlen(event) > longestEvent)
            return cc_illegal_device;
        if (gDeviceContext[0] == '\0')
            return cc_illegal_context;
        std::snprintf(device, sizeof device, "/%.32s/EVENTSTORE/%.64s", gDeviceContext, event);
    } else {
        std::snprintf(device, sizeof device, "%.256s", event);
    }
    std::int32_t values[6] = {v1, v2, v3, v4, v5, v6};
    // A negative v5 sends just v1 and v2, otherwise v6 decides between five and six values.
    const std::uint32_t sent = v5 < 0 ? 2 : v6 == 0 ? 5 : 6;
    DTYPE input = object(sent, fmt::int32, values);
    // The answer is aimed at the slot that carried v2 into the call. What it holds afterwards goes
    // behind the "@", as in "door open@17".
    DTYPE out = object(1, fmt::int32, &values[1]);
    if (const int cc = ExecLinkEx(device, "TRIGGER", &out, &input, writeHeld, archiveTimeoutMs); cc != 0)
        return cc;
    // Room for 480 characters, the "@", the 11 characters of "-2147483648" and the NUL.
    char annotation[longestAnnotation + 1 + 11 + 1];
    std::snprintf(annotation, sizeof annotation, "%.480s@%d", text != nullptr ? text : "", values[1]);
    DTYPE note = textInput(annotation);
    // An error from here is returned although the trigger itself has already gone through.
    return ExecLinkEx(device, "ANNOTATE", nullptr, &note, writeHeld, archiveTimeoutMs);
}

// Only the lowest bit of v6 counts: 6 becomes 0 and, with v5 not negative, five values are sent,
// while 7 becomes 1 and six are sent.
int SendEventTriggerEx(const char* event, const char* text, int v1, int v2, int v3, int v4, int v5, int v6)
{
    return _sndEvntTrgr(event, text, v1, v2, v3, v4, v5, v6 & 1);
}

int SendEventTrigger(const char* event, const char* text, short value)
{
    // The -1 for v5 selects the two-value form, so value and a 0 are sent.
    return _sndEvntTrgr(event, text, value, 0, 0, 0, -1, 0);
}

int sendEventTrigger(const char* event, const char* text, short value)
{
    return SendEventTrigger(event, text, value);
}
