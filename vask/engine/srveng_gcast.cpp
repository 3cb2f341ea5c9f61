/*
 * Packs the globals that are due into size-limited packets and sends them by group cast. Each pass
 * of doGCast takes the kernel mutex, then the table's own, asks isDue about the entries of
 * gcastTbl, copies header and data into a Packet and sends it when the next item would not fit.
 * Callbacks are collected on the way and run once the table's mutex is free. gGlobalsProtocol is
 * read once per pass, so that request header and item layout agree throughout.
 */
#include "vask/srveng_gcast.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "vask/client_wirehdr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_globals.h"
#include "vask/srveng_settings.h"
#include "vask/srvip.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

int canSendGlobals = -1;
std::atomic<int> gcastPasses{0};
// Limit for a whole packet, request header and item headers included: at level 7 one global can
// carry at most 1466 - 48 - 88 = 1330 data bytes.
int gGCastMaxPayload = 1466;
int gGlobalsProtocol = 7;

namespace {

constexpr int legacyLevel = 4;
constexpr long neverSentMs = 65535;

// Item layout of level 4: 64 + 4 * 2 + 4 * 4 = 88 bytes, with no interval and the microseconds
// split over two fields.
struct GlbDataHdr4 {
    char keyword[64];
    std::int16_t size, format, status, timeStampUSEC;
    std::int32_t dataStamp, sysStamp, timeStamp, timeStampMSec;
};
static_assert(sizeof(GlbDataHdr) == gcastItemHeaderBytes && sizeof(GlbDataHdr4) == gcastItemHeaderBytes,
              "both item headers are 88 bytes");

long long toMs(double seconds)
{
    return std::llround(seconds * 1000.0);
}

// Milliseconds since the global went out last; 65535 for one never sent or long ago.
long sinceSent(const GCastTableEntry* g, double now)
{
    if (g->lastSendTime <= 0)
        return neverSentMs;
    const long long ms = toMs(now) - g->lastSendTime;
    return ms >= 65536000LL ? neverSentMs : static_cast<long>(ms);
}

bool isDue(const GCastTableEntry* g, double now)
{
    // With either interval at 0 or less, a global that has gone out once is not due again.
    if (g->lastSendTime > 0 && (g->minimumInterval <= 0 || g->maximumInterval <= 0))
        return false;
    const long since = sinceSent(g, now);
    if (since < g->minimumInterval)
        return false;
    // With a minimum of 100 and a maximum of 1000, 50 ms is too soon, 400 ms needs a change in the
    // data that datacmp reports, and 1000 ms sends it unchanged.
    return since >= g->maximumInterval ||
           (g->data != nullptr && datacmp(g->data, g->previousData, g->count, g->format, g->tolerance) != 0);
}

// The packet being filled: its request header is written when it is finished, its room made
// with the first item, so that a pass without a global due allocates nothing.
class Packet {
public:
    explicit Packet(int level) : level_(level), headerBytes_(level > 6 ? 48 : 22) { restart(); }
    int headerBytes() const { return headerBytes_; }
    bool fits(int item) const { return headerBytes_ + payload() + item <= gGCastMaxPayload; }
    unsigned char* append(int item)
    {
        if (bytes_.empty())
            bytes_.assign(static_cast<std::size_t>(headerBytes_), 0);
        const std::size_t at = bytes_.size();
        // Growing may move the buffer, so the returned pointer holds only until the next append or
        // send. The new bytes are zero, which is what goes out for a global without data.
        bytes_.resize(at + static_cast<std::size_t>(item), 0);
        ++items_;
        return bytes_.data() + at;
    }
    // The send's code, or -1 when there was nothing to send.
    int send()
    {
        if (items_ == 0)
            return -1;
        // Size and item count are final only here, so the request header is written last, into the
        // room kept at the front.
        prepOutgoingRequestHdr(level_, static_cast<int>(bytes_.size()), items_, gUserName, GetGlobalsType(),
                               bytes_.data());
        const int cc = sendIPgcast(bytes_.data(), static_cast<int>(bytes_.size()));
        restart();
        return cc;
    }

private:
    int payload() const { return bytes_.empty() ? 0 : static_cast<int>(bytes_.size()) - headerBytes_; }
    void restart()
    {
        bytes_.clear();
        items_ = 0;
    }
    int level_, headerBytes_;
    int items_ = 0;
    std::vector<unsigned char> bytes_;
};

// Copied out of the table entry, so that the callback can run without the table's mutex.
struct Notice {
    GCastCallback callback;
    int index, result;
};

} // namespace

void SetSendLegacyGlobals(int flag)
{
    gGlobalsProtocol = flag ? legacyLevel : 7;
}

int GetGlobalsProtocol()
{
    return gGlobalsProtocol;
}

int prepOutgoingGCastHeader(int level, const GlbDataHdr* header, unsigned char* dst)
{
    if (level != legacyLevel) {
        std::memcpy(dst, header, sizeof *header);
        return gcastItemHeaderBytes;
    }
    GlbDataHdr4 old{};
    std::memcpy(old.keyword, header->keyword, sizeof old.keyword);
    old.size = header->size;
    old.format = header->format;
    old.status = header->status;
    // 123456 microseconds become 456 here and 123 in timeStampMSec.
    old.timeStampUSEC = static_cast<std::int16_t>(header->timeStampUSec % 1000);
    old.dataStamp = header->dataStamp;
    old.sysStamp = header->sysStamp;
    old.timeStamp = header->timeStamp;
    old.timeStampMSec = header->timeStampUSec / 1000;
    std::memcpy(dst, &old, sizeof old);
    return gcastItemHeaderBytes;
}

void doGCast(double cycleTime)
{
    ++gcastPasses;
    const double stamp = cycleTime + gDataTimeStampOffset;
    // A pass that does not get the kernel mutex in time is dropped, and its globals stay due for a
    // later one.
    if (WaitForMutex(hSystemKernelMutex, gSystemTick) != 0)
        return;
    const int level = gGlobalsProtocol;
    Packet packet(level);
    int last = 0;
    std::vector<Notice> notices;
    {
        const std::lock_guard<std::mutex> table(gcastTblMutex);
        for (int i = 0; gcastTbl != nullptr && i < ngcasts; ++i) {
            GCastTableEntry* g = gcastTbl[i];
            if (g == nullptr || !isDue(g, cycleTime))
                continue;
            const int dataBytes = g->count * GetFormatSize(g->format);
            const int item = dataBytes + gcastItemHeaderBytes;
            // An item that passes this test fits an empty packet, so the send below, made when it
            // does not fit, has items to send.
            if (item > gGCastMaxPayload - packet.headerBytes()) {
                dbglog("global %.64s data set too large", g->name);
                continue;
            }
            g->busy = -1;
            if (!packet.fits(item))
                last = packet.send();
            GlbDataHdr h{};
            std::memcpy(h.keyword, g->name, sizeof h.keyword);
            h.size = g->count;
            h.format = g->format;
            h.status = 0;
            h.interval = static_cast<std::int16_t>(g->maximumInterval);
            h.dataStamp = g->dataStamp;
            h.sysStamp = g->systemStamp;
            h.timeStamp = static_cast<std::int32_t>(stamp);
            h.timeStampUSec = static_cast<std::int32_t>(std::lround((stamp - std::floor(stamp)) * 1e6) % 1000000);
            g->lastSendTime = toMs(cycleTime);
            unsigned char* at = packet.append(item);
            prepOutgoingGCastHeader(level, &h, at);
            if (g->data != nullptr && dataBytes > 0) {
                // The comparison in isDue is with what was last packed, not last looked at, so
                // slow drifts add up until they pass the tolerance.
                std::memcpy(g->previousData, g->data, static_cast<std::size_t>(dataBytes));
                std::memcpy(at + gcastItemHeaderBytes, g->data, static_cast<std::size_t>(dataBytes));
            }
            if (vaskDebug >= 2 || (errorDebug && last > 0))
                dbglog("GCAST: %.64s %s%.32s%s", g->name, last > 0 ? "(ERR: " : "", last > 0 ? cc2str(last) : "",
                       last > 0 ? ")" : "");
            if (g->callback != nullptr)
                notices.push_back({g->callback, g->index, last});
            g->busy = 0;
        }
        const int cc = packet.send();
        if (cc >= 0)
            last = cc;
    }
    // Callbacks may update their global, which takes the table's lock.
    for (const Notice& n : notices)
        n.callback(n.index, n.result);
    ReleaseSystemMutex(hSystemKernelMutex);
}
