#include "client_coerce.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client_coerce_internal.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/addrtbl.h"
#include "vask/client_attach.h"
#include "client_attach_hooks.h"
#include "client_coerce_hooks.h"
#include "vask/client_contbl.h"
#include "client_dependents.h"
#include "client_recv_early.h"
#include "client_subscribe.h"
#include "vask/client_wirehdr.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace transfer = vask::transfer;
using vask::coerce::Answer;

namespace {

using namespace vask::codes;
constexpr int sendMark = 0x3FFF;
constexpr int broadcastStart = 255;
constexpr int transportTcp = 4, transportStream = 64;
constexpr int listeningMode = transfer::timer | transfer::network;
constexpr int listeningInterval = 1000;
constexpr int shortestInterval = 10, longestInterval = 30000, defaultInterval = 1000;
constexpr std::uint8_t relinkStructure = 0x06, relinkBitfield = 0x0A, relinkFormat = 0x12;

int baseMode(const ConTblEntry* e) { return e->mode & transfer::modeMask; }

// An answer to an earlier request of the link's slot asks nothing of the link there now. It
// is left to the walk, which drops it as a delivery of another start; a redirection is
// consumed and logged.
int refuseLateAnswer(ConTblEntry* e, unsigned code)
{
    if (code != vask::cc_server_redirection && code != cc_call_redirection)
        return 0;
    msglog(cc_invalid_link, "%.192s server redirection : invalid start time !", getLinkKey(e));
    return -1;
}

// The packet is consumed with a code that only debug output tells.
int endWithCode(int code)
{
    if (vaskDebug) {
        if (gLastStatusString[0] == '\0' && code < numErr)
            std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.32s", cc2str(code));
        dbglog("doProcessData <%d> : %.32s", code, gLastStatusString);
    }
    return -1;
}

// The payload of the first delivery: after its header (by the link's level), up to the end of
// the delivery or of the bytes received, whichever comes first.
int firstPayload(const RspHdrSummary* summary, const ConTblEntry* link, const unsigned char* deliveries,
                 int received, const unsigned char** payload)
{
    *payload = nullptr;
    const int header = link->protocolLevel == 5   ? prdrHdr5Size
                       : link->protocolLevel == 6 ? prdrHdrSize
                                                  : subRspHdrSize;
    if (deliveries == nullptr || received <= header)
        return 0;
    int end = received;
    SubRspHdr delivery{};
    if (prepIncomingSubResponseHdr(summary->level, &delivery, deliveries, static_cast<std::size_t>(received)) == 0 &&
        delivery.msgSize >= 0 && delivery.msgSize < end)
        end = delivery.msgSize;
    if (end <= header)
        return 0;
    *payload = deliveries + header;
    return end - header;
}

void stepDownProtocol(ConTblEntry* e)
{
    --e->protocolLevel;
    FecTblEntry& fec = FecTbl[e->fecIdx];
    if (e->protocolLevel < fec.protocolLevel)
        fec.protocolLevel = e->protocolLevel;
    e->heartbeat = sendMark;
    msglog(cc_illegal_protocol, "%.32s %.64s %.64s : switch to protocol %d", e->expName, e->devName, e->prpName,
           e->protocolLevel);
    feclog("%.32s %.64s %.64s : switch to protocol %d", e->expName, e->devName, e->prpName, e->protocolLevel);
    if (e->mode & transfer::network)
        attachPortToMulticastGroup(mcastClnSck, gtMCastPort, tMCastAddrLegacy, "server common");
}

// The bytes of the delivery at the start of deliveries: its own size when it is plausible,
// else all that were received.
int deliveryBytes(const RspHdrSummary* summary, const unsigned char* deliveries, int received)
{
    SubRspHdr delivery{};
    if (prepIncomingSubResponseHdr(summary->level, &delivery, deliveries, static_cast<std::size_t>(received)) == 0 &&
        delivery.msgSize > 0 && delivery.msgSize < received)
        return delivery.msgSize;
    return received;
}

// The front end an answer that asks something of its sender's links came from, or -1. When its
// sender cannot be placed because the address tables are busy, the answer is held (*held) and
// taken in again once they are free: lost, its links would not learn what it asks.
int senderOrHold(const RspHdrSummary* summary, const unsigned char* deliveries, const SckAddr* from, int transport,
                 int received, const char* what, bool* held)
{
    bool tablesBusy = false;
    const int fec = getIncomingFecIndex(from, transport, &tablesBusy);
    *held = tablesBusy && deliveries != nullptr && received > 0;
    if (*held) {
        if (vaskDebug > 1)
            dbglog("%s for link %d held until the address tables are free", what, summary->linkId);
        vask::recv::holdAnswer(*summary, deliveries, deliveryBytes(summary, deliveries, received), *from, transport);
    }
    return fec;
}

// Code 94: the front end does not speak the level of its links; each active link not already
// about to be sent steps down one level, and a link at the lowest level gives up.
int lowerProtocolLevels(const RspHdrSummary* summary, const unsigned char* deliveries, const SckAddr* from,
                        int transport, int received, const timespec& now)
{
    bool held = false;
    const int fec = senderOrHold(summary, deliveries, from, transport, received, "protocol refusal", &held);
    if (held)
        return -1;
    if (fec < 0) {
        msglog(cc_invalid_index, "illegal protocol : invalid fec index %d !", fec);
        return endWithCode(cc_invalid_index);
    }
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->fecIdx != fec || baseMode(e) == transfer::cancel || e->heartbeat == sendMark)
            continue;
        if (e->protocolLevel == 6)
            msglog(cc_illegal_protocol, "server %.32s appears to be Release 3 vintage", e->expName);
        if (e->protocolLevel == 6 || e->protocolLevel == 7) {
            stepDownProtocol(e);
        } else if (e->protocolLevel == 5 && (e->transport == transportTcp || e->transport == transportStream)) {
            msglog(cc_illegal_protocol, "%.96s : protocol %d is not valid (closing connection: corrupt?)",
                   getLinkKey(e), e->protocolLevel);
            closeIPConnectionToFec(fec, e->socket);
            e->heartbeat = sendMark;
        } else {
            msglog(cc_illegal_protocol, "%.96s : illegal protocol %d cannot be decremented (closing link!)",
                   getLinkKey(e), e->protocolLevel);
            e->mode = 0;
            e->heartbeat = 0;
        }
        vask::coerce::stampRequest(e, now);
    }
    return -1;
}

// Code 119: the id under which the server broadcasts this link's data.
int takeServerSubId(const RspHdrSummary* summary, const unsigned char* deliveries, const SckAddr* from,
                    int transport, int received, const timespec& now)
{
    bool held = false;
    const int fec = senderOrHold(summary, deliveries, from, transport, received, "subscription id", &held);
    if (held)
        return -1;
    if (fec < 0)
        return endWithCode(cc_invalid_index);
    ConTblEntry* e = summary->linkId < nConnectionTableEntries ? conTblEntry(summary->linkId) : nullptr;
    if (e == nullptr)
        return endWithCode(cc_invalid_link);
    if (summary->starttime != e->starttime)
        return refuseLateAnswer(e, cc_get_subscription_id);
    const unsigned char* payload = nullptr;
    if (firstPayload(summary, e, deliveries, received, &payload) < 2)
        return endWithCode(cc_data_lost);
    e->serverSubId = static_cast<std::int16_t>(payload[0] | (payload[1] << 8));
    if (vaskDebug)
        dbglog("BCAST sub id %d from %.16s", e->serverSubId, FecTbl[fec].fecName);
    vask::coerce::stampRequest(e, now);
    // The server sent the subscription's first data right after this answer: the group's
    // receiver may have taken it in already.
    takeEarlyBroadcasts(e->fecIdx, e->serverSubId);
    return -1;
}

// Code 52 for a link that is not SINGLE: its data come over the front end's multicast group.
int useMulticastGroup(ConTblEntry* e, const timespec& now)
{
    const FecTblEntry& fec = FecTbl[e->fecIdx];
    const McastGroup group = fixMcastHaddr(fec.inAddr, (fec.flags & 1) == 0);
    attachPortToMulticastGroup(mcastClnSck, gtMCastPort, group.bytes, "server specific");
    std::memcpy(e->mcastGroup, group.bytes, sizeof e->mcastGroup);
    e->mode = static_cast<std::uint16_t>((e->mode & ~(transfer::connect | transfer::stream)) | transfer::network);
    e->heartbeat = sendMark;
    vask::coerce::stampRequest(e, now);
    return -1;
}

// Code 84 (and 52 for a SINGLE link): the single call becomes a dependent of a listening
// link that keeps the property coming. A listening link that cannot be had leaves the link
// as it was, and its delivery is read as a status.
int listenInstead(ConTblEntry* e, int id, const timespec& now)
{
    if (baseMode(e) != transfer::single || vask::clientAttachHooks.isSynchronousCallback(e->callback) ||
        !allowCommonLinks)
        return 0;
    const std::uint16_t mode = e->mode;
    const std::uint32_t requestTime = e->requestTime, requestTimeMsec = e->requestTimeMsec;
    vask::coerce::stampRequest(e, now);
    e->mode = 0;
    char name[1 + 32 + 1 + 32 + 1 + 64 + 1];
    std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s", e->context, e->expName, e->devName);
    char property[64 + 1];
    std::snprintf(property, sizeof property, "%.64s", e->prpName);
    DTYPE output{e->sizeOut, e->formatOut, 0, 0, 0, 0, "", nullptr};
    std::memcpy(output.tag, e->strTagOut, sizeof output.tag);
    const int listener = _attachLink(name, property, &output, nullptr, e->access, listeningInterval,
                                     vask::coercionHooks.listeningLinkCallback, listeningMode, noCallbackId, nullptr, -1);
    if (listener < 0) {
        e->mode = mode;
        e->requestTime = requestTime;
        e->requestTimeMsec = requestTimeMsec;
        return 0;
    }
    if (listener == id) {
        e->mode = 0;
        return 0;
    }
    e->mode = transfer::single;
    e->parentLink = parentLinkFor(listener);
    addDependentLink(id);
    return -1;
}

int adjustInterval(ConTblEntry* e, const RspHdrSummary* summary)
{
    int interval = static_cast<std::int32_t>(summary->sysStamp);
    if (interval < shortestInterval)
        interval = defaultInterval;
    else if (interval > longestInterval)
        interval = longestInterval;
    msglog(0, "%.32s %.64s %.64s : adjust polling interval from %d to %d msec", e->expName, e->devName, e->prpName,
           e->pollRate, interval);
    e->pollRate = interval;
    e->heartbeat = sendMark;
    return -1;
}

// Codes 157 and 167: the property is read through a bitfield or structure of the given tag.
int relinkThroughTag(const Answer& a, int code)
{
    ConTblEntry* e = a.link;
    char tag[16 + 1] = "";
    if (a.payload != nullptr)
        std::memcpy(tag, a.payload, std::min<std::size_t>(16, static_cast<std::size_t>(a.payloadBytes)));
    const bool structure = code == vask::cc_has_structure_tag;
    const int format = structure ? vask::fmt::struct_ : vask::coercionHooks.getBitfieldFormat(e->formatOut);
    e->relinkFlags = structure ? relinkStructure : relinkBitfield;
    CountNotifyMarks::stored(-1);  // the notification walk re-attaches it
    vask::clientAttachHooks.appendRelink(e, tag, format, static_cast<int>(e->sizeOut), code);
    vask::coerce::stampRequest(e, a.now);
    return -1;
}

// Code 179: fewer elements of the same format are asked again; anything else is relinked.
int adjustRequest(const Answer& a)
{
    ConTblEntry* e = a.link;
    const int format = static_cast<std::int32_t>(a.summary->userStamp);
    const std::uint32_t count = a.summary->sysStamp;
    if (vask::fmt::reduced(format) == vask::fmt::reduced(e->formatOut) && count < e->sizeOut) {
        msglog(0, "%.32s %.64s %.64s : adjust output data length from %d to %d", e->expName, e->devName,
               e->prpName, static_cast<int>(e->sizeOut), static_cast<int>(count));
        e->sizeOut = count;
        e->heartbeat = sendMark;
        return -1;
    }
    e->relinkFlags = relinkFormat;
    CountNotifyMarks::stored(-1);
    char tag[16 + 1];
    std::snprintf(tag, sizeof tag, "%.16s", e->strTagOut);
    vask::clientAttachHooks.appendRelink(e, tag, format, static_cast<int>(count), vask::cc_invalid_data_request);
    vask::coerce::stampRequest(e, a.now);
    return -1;
}

int useTcp(ConTblEntry* e, const timespec& now)
{
    e->mode = static_cast<std::uint16_t>((e->mode & ~transfer::network) | transfer::connect);
    e->heartbeat = sendMark;
    vask::coerce::stampRequest(e, now);
    return -1;
}

// The codes with which a server asks something of a link; every other code is data or status.
bool asksOfLink(unsigned code)
{
    switch (code) {
    case vask::cc_network_access_required:
    case cc_async_access_required:
    case vask::cc_server_redirection:
    case cc_call_redirection:
    case cc_use_channel_array:
    case cc_use_elevated_channel_array:
    case vask::cc_invalid_time_interval:
    case vask::cc_has_bitfield_tag:
    case vask::cc_has_structure_tag:
    case vask::cc_invalid_data_request:
    case vask::cc_tcp_access_required:
        return true;
    default:
        return false;
    }
}

int applyToLink(const Answer& a, unsigned code)
{
    ConTblEntry* e = a.link;
    switch (code) {
    case vask::cc_network_access_required:
        if (vask::clientAttachHooks.listenForMulticasts() != 0)
            return 0;
        if (baseMode(e) != transfer::single)
            return useMulticastGroup(e, a.now);
        return listenInstead(e, a.linkId, a.now);
    case cc_async_access_required:
        return listenInstead(e, a.linkId, a.now);
    case vask::cc_server_redirection:
    case cc_call_redirection:
        return vask::coerce::redirect(a);
    case cc_use_channel_array:
    case cc_use_elevated_channel_array:
        return vask::coerce::joinChannelArray(a);
    case vask::cc_invalid_time_interval:
        return adjustInterval(e, a.summary);
    case vask::cc_has_bitfield_tag:
    case vask::cc_has_structure_tag:
        return relinkThroughTag(a, static_cast<int>(code));
    case vask::cc_invalid_data_request:
        return adjustRequest(a);
    case vask::cc_tcp_access_required:
        return useTcp(e, a.now);
    default:
        return 0;
    }
}

} // namespace

namespace vask::coerce {

void stampRequest(ConTblEntry* link, const timespec& now)
{
    link->requestTime = static_cast<std::uint32_t>(now.tv_sec);
    link->requestTimeMsec = static_cast<std::uint32_t>(now.tv_nsec / 1000000);
}

} // namespace vask::coerce

int requestIsCoerced(const RspHdrSummary* summary, const unsigned char* deliveries, const SckAddr* fromAddress,
                     int transport, int received)
{
    if (summary == nullptr || summary->starttime == broadcastStart)
        return 0;
    const timespec now = vask::wallNow();
    if (summary->compCode == cc_illegal_protocol)
        return lowerProtocolLevels(summary, deliveries, fromAddress, transport, received, now);
    if (summary->compCode == cc_get_subscription_id)
        return takeServerSubId(summary, deliveries, fromAddress, transport, received, now);
    // Codes carrying flag bits read above the range and are never coerced. Data and status
    // deliveries go to the walk untouched, which checks each delivery's link on its own: a
    // cancelled first link must not cost the other links of the packet their data.
    const unsigned code = static_cast<std::uint16_t>(summary->compCode);
    if (!asksOfLink(code))
        return 0;
    if (summary->linkId >= nConnectionTableEntries)
        return endWithCode(cc_nonexistent_name);
    ConTblEntry* e = conTblEntry(summary->linkId);
    if (e == nullptr)
        return endWithCode(cc_invalid_link);
    if (e->mode == 0) {
        msglog(cc_invalid_link, "incoming link %.192s has been canceled !", getLinkKey(e));
        return endWithCode(cc_invalid_link);
    }
    if (summary->starttime != e->starttime)
        return refuseLateAnswer(e, code);
    Answer answer{summary, summary->linkId, e, now, nullptr, 0};
    answer.payloadBytes = firstPayload(summary, e, deliveries, received, &answer.payload);
    return applyToLink(answer, code);
}
