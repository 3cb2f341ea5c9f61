#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_lookup_internal.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "client_dependents.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/iplib.h"
#include "vask/swaplib.h"
#include "vask/syslib_mda.h"

namespace vask::lookup {

namespace {

namespace fmt = vask::fmt;
constexpr int attachedMark = 0x3FFE;
using namespace vask::codes;

bool isFormat(int format, int code) { return fmt::base(format) == fmt::base(code); }

int carriedOfTag(const char (&tag)[16])
{
    char name[16 + 1];
    std::snprintf(name, sizeof name, "%.16s", tag);
    return getCarriedFormatSize(name);
}

void copyTag(char (&field)[16], const DTYPE* d, bool alsoWatchdog)
{
    std::memset(field, 0, sizeof field);
    if (d != nullptr && (isTaggableFormat(d->format) || (alsoWatchdog && std::strncmp(d->tag, "WDOG", 16) == 0)))
        std::memcpy(field, d->tag, sizeof field);
}

// What a fresh or re-used request starts with.
void resetLinkState(ConTblEntry* e, const Request& r)
{
    e->reqSizeOut = r.reqSizeOut;
    e->reqFormatOut = static_cast<std::int16_t>(r.reqFormatOut);
    e->dtimestamp = e->dtimestampUsec = 0;
    e->linkOptions = 0;
    e->dataStatus = cc_result_not_posted;
    e->linkStatus = cc_notification_pending;
    e->timeouts = 0;
    e->transfersPerSecond = 1;
    e->renewalCutoff = 0;
    e->hasData = 0;
    e->isClosing = 0;
    e->isPending = 0;
    e->needsNotification = 0;
    e->waiting = 0;
    e->noQueue = 0;
    e->serverSubId = 0;
    e->partialCount = e->partialBytes = 0;
    freeDeliveryQueue(e);
    e->xferReason = 0;
    e->receivedSize = 0;
    e->socket = 0;
    e->parentLink = 0;
    e->mcaElement = 0;
    e->globalsLink = 0;
    e->rdrIndex = 0;
    freeDependentList(e);
    e->mcaLink = e->mcaPending = nullptr;
    e->rdrItem = nullptr;
    e->callbackId = 0;
    e->hasUserRef = 0;
    e->userRef = nullptr;
    e->transport = linkTransport(r.fec);
    e->reLnkItem = r.relink;
    e->callerBuffer = r.callerBuffer;
    // A link attached from a record reads what the record's first link was relinked to: its
    // caller is converted for and told by what it asked itself.
    e->callerFormat = static_cast<std::int16_t>(r.reqFormatOut);
    e->callerSize = r.reqSizeOut;
    e->linkKey[0] = '\0';
    // Not eligible for a send pass until the attach has made the link.
    e->heartbeat = attachedMark;
}

int fillInput(ConTblEntry* e, const DTYPE* in)
{
    e->dataIn = nullptr;
    if (in == nullptr || in->data == nullptr)
        return 0;
    if (isFormat(in->format, fmt::struct_)) {
        if (const StructRegistryEntry* s = structureOf(in->tag, e->context, e->expName))
            e->sizeIn = s->variableLength ? static_cast<std::uint32_t>(fixStructExtendedSpace(s, in, e->context, e->expName))
                                          : in->elemCount * static_cast<std::uint32_t>(s->size);
    } else if (isFormat(in->format, fmt::history)) {
        const int carried = carriedOfTag(in->tag);
        if (carried < 0)
            return -carried;
        e->sizeIn = in->elemCount * static_cast<std::uint32_t>(carried + 16);
    }
    const int elementSize = travellingElementSize(in->format, in->tag);
    if (elementSize < 0)
        return cc_illegal_format;
    std::uint64_t bytes = std::uint64_t{e->sizeIn} * static_cast<std::uint64_t>(elementSize);
    if (bytes != 0)
        bytes += static_cast<std::uint64_t>(GetFormatHeaderSize(in->format));
    if (bytes > 0x7FFFFFFF)
        return cc_out_of_client_memory;
    if (bytes == 0)
        return 0;
    // A long device name's tail rides in front of the first block only, yet every block
    // carries the same number of data bytes: the server finds block n at (n - 1) blocks, by
    // the mtu the request names.
    if (e->devNameTail != nullptr && e->devNameTailLen > 0) {
        const auto tail = static_cast<std::uint32_t>(e->devNameTailLen);
        if (e->mtu < tail + static_cast<std::uint32_t>(std::max(elementSize, 1)))
            return cc_invalid_data;
        e->mtu -= tail;
    }
    if (elementSize > 1)
        e->mtu -= e->mtu % static_cast<std::uint32_t>(elementSize);
    // Re-packed adjustable input too is kept as a copy: the entry frees what dataIn holds.
    e->dataIn = std::calloc(bytes, 1);
    if (e->dataIn == nullptr)
        return cc_out_of_client_memory;
    if (isAdjustableLengthFormat(in->format))
        std::memcpy(e->dataIn, in->data, bytes);
    else
        cpyInputDataBytes(e, in, static_cast<int>(bytes));
    e->bytesTotal = e->bytesRemaining = static_cast<std::uint32_t>(bytes);
    e->numBlks = inputBlockCount(e);
    e->blockSize = inputBlockSize(e);
    return 0;
}

// The library's own output buffer of the format, its inner pointers set.
void* makeOutputBuffer(DTYPE* out, std::uint32_t bytes)
{
    const int base = fmt::base(out->format);
    const std::uint32_t extra = base == fmt::base(fmt::image) || base == fmt::base(fmt::gspectrum) ? 12
                                : base == fmt::base(fmt::mda)                                       ? 8
                                                                                                    : 0;
    auto* buffer = static_cast<char*>(std::calloc(std::size_t{bytes} + extra, 1));
    if (buffer == nullptr)
        return nullptr;
    const std::uint32_t header = static_cast<std::uint32_t>(GetFormatHeaderSize(out->format));
    if ((base == fmt::base(fmt::image) || base == fmt::base(fmt::gspectrum)) && bytes >= header) {
        if (unsigned int* size = GetFormatBodyBufferSizeAddr(buffer, out->format))
            *size = bytes - header;
        if (void** body = GetFormatBodyPtrAddr(buffer, out->format))
            *body = buffer + extra + header;
    } else if (base == fmt::base(fmt::mda) && bytes >= sizeof(MDAHeader)) {
        reinterpret_cast<MDAObject*>(buffer)->data = buffer + sizeof(MDAHeader);
    }
    return buffer;
}

int fillOutput(ConTblEntry* e, DTYPE* out, int transport)
{
    if (out == nullptr) {
        e->dataOut = nullptr;
        e->numBlocks = 1;
        e->blockMap = static_cast<unsigned char*>(std::calloc(8, 1));
        return e->blockMap != nullptr ? 0 : cc_out_of_client_memory;
    }
    std::uint64_t bytes = 0;
    const StructRegistryEntry* s =
        isFormat(out->format, fmt::struct_) ? structureOf(out->tag, e->context, e->expName) : nullptr;
    if (s != nullptr) {
        e->sizeOut = out->elemCount * static_cast<std::uint32_t>(s->size);
        bytes = std::uint64_t{out->elemCount} * static_cast<std::uint64_t>(s->recordSize);
        if (s->size < s->recordSize)
            e->queueDepth = 0;
    } else if (isAdjustableLengthFormat(out->format)) {
        bytes = out->elemCount;
    } else if (isFormat(out->format, fmt::history)) {
        const int carried = carriedOfTag(out->tag);
        if (carried < 0)
            return -carried;
        e->sizeOut = out->elemCount * static_cast<std::uint32_t>(carried + 16);
        bytes = e->sizeOut;
    } else {
        const int elementSize = travellingElementSize(out->format, out->tag);
        if (elementSize < 0)
            return cc_illegal_format;
        bytes = std::uint64_t{e->sizeOut} * static_cast<std::uint64_t>(elementSize) +
                static_cast<std::uint64_t>(GetFormatHeaderSize(out->format));
    }
    if (bytes > 0x7FFFFFFF)
        return cc_out_of_client_memory;
    e->outputBytes = static_cast<std::uint32_t>(bytes);
    if (out->data != nullptr) {
        e->dataOut = out->data;
    } else {
        e->dataOut = makeOutputBuffer(out, e->outputBytes);
        if (e->dataOut == nullptr)
            return cc_out_of_client_memory;
        out->data = e->dataOut;
        e->bytesAllocated = static_cast<std::int32_t>(e->outputBytes);
    }
    return makeOutputBlocks(e, transport);
}

// A slot's start that the clock has not passed yet: it ran ahead by makes within one second, at
// most a few seconds (past them the next start is the clock's again, which differs from the last
// one: an answer taken in across a stop names the slot's last link, never one three makes back).
// One further ahead is of a clock that was set back. Kept short: a start ahead of the clock
// keeps a cancelled slot from being recycled, and a multi-channel parent open, as long as it is.
bool startsAhead(std::uint32_t start, std::uint32_t now)
{
    constexpr std::uint32_t aheadAtMost = 2;
    return start - now <= aheadAtMost;
}

} // namespace

int linkTransport(const FecTblEntry& fec)
{
    if (fec.transport & fecTransportIpx)
        return fecTransportIpx;
    return gAfInet == AF_INET6 ? 512 : 8;
}

std::uint32_t nextStart(std::uint32_t previousStart, std::uint32_t now)
{
    return startsAhead(previousStart, now) ? previousStart + 1 : now;
}

void reuseInactive(ConTblEntry* e, const Request& r)
{
    resetLinkState(e, r);
    // The same link again: its start stays where a make of the slot may have moved it ahead.
    if (!startsAhead(e->starttime, r.now))
        e->starttime = r.now;
    std::memset(e->mcastGroup, 0, sizeof e->mcastGroup);
    if (e->blockMap != nullptr)
        std::memset(e->blockMap, 0, blockMapBytes(e->numBlocks));
}

int fillEntry(ConTblEntry* e, const Request& r, std::uint32_t previousStart)
{
    std::memset(e->context, 0, sizeof e->context);
    std::memset(e->expName, 0, sizeof e->expName);
    std::memset(e->prpName, 0, sizeof e->prpName);
    if (r.hasContext)
        copyToField(e->context, sizeof e->context, r.context);
    copyToField(e->expName, sizeof e->expName, r.server);
    copyToField(e->prpName, sizeof e->prpName, r.property);
    if (setLinkDeviceName(e, r.device) != 0)
        return cc_out_of_client_memory;
    e->formatIn = static_cast<std::int16_t>(r.input != nullptr ? r.input->format : fmt::null);
    e->formatOut = static_cast<std::int16_t>(r.output != nullptr ? r.output->format : fmt::null);
    copyTag(e->strTagIn, r.input, false);
    copyTag(e->strTagOut, r.output, true);
    e->srvIdx = r.srvIdx;
    e->fecIdx = r.fecIdx;
    setConTblSize(&e->sizeIn, r.input, e->context, e->expName);
    setConTblSize(&e->sizeOut, r.output, e->context, e->expName);
    e->protocolLevel = r.fec.protocolLevel;
    e->mode = 4;
    e->blkNum = 1;
    e->numBlks = 1;
    e->blockOffset = 0;
    e->blkId = 0;
    e->mtu = r.fec.transport == fecTransportIpx ? 1206 : 1212;
    // Two starts of one slot in one second still differ: the server keys contracts on it.
    e->starttime = nextStart(previousStart, r.now);
    resetLinkState(e, r);
    e->queueDepth = gClnRecvQueueDepth;
    return 0;
}

int fillData(ConTblEntry* e, Request& r)
{
    e->waiting = 0;
    if (const int cc = fillInput(e, r.input); cc != 0)
        return cc;
    const int transport = r.fec.transport;
    return fillOutput(e, r.output, transport);
}

} // namespace vask::lookup
