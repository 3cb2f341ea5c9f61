// The status text of a delivery and the assembly of its data from blocks.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_recv_internal.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "vask/client_cycle_sleep.h"
#include "vask/clnip.h"
#include "client_attach_hooks.h"
#include "vask/client_deliver.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mda.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"

namespace vask::recv {

namespace {

namespace fmt = vask::fmt;
constexpr int transferWindow = 30;

// The transfer lock, taken only while the sender may reset the link's block state, or always
// (no link: the link's format, which the sender reads while it writes the request, changes);
// released on every way out of the steps it guards.
class XferGuard {
public:
    explicit XferGuard(const ConTblEntry* e) : needed_(e->heartbeat == sendMark) {}
    XferGuard() : needed_(true) {}
    XferGuard(const XferGuard&) = delete;
    XferGuard& operator=(const XferGuard&) = delete;
    ~XferGuard() { release(); }
    bool take() { return !needed_ || (held_ = WaitForMutex(hXferMutex, tick()) == 0); }
    void release()
    {
        if (held_)
            ReleaseSystemMutex(hXferMutex);
        held_ = false;
    }

private:
    bool needed_;
    bool held_ = false;
};

void clearBlockMap(ConTblEntry* e)
{
    if (e->blockMap != nullptr)
        std::memset(e->blockMap, 0, blockMapBytes(e->numBlocks));
}

void clearTransfer(ConTblEntry* e)
{
    e->partialCount = 0;
    e->partialBytes = 0;
}

// The status text at the end of the payload into the link's status area: false when the
// delivery is rejected (reason set).
bool takeStatusText(Delivery& d, const char** reason)
{
    ConTblEntry* e = d.link;
    const std::int64_t statusSize = d.hdr.statusSize;
    const std::int64_t blocks = d.hdr.blkNum;
    const std::int64_t extra = blocks * d.payloadLength - d.expected;
    if (d.hdr.blkNum != d.hdr.numBlks && extra <= 0)
        return true;
    if (e->linkStatus == cc_blacklisted)
        d.status = cc_blacklisted;
    std::memset(e->statusText, 0, sizeof e->statusText);
    std::int64_t length = statusSize;
    std::int64_t offset = 0;
    if (extra > 0) {
        length = extra;
    } else if (d.payloadLength < statusSize) {
        if (d.hdr.numBlks == 1) {
            *reason = "short data block";
            return false;
        }
        length = d.payloadLength;
        offset = statusSize - length;
        msglog(cc_out_of_sequence, "partial status message : %d extended bytes beginning at %d", static_cast<int>(length),
               static_cast<int>(offset));
    }
    // The text must fit the status area and come from this delivery's payload.
    if (length > statusSize - offset || length > d.payloadLength) {
        msglog(cc_system_error, "incoming response claims %d extended bytes beginning at %d", static_cast<int>(length),
               static_cast<int>(offset));
        *reason = "corrupt status message";
        return false;
    }
    std::memcpy(e->statusText + offset, d.payload + d.payloadLength - length, static_cast<std::size_t>(length));
    d.payloadLength -= length;
    e->partialBytes += static_cast<std::int32_t>(length);
    return true;
}

// The block state of a transfer: false when the block is rejected (reason set).
bool checkSequence(Delivery& d, const char** reason)
{
    ConTblEntry* e = d.link;
    const int counter = d.hdr.counter;
    if (d.hdr.numBlks == 1 && counter == e->counter) {
        *reason = "phantom block";
        return false;
    }
    if (e->partialCount == 0) {
        if (e->counter < counter && e->transfersPerSecond > 1 && counter == 60)
            e->transfersPerSecond = 1;
        if (e->transfersPerSecond < 2 && counter > 60)
            e->transfersPerSecond = counter / 60;
        e->counter = counter;
        clearBlockMap(e);
    }
    if (e->counter == counter)
        return true;
    if (vaskDebug)
        dbglog("%.192s transfer block out of sequence: %d vs %d", getLinkKey(e), counter, e->counter.load());
    ++nPartialTransfers;
    if (counter >= e->counter && counter <= e->counter + transferWindow && counter != e->transfersPerSecond * 60) {
        *reason = "old data block";
        return false;
    }
    if (vaskDebug)
        dbglog("reset sequence counter");
    e->partialCount = 0;
    e->partialBytes = 0;
    e->counter = counter;
    clearBlockMap(e);
    return true;
}

// Every block of a transfer has the block size and count of its first and lies within that
// count; one that disagrees drops the transfer, whose other blocks cannot be placed with it:
// false (reason set).
bool agreesWithTransfer(Delivery& d, const char** reason)
{
    ConTblEntry* e = d.link;
    const auto mtu = static_cast<std::uint32_t>(d.hdr.mtu);
    if (e->partialCount == 0) {
        e->transferMtu = mtu;
        e->transferBlocks = d.hdr.numBlks;
    }
    if (d.hdr.blkNum <= d.hdr.numBlks && mtu == e->transferMtu && d.hdr.numBlks == e->transferBlocks)
        return true;
    clearTransfer(e);
    clearBlockMap(e);
    *reason = "unexpected block";
    return false;
}

// Places a block in the link's assembly buffer: false when rejected (reason set).
bool assembleBlock(Delivery& d, const char** reason)
{
    ConTblEntry* e = d.link;
    if (e->blockBuffer == nullptr) {
        const std::int64_t bytes = std::max<std::int64_t>(d.expected, 0) + blockAssemblyExtra;
        e->blockBuffer = bytes <= 0x7FFFFFFF ? std::calloc(static_cast<std::size_t>(bytes), 1) : nullptr;
        if (e->blockBuffer == nullptr) {
            *reason = "no local memory";
            return false;
        }
        e->blockBufferBytes = static_cast<std::uint32_t>(bytes);
    }
    if (e->blockMap == nullptr) {
        e->blockMap = static_cast<unsigned char*>(std::calloc(blockMapBytes(e->numBlocks), 1));
        if (e->blockMap == nullptr) {
            *reason = "no local memory";
            return false;
        }
    }
    const std::int64_t offset = static_cast<std::int64_t>(static_cast<std::uint32_t>(d.hdr.mtu)) * (d.hdr.blkNum - 1);
    if (static_cast<std::uint32_t>(d.hdr.blkNum) > e->numBlocks || offset + d.payloadLength > e->blockBufferBytes) {
        *reason = "unexpected block";
        return false;
    }
    unsigned char& mark = e->blockMap[d.hdr.blkNum - 1];
    if (mark != 0) {
        *reason = "phantom block";
        return false;
    }
    mark = 1;
    std::memcpy(static_cast<unsigned char*>(e->blockBuffer) + offset, d.payload, static_cast<std::size_t>(d.payloadLength));
    ReturnToClientCycle = static_cast<unsigned>(std::max(0, d.hdr.numBlks - e->partialCount));
    // A connection's receive thread takes in blocks beside the sleeping cycle.
    if (ReturnToClientCycle.load() != 0)
        vask::wakeSleepingCycle();
    return true;
}

int deliveredFormat(const Delivery& d)
{
    return (d.hdr.dataFormat & 0xff) + 512;
}

// A DEFAULT output takes the format, count and tag of its first delivery: false when rejected.
bool adoptFormat(Delivery& d, const unsigned char* data, std::int64_t dataSize)
{
    ConTblEntry* e = d.link;
    e->formatOut = static_cast<std::int16_t>(deliveredFormat(d));
    d.elementSize = GetFormatSize(e->formatOut);
    if (d.elementSize == 0)
        return false;
    const int header = GetFormatHeaderSize(e->formatOut);
    if (vask::fmt::reduced(e->formatOut) == vask::fmt::mda && dataSize >= header) {
        std::int32_t carried = 0;
        std::memcpy(&carried, data + 84, sizeof carried);
        std::memset(e->strTagOut, 0, sizeof e->strTagOut);
        vask::copyToField(e->strTagOut, sizeof e->strTagOut, itof(carried));
        d.elementSize *= GetFormatSize(carried);
        if (d.elementSize == 0)
            return false;
    }
    if (d.level == 7)
        e->sizeOut = static_cast<std::uint32_t>(std::max(0, d.hdr.dataSize));
    else
        e->sizeOut = static_cast<std::uint32_t>(std::max<std::int64_t>(0, (dataSize - header) / d.elementSize));
    return true;
}

// A DEFAULT buffer is plain bytes: a format whose record points to its body would have the
// body copied to wherever those bytes point, and an MDA record needs room for the pointer to
// the data block that the library gives it.
bool defaultBufferTakes(const Delivery& d)
{
    const int format = deliveredFormat(d);
    if (bodyLiesApart(format))
        return false;
    return vask::fmt::reduced(format) != vask::fmt::mda || d.link->outputBytes >= sizeof(MDAObject);
}

// The caller's MDA record gets a data block of its own, large enough for every later
// delivery, which never brings more than the caller's buffer holds.
void giveMdaBlock(const Delivery& d, std::int64_t dataSize)
{
    ConTblEntry* e = d.link;
    const int header = GetFormatHeaderSize(e->formatOut);
    if (vask::fmt::reduced(e->formatOut) != vask::fmt::mda || e->dataOut == nullptr ||
        e->outputBytes < sizeof(MDAObject))
        return;
    const std::int64_t bytes = std::max<std::int64_t>(dataSize, e->outputBytes) - header;
    void* block = std::calloc(static_cast<std::size_t>(bytes) + 1, 1);
    std::memcpy(static_cast<char*>(e->dataOut) + header, &block, sizeof block);
}

// Refused, not dropped: the caller learns at once that its DEFAULT buffer cannot take the
// data, rather than waiting for a time-out.
Outcome refuseDefault(Delivery& d)
{
    ConTblEntry* e = d.link;
    clearTransfer(e);
    e->receivedSize = 0;
    d.status = cc_illegal_format;
    std::snprintf(e->statusText, sizeof e->statusText, "%.32s", cc2str(cc_illegal_format));
    return Outcome::complete;
}

// A synchronous caller with a DEFAULT output too small for the data asked what the property
// is: the link learns the format, count and tag from the transfer's first block and its
// buffer is left as it was.
Outcome learnDefaultOnly(Delivery& d)
{
    ConTblEntry* e = d.link;
    if (d.hdr.blkNum != 1)
        return reject(d, "unexpected block");
    clearTransfer(e);
    XferGuard guard;
    if (!guard.take())
        return reject(d, "can't get xfer mutex");
    if (!adoptFormat(d, d.payload, d.payloadLength)) {
        e->formatOut = fmt::default_;
        return reject(d, "illegal format");
    }
    e->receivedSize = 0;
    return Outcome::complete;
}

} // namespace

bool outgrowsDefault(const Delivery& d)
{
    // A subscriber needs the data: for it a buffer too small stays a failure.
    if ((d.mode & transfer::modeMask) != transfer::single)
        return false;
    if (d.link->formatOut != fmt::default_ || GetFormatSize(deliveredFormat(d)) == 0)
        return false;
    if (d.hdr.numBlks <= 1)
        return d.payloadLength > d.aligned;
    // Blocks before the last are full; only the newest level tells the count in every block.
    const std::int64_t before = static_cast<std::int64_t>(static_cast<std::uint32_t>(d.hdr.mtu)) * (d.hdr.numBlks - 1);
    return d.level == 7 && before >= d.aligned;
}

Outcome statusPath(Delivery& d)
{
    ConTblEntry* e = d.link;
    if (d.hdr.statusSize < 0 || d.hdr.statusSize > statusArea) {
        msglog(cc_system_error, "incoming response claims %d extended bytes beginning at %d", d.hdr.statusSize, 0);
        return reject(d, "corrupt status message");
    }
    if (d.hdr.statusSize > d.payloadLength && e->partialCount == 0) {
        e->partialBytes = 0;
        return reject(d, "partial error block");
    }
    if (!(d.hdr.compCode & dataWithStatus)) {
        d.expected = d.aligned = 0;
        e->receivedSize = 0;
    }
    if (d.expected == 0)
        d.hdr.blkNum = 1;
    const char* reason = nullptr;
    if (!takeStatusText(d, &reason))
        return reject(d, reason);
    if (d.redirectionError) {
        std::memset(e->statusText, 0, sizeof e->statusText);
        std::snprintf(e->statusText, sizeof e->statusText, "redirection error");
    }
    std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.192s", e->statusText);
    if (d.hdr.compCode & dataWithStatus)
        return dataPath(d);
    return Outcome::complete;
}

Outcome dataPath(Delivery& d)
{
    ConTblEntry* e = d.link;
    if (d.elementSize == 0)
        return Outcome::complete;
    if (d.hdr.compCode == 0) {
        std::snprintf(e->statusText, sizeof e->statusText, "success");
        std::snprintf(gLastStatusString, sizeof gLastStatusString, "success");
    }
    if (outgrowsDefault(d))
        return learnDefaultOnly(d);
    if (d.payloadLength > d.aligned) {
        if (d.hdr.compCode == 0)
            std::snprintf(e->statusText, sizeof e->statusText, "%.32s", cc2str(cc_data_size_mismatch));
        if (vaskDebug || errorDebug)
            dbglog("%.192s data size mismatch: %lu vs %lu", getLinkKey(e), static_cast<unsigned long>(d.expected),
                   static_cast<unsigned long>(d.payloadLength));
        d.status = cc_data_size_mismatch;
        return Outcome::complete;
    }
    const char* reason = nullptr;
    {
        XferGuard guard(e);
        if (!guard.take())
            return reject(d, "can't get xfer mutex");
        if (!checkSequence(d, &reason) || !agreesWithTransfer(d, &reason))
            return reject(d, reason);
    }
    const bool assembled = d.hdr.numBlks > 1 || d.volatileSize;
    if (assembled && !assembleBlock(d, &reason))
        return reject(d, reason);
    e->partialBytes += static_cast<std::int32_t>(d.payloadLength);
    ++e->partialCount;
    if (e->partialCount < d.hdr.numBlks)
        return Outcome::pending;

    ReturnToClientCycle = 0;
    std::int64_t dataSize = e->partialBytes - (d.hdr.compCode != 0 ? d.hdr.statusSize : 0);
    const unsigned char* data = assembled ? static_cast<const unsigned char*>(e->blockBuffer) : d.payload;
    // Never more than the bytes that are there.
    dataSize = std::clamp<std::int64_t>(dataSize, 0, assembled ? e->blockBufferBytes : d.payloadLength);
    if (dataSize == 0) {
        e->receivedSize = 0;
        return Outcome::complete;
    }
    if (e->formatOut == fmt::default_) {
        if (!defaultBufferTakes(d))
            return refuseDefault(d);
        XferGuard guard;
        if (!guard.take())
            return reject(d, "can't get xfer mutex");
        if (!adoptFormat(d, data, dataSize)) {
            clearTransfer(e);
            return reject(d, "illegal format");
        }
        giveMdaBlock(d, dataSize);
        d.expected = static_cast<std::int64_t>(e->sizeOut) * d.elementSize + GetFormatHeaderSize(e->formatOut);
    }
    if (e->dataOut == nullptr) {
        d.status = 66;
        return Outcome::complete;
    }
    return deliverOrQueue(d, data, static_cast<std::uint32_t>(dataSize));
}

} // namespace vask::recv
