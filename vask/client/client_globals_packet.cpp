#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client_globals_internal.h"
#include "client_callback.h"
#include "client_cb_lock.h"
#include "client_closing_wait.h"
#include "runtime/syslib_dump_internal.h"
#include "vask/client_deliver.h"
#include "vask/client_globals.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/srvip_reqhdr.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"
#include "runtime/wire_bytes.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::globals;

namespace {

using namespace vask::codes;
constexpr int dataWithStatus = 0x1000;
constexpr int maxCachedElements = 255;
constexpr int level4 = 4, level7 = 7;

// One item header in the current layout.
struct Item {
    char keyword[64];
    std::uint16_t size;
    std::int16_t format;
    std::int16_t status;
    std::int32_t dataStamp;
    std::int32_t sysStamp;
    std::uint32_t timeStamp;
    std::int32_t timeStampUSec;
    const char* context = nullptr;  // the keyword's context, when it has one
    std::size_t contextLength = 0;
    const char* name = nullptr;  // the keyword without its context
};

Item readItem(const unsigned char* header)
{
    using vask::getLe16;
    using vask::getLe32;
    Item item{};
    std::memcpy(item.keyword, header, sizeof item.keyword);
    item.size = getLe16(header + 64);
    item.format = static_cast<std::int16_t>(getLe16(header + 66));
    item.status = static_cast<std::int16_t>(getLe16(header + 68));
    item.dataStamp = static_cast<std::int32_t>(getLe32(header + 72));
    item.sysStamp = static_cast<std::int32_t>(getLe32(header + 76));
    item.timeStamp = getLe32(header + 80);
    item.timeStampUSec = static_cast<std::int32_t>(getLe32(header + 84));
    return item;
}

// Splits "/CONTEXT/KEYWORD"; false for a leading '/' without a second one.
bool splitKeyword(Item& item)
{
    const std::size_t length = strnlen(item.keyword, sizeof item.keyword);
    if (item.keyword[0] != '/') {
        item.name = item.keyword;
        return true;
    }
    const char* second = static_cast<const char*>(std::memchr(item.keyword + 1, '/', length - 1));
    if (second == nullptr)
        return false;
    item.context = item.keyword + 1;
    item.contextLength = static_cast<std::size_t>(second - item.context);
    item.name = second + 1;
    return true;
}

std::size_t nameLength(const Item& item)
{
    return strnlen(item.name, static_cast<std::size_t>(item.keyword + sizeof item.keyword - item.name));
}

bool sameKeyword(const char* field, const Item& item)
{
    const std::size_t length = nameLength(item);
    return strnlen(field, 64) == length && strncasecmp(field, item.name, length) == 0;
}

bool contextFits(const Item& item, const char* context)
{
    if (item.context == nullptr)
        return true;
    char itemContext[32 + 1] = "";
    std::memcpy(itemContext, item.context, std::min<std::size_t>(item.contextLength, 32));
    return ctxok(itemContext, context) != 0;
}

// "SYSTIME" and the synchronisation triggers take items only from the server that the address
// tables name: a forged sender would steer the clock or the machine cycle.
bool needsKnownSender(const GlbTblEntry* e)
{
    return e->knownSenderOnly || strncasecmp(e->keyword, "SYSTIME", sizeof e->keyword) == 0;
}

bool senderAccepted(const GlbTblEntry* e, const unsigned char* sender)
{
    if (needsKnownSender(e))
        return !isZeroAddress(e->srcAddr) && sameAddress(e->srcAddr, sender);
    return isZeroAddress(e->srcAddr) || isZeroAddress(sender) || sameAddress(e->srcAddr, sender);
}

// Senders already reported (guarded by the globals mutex).
std::vector<std::array<unsigned char, 16>> reportedSenders;

void reportRefusedSender(const GlbTblEntry* e, const unsigned char* sender)
{
    std::array<unsigned char, 16> key{};
    std::memcpy(key.data(), sender, static_cast<std::size_t>(gInAdrLen));
    if (std::find(reportedSenders.begin(), reportedSenders.end(), key) != reportedSenders.end())
        return;
    reportedSenders.push_back(key);
    char text[64] = "";
    addressText(sender, text);
    feclogEx(1, "global %.64s from unexpected sender %.40s dropped", e->keyword, text);
}

void cacheItem(GlbPrmEntry* p, const Item& item, const unsigned char* data, std::size_t bytes)
{
    if (p == nullptr || !contextFits(item, p->context))
        return;
    for (int k = 0; k < p->count; ++k) {
        if (!sameKeyword(p->keywords[k], item))
            continue;
        p->timeStamp = item.timeStamp;
        p->timeStampUSec = item.timeStampUSec;
        p->dataStamp = item.dataStamp;
        p->sysStamp = item.sysStamp;
        if (p->values[k] == nullptr && item.size <= maxCachedElements && bytes > 0) {
            if ((p->values[k] = std::malloc(bytes)) == nullptr)
                return;
            p->formats[k] = static_cast<unsigned char>(item.format - 512);
            p->sizes[k] = static_cast<unsigned char>(item.size);
        }
        if (p->values[k] != nullptr) {
            const std::size_t room = static_cast<std::size_t>(p->sizes[k]) * GetFormatSize(p->formats[k] + 512);
            std::memcpy(p->values[k], data, std::min(room, bytes));
        }
        return;
    }
}

// Step of one item for one entry: 25 ends the packet.
int serveEntry(int index, const Item& item, const unsigned char* data, int byteOrder, Arrival arrival)
{
    GlbTblEntry* e = glbTbl[index];
    e->byteOrder = static_cast<std::int16_t>(byteOrder);
    e->timeouts = 0;
    e->sysStamp = item.sysStamp;
    e->dataStamp = item.dataStamp;
    e->timeStamp = item.timeStamp;
    e->timeStampUSec = item.timeStampUSec;
    e->lastUpdateSec = arrival.sec;
    e->lastUpdateUSec = arrival.usec;
    e->status = item.status;
    e->lastSize = static_cast<std::int16_t>(item.size);
    gLastGlobalDataSize = item.size;
    int result = takeValue(e, data, item.size, item.format, byteOrder);
    if (result == cc_buffer_too_small) {
        e->status = cc_buffer_too_small;
        NotifyGlobalClient(index, cc_buffer_too_small);
        return cc_buffer_too_small;
    }
    if (result == cc_out_of_client_memory)
        return 0;
    if (result == 0)
        result = item.status;
    if (e->linkId > 0) {
        // A link field: under the link-callback mutex, a tick at most as the notification.
        const LinkCallbackHold notification(gSystemTick);
        ConTblEntry* link = notification.held() ? conTblEntry(e->linkId - 1) : nullptr;
        if (link != nullptr)
            link->statusSource = 1;
    }
    if (result != 0)
        result |= dataWithStatus;
    NotifyGlobalClient(index, result);
    return 0;
}

// The items of the packet from pos on: 0, 14 cut short, 25 a subscriber's buffer too small.
int walkItems(const unsigned char* packet, int received, int pos, int count, int level, int byteOrder,
              const unsigned char* sender, GlbPrmEntry* prm)
{
    const Arrival arrival = arrivalNow();
    for (int n = 0; n < count; ++n) {
        if (pos < 0 || received - pos < itemHeaderBytes)
            return cc_illegal_size;
        unsigned char header[itemHeaderBytes];
        pos += prepIncomingGCastHeader(header, packet + pos, level);
        Item item = readItem(header);
        const std::size_t bytes = static_cast<std::size_t>(item.size) * GetFormatSize(item.format);
        if (bytes > static_cast<std::size_t>(received - pos))
            return cc_illegal_size;
        const unsigned char* data = packet + pos;
        pos += static_cast<int>(bytes);
        if (!splitKeyword(item))
            continue;
        cacheItem(prm, item, data, bytes);
        for (int i = 0; i < nglobals; ++i) {
            const GlbTblEntry* e = glbTbl[i];
            if (e == nullptr || e->closed != 0 || !contextFits(item, e->context) || !sameKeyword(e->keyword, item) ||
                e->timeStamp > static_cast<std::int64_t>(item.timeStamp))
                continue;
            if (!senderAccepted(e, sender)) {
                reportRefusedSender(e, sender);
                continue;
            }
            if (const int cc = serveEntry(i, item, data, byteOrder, arrival); cc != 0)
                return cc;
        }
    }
    return 0;
}

// Whether an item's elements, as sent, are the elements the converters read. A format with a
// header is sent as header and body in place, while the converters read its native record,
// whose body pointer (or header) would then come from the sender's bytes; STRING and KEYVALUE
// are sent as texts and read as text pointers. Only a subscriber of the same format takes them.
bool convertibleAsSent(int format)
{
    const int reduced = vask::fmt::reduced(format);
    return GetFormatHeaderSize(format) == 0 && reduced != vask::fmt::string && reduced != vask::fmt::keyvalue;
}

} // namespace

namespace vask::globals {

int takeValue(GlbTblEntry* e, const unsigned char* data, int count, int format, int byteOrder)
{
    const int elementSize = GetFormatSize(format);
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(elementSize);
    if (e->format == fmt::default_) {
        if (bytes > static_cast<std::size_t>(std::max<int>(e->size, 0)))
            return cc_buffer_too_small;
        e->format = static_cast<std::int16_t>(format);
        e->size = static_cast<std::int16_t>(count);
    }
    if (e->format == format) {
        prepIncomingData(e->data, data, static_cast<std::uint32_t>(e->size * elementSize),
                         static_cast<std::uint32_t>(bytes), format, byteOrder, nullptr);
        return 0;
    }
    if (!convertibleAsSent(format))
        return cc_illegal_format;
    // A text becomes one name: the converter reads a whole name's worth of characters, so the
    // buffer holds at least one element of the subscriber's format, zeros behind the item.
    const std::size_t needed = std::max({bytes, static_cast<std::size_t>(std::max(GetFormatSize(e->format), 0)),
                                         std::size_t{1}});
    if (e->convBuffer == nullptr || static_cast<std::size_t>(std::max(e->convCapacity, 0)) < needed) {
        void* grown = std::realloc(e->convBuffer, needed);
        if (grown == nullptr) {
            vask::runLinkCallback(e->cbFcn, e->cbId, cc_out_of_client_memory, e->hasUserRef != 0, e->userRef);
            return cc_out_of_client_memory;
        }
        e->convBuffer = grown;
        e->convCapacity = static_cast<std::int32_t>(needed);
    }
    if (e->data == nullptr)
        return 0;
    // A subscriber without room for one element (a DEFAULT one that adopted an empty value)
    // takes nothing: the converters answer so for every count below one, but make a name of
    // a text whatever the count.
    if (e->size < 1)
        return cc_dimension_error;
    std::memcpy(e->convBuffer, data, bytes);
    std::memset(static_cast<unsigned char*>(e->convBuffer) + bytes, 0, needed - bytes);
    return vask::reformatWithin(e->data, e->format, e->convBuffer, format, std::min<int>(count, e->size), count);
}

} // namespace vask::globals

int prepIncomingGCastHeader(unsigned char* out, const unsigned char* in, int level)
{
    if (level != level4) {
        std::memcpy(out, in, itemHeaderBytes);
        return itemHeaderBytes;
    }
    // Level 4: microseconds within the millisecond at 70, milliseconds at 84.
    std::memcpy(out, in, 70);
    std::memcpy(out + 72, in + 72, 12);
    const int usecInMsec = static_cast<std::int16_t>(vask::getLe16(in + 70));
    const std::int64_t msec = static_cast<std::int32_t>(vask::getLe32(in + 84));
    // The sender's fields may hold any value: the sum is formed in 64 bits and keeps the low
    // 32 of the field it goes to.
    vask::putLe32(out + 84, static_cast<std::uint32_t>(msec * 1000 + usecInMsec));
    return itemHeaderBytes;
}

void getGlobalUpdate(SckAddr* from, unsigned char* packet, int received)
{
    // Globals callbacks run under this mutex: a client stop called from one waits for this
    // receiver to end while it holds it.
    if (packet == nullptr || !waitForMutexUnlessClosing(hSystemGlobalsUpdateMutex))
        return;
    settleOwedFlush();
    int cc = cc_not_initialized;
    int level = 0;
    if (!gClientIsClosing) {
        ++BRDcount;
        unsigned char sender[16] = {};
        if (from != nullptr)
            if (const unsigned char* address = getInAddr(from))
                std::memcpy(sender, address, static_cast<std::size_t>(gInAdrLen));
        GlbPrmEntry* prm = getGlbPrmByIP(sender);
        ReqHdrStruct header{};
        level = prepIncomingRequestHdr(&header, packet, received);
        if (level < 0)
            cc = cc_illegal_size;
        else if (level != level4 && level != level7)
            cc = cc_illegal_protocol;
        else
            cc = walkItems(packet, received, static_cast<int>(std::min<std::uint32_t>(header.headerSizeBytes, 0x7FFFFFFF)),
                           header.numberSegments, level, level == level7 ? header.endianness : 0, sender, prm);
        if (prm != nullptr)
            prm->hasLastUpdate = -1;
    }
    // A stop that ran meanwhile (from a link callback, while a globals callback of this walk
    // waited for it) may have left the table to this holder.
    settleOwedFlush();
    if (vaskDebug > 2 || (cc != 0 && errorDebug)) {
        dbglog("Received globals packet (header protocol %d)", level);
        if (cc != 0)
            dbglog("ERR: %.32s", cc2str(cc));
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}

int getGlobalFromLastUpdate(const char* keyword, const unsigned char* srcAddr, double now)
{
    const GlbPrmEntry* p = getGlbPrmByIP(srcAddr);
    if (p == nullptr || keyword == nullptr)
        return cc_nonexistent_name;
    for (int k = 0; k < p->count; ++k) {
        if (p->values[k] == nullptr || strncasecmp(p->keywords[k], keyword, 64) != 0)
            continue;
        for (int i = 0; i < nglobals; ++i) {
            GlbTblEntry* e = glbTbl[i];
            if (e == nullptr || e->closed != 0 || std::strncmp(e->keyword, keyword, sizeof e->keyword) != 0 ||
                !sameAddress(e->srcAddr, srcAddr))
                continue;
            const int result = takeValue(e, static_cast<const unsigned char*>(p->values[k]), p->sizes[k],
                                         p->formats[k] + 512, e->byteOrder);
            if (result == cc_out_of_client_memory)
                continue;
            if (result == cc_buffer_too_small)
                return result;
            e->timeStamp = p->timeStamp;
            e->timeStampUSec = p->timeStampUSec;
            e->dataStamp = p->dataStamp;
            e->sysStamp = p->sysStamp;
            e->lastUpdateSec = static_cast<std::int64_t>(now);
            e->lastUpdateUSec = static_cast<std::int64_t>((now - static_cast<double>(e->lastUpdateSec)) * 1e6);
            e->status = 0;
            e->lastSize = p->sizes[k];
            gLastGlobalDataSize = p->sizes[k];
            return result;
        }
    }
    return cc_nonexistent_name;
}
