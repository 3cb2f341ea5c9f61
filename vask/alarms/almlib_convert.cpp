// The alarm server's records into and out of their wire structures.

#include <cstring>

#include "vask/almlib.h"
#include "vask/almlib_query.h"
#include "vask/almlib_watch.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// Copies the smaller of the two sizes and adds no terminator. A shorter source leaves the rest of
// out untouched, so callers hand in a zeroed record.
void cut(char* out, std::size_t size, const char* in, std::size_t inSize)
{
    std::memcpy(out, in, size < inSize ? size : inSize);
}

// Compares at most 16 characters, case included, so a tag that fills its field needs no
// terminator. A null tag matches nothing.
bool tagIs(const char* tag, const char* name)
{
    return tag != nullptr && std::strncmp(tag, name, 16) == 0;
}

} // namespace

int prepIncomingAMRB(const void* request, void* out)
{
    if (request != nullptr && out != nullptr && request != out)
        std::memcpy(out, request, amrbBytes);
    return 0;
}

// A tag other than "AMSr4", or none at all, selects the legacy record. Null pointers or a count of
// 0 or less write nothing and still return 0.
int prepOutgoingAMS(void* out, const AlarmMessage* in, const char* tag, int count)
{
    if (out == nullptr || in == nullptr || count <= 0)
        return 0;
    if (tagIs(tag, "AMSr4")) {
        // memmove, because the two buffers may overlap when the reply is built in place.
        if (out != in)
            std::memmove(out, in, static_cast<std::size_t>(count) * amsR4Bytes);
        return 0;
    }
    // The legacy record is smaller: converted in place, front to back, it never overtakes.
    auto* legacy = static_cast<AlarmMessageLegacy*>(out);
    for (int i = 0; i < count; ++i) {
        // Copied out whole before the memset below, which would wipe the source when converting in
        // place.
        const AlarmMessage m = in[i];
        AlarmMessageLegacy& r = legacy[i];
        std::memset(&r, 0, sizeof r);
        cut(r.server, sizeof r.server, m.server, sizeof m.server);
        cut(r.device, sizeof r.device, m.device, sizeof m.device);
        cut(r.almTag, sizeof r.almTag, m.almTag, sizeof m.almTag);
        r.almCode = m.almCode;
        r.almTime = m.almTime;
        r.almMask = m.almMask;
        std::memcpy(r.almData, m.almData, sizeof r.almData);
        r.almDataFormat = m.almDataFormat;
        r.almDataLen = m.almDataLen;
        r.almSeverity = m.almSeverity;
        r.almDescriptor = m.almDescriptor;
        r.almSystem = m.almSystem;
    }
    return 0;
}

// Alarm data goes out as it is, so there is nothing to convert.
int prepOutgoingAlarmData(void*, int, int)
{
    return 0;
}

// The tag decides the record size and so the stride of the whole copy. An unknown tag is refused
// before a byte is written.
int prepIncomingAWS(const void* in, void* out, const char* tag, int count)
{
    int size;
    if (tagIs(tag, "AWSr4"))
        size = awsR4Bytes;
    else if (tagIs(tag, "AWSr5"))
        size = awsR5Bytes;
    else
        return cc_invalid_structure_tag;
    if (in != nullptr && out != nullptr && count > 0)
        std::memcpy(out, in, static_cast<std::size_t>(count) * size);
    return 0;
}

int prepOutgoingAWS(void* out, const AlarmWatchEntry* first, const char* tag, int count)
{
    const bool r4 = tagIs(tag, "AWSr4");
    if (!r4 && !tagIs(tag, "AWSr5"))
        return cc_invalid_structure_tag;
    const int size = r4 ? awsR4Bytes : awsR5Bytes;
    auto* at = static_cast<unsigned char*>(out);
    // Stops at the end of the list or after count records, whichever comes first. Records beyond a
    // short list are left as they were in out.
    for (const AlarmWatchEntry* e = first; e != nullptr && count > 0 && at != nullptr; e = e->next, --count) {
        std::memset(at, 0, size);
        // Copied straight from the start of the entry, so the leading fields of AlarmWatchEntry
        // must keep the order and sizes of the wire record.
        std::memcpy(at, e, r4 ? awsR4Bytes : awsSettingsBytes);
        if (!r4) {
            char filter[256 + 1] = "";
            // The r5 record carries the filter as text behind the settings, so the text is
            // produced from the entry's filter here. A 256-character text fills its field without
            // a terminator.
            getAlarmFilterString(e->filter, filter);
            std::memcpy(at + awsSettingsBytes, filter, strnlen(filter, 256));
        }
        at += size;
    }
    return 0;
}

int prepIncomingADS(const void* in, void* out)
{
    if (in != nullptr && out != nullptr && in != out)
        std::memcpy(out, in, adsRecordBytes);
    return 0;
}

// Unlike the watch entries, an unknown or null tag is no error here: whatever is not "ADSr4" gets
// the legacy record.
int prepOutgoingADS(void* out, const AlarmDefinition* first, const char* tag, int count)
{
    const bool r4 = tagIs(tag, "ADSr4");
    auto* at = static_cast<unsigned char*>(out);
    for (const AlarmDefinition* d = first; d != nullptr && count > 0 && at != nullptr; d = d->next, --count) {
        if (r4) {
            // This too relies on the definition beginning with the wire layout; the list link and
            // other fields past adsRecordBytes are not sent.
            std::memcpy(at, d, adsRecordBytes);
            at += adsRecordBytes;
            continue;
        }
        AlarmDefinitionLegacy r{};
        cut(r.almTag, sizeof r.almTag, d->almTag, sizeof d->almTag);
        r.almCode = d->almCode;
        r.almMask = d->almMask;
        r.almSeverity = d->almSeverity;
        r.almDataFormat = d->almDataFormat;
        r.almDataLen = d->almDataLen;
        cut(r.almText, sizeof r.almText, d->almText, sizeof d->almText);
        cut(r.devText, sizeof r.devText, d->devText, sizeof d->devText);
        r.almSystem = d->almSystem;
        cut(r.url, sizeof r.url, d->url, sizeof d->url);
        // Filled in a local record and copied as bytes, so the output position needs no particular
        // alignment.
        std::memcpy(at, &r, sizeof r);
        at += sizeof r;
    }
    return 0;
}

int prepIncomingAlmFilter(const void* in, void* out)
{
    if (in != nullptr && out != nullptr && in != out)
        std::memcpy(out, in, filtBytes);
    return 0;
}

// Writes one record for each definition, up to count, including those whose filter text is empty.
int prepOutgoingAlmFilter(void* out, const AlarmDefinition* first, int count)
{
    auto* records = static_cast<FilterRecord*>(out);
    int i = 0;
    for (const AlarmDefinition* d = first; d != nullptr && i < count && records != nullptr; d = d->next, ++i) {
        FilterRecord& r = records[i];
        std::memset(&r, 0, sizeof r);
        // The alarm code serves as the index, which lets the receiver match a filter to its
        // definition.
        r.FilterIdx = d->almCode;
        char filter[256 + 1] = "";
        getAlarmFilterString(d->filter, filter);
        std::memcpy(r.FilterLink, filter, strnlen(filter, sizeof r.FilterLink));
    }
    return 0;
}
