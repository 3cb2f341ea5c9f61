// interim: the least scheduler pass a single call alone in its packet needs, until the
// scheduler and delivery run every contract: the contract runs at once, its result is kept,
// the caller gets one packet and leaves the contract.
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_answers.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_removal.h"
#include "vask/srveng_send.h"
#include "vask/srveng_transport.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace vask {
// Updated before doScheduler checks its arguments, so calls that end up doing nothing are recorded
// too.
SchedulerRecord schedulerRecord;
}

namespace {

constexpr int notReady = 29, notPosted = 91, notSignalled = 129;
// Bytes of status text after the data of a non-zero result: the short size goes to protocol level
// 5, the full one to the other levels.
constexpr int fullStatus = 192, shortStatus = 32;
constexpr int longestWaitMs = 5000;

// Runs the contract, again while it is not ready (an own thread, a busy module) for at most
// its polling interval: the code as the scheduler keeps it.
int runContract(Contract* c, double now)
{
    // An interval of 0 still allows one tick and 60000 is cut to 5000. std::clamp requires
    // gSystemTick not to exceed longestWaitMs.
    const int waitMs = std::clamp(c->pollingInterval, gSystemTick, longestWaitMs);
    int result = doContract(c, -1);
    // Counts nominal ticks, not measured time: with a 100 ms interval and a 10 ms tick, up to ten
    // further calls follow the first.
    for (int waited = 0; result == notReady && waited < waitMs; waited += gSystemTick) {
        c->flags |= 0x4;
        millisleep(gSystemTick);
        result = doContract(c, -1);
    }
    // The low 12 bits are the code and the bits above it are flags. For these codes the module's
    // own text is kept, which sendResult prefers to the general text of the code.
    switch (result & 0xfff) {
    case 105:
    case 157:
    case 167:
    case 121:
    case 130:
        if (c->eqmEntry != nullptr)
            std::memcpy(c->statusText, c->eqmEntry->callInfo, sizeof c->statusText);
        break;
    default:
        break;
    }
    // A flag bit makes the output length be worked out anew. With length 0 there is nothing to
    // send, so the data flag goes; the size-changed flag is dropped either way.
    if (result & 0xf000) {
        const int length = renegotiateContract(c, result & 0xfff);
        if (length == 0)
            result &= ~contractWithData;
        result &= ~contractSizeChanged;
    }
    // The wait is over, so the client gets 93 instead of 29. The last call time and signal status
    // then stay as they were, since no call was completed.
    if (result == notReady) {
        if (vaskDebug)
            dbglog("return code not_ready changed to operation_timeout");
        result = 93;
    } else {
        c->lastCallSeconds = static_cast<long>(now);
        c->sigStatus = notSignalled;
    }
    // sendResult reads deliveryBuf unless noCompare is set, so the fresh output has to be copied
    // there first. The copy takes outCapacity bytes, which both buffers must hold.
    if (!c->noCompare && c->deliveryBuf != nullptr && c->outBuf != nullptr && c->outBuf != c->deliveryBuf)
        std::memcpy(c->deliveryBuf, c->outBuf, static_cast<std::size_t>(c->outCapacity));
    c->callStartSeconds = c->callStartMicroseconds = 0;
    c->lastReturnCode = result;
    return result;
}

int sendResult(Contract* c, ContractClient* entry, int result)
{
    ClnTblEntry* client = entry->client;
    // The client's own protocol level wins; the level kept with its contract entry serves when
    // that is 0.
    const int level = client->vaskProtocol != 0 ? client->vaskProtocol : entry->vaskProtocol;
    const bool withData = result == 0 || (result & contractWithData);
    // The clamp to outCapacity keeps the copy below inside the output buffer. A failure without
    // data has length 0, so at level 6 the item is its header plus 192 status bytes.
    const int length = withData ? std::clamp(renegotiateContract(c, 0), 0, c->outCapacity) : 0;
    const int status = result == 0 ? 0 : (level == 5 ? shortStatus : fullStatus);
    const int headerBytes = responseHeaderSize(level), itemHeader = subResponseHeaderSize(level);
    // The vector starts zeroed, which pads a short status text and leaves zeros where no data
    // buffer exists.
    std::vector<unsigned char> packet(static_cast<std::size_t>(headerBytes + itemHeader + length + status));
    SubResponse s{};
    s.msgSize = static_cast<std::uint32_t>(itemHeader + length + status);
    s.subId = entry->subId;
    // The code goes out with its flag bits, whereas the text lookup below masks them off.
    s.compCode = static_cast<std::int16_t>(result);
    s.numBlks = s.blkNum = 1;
    s.mtu = entry->mtu;
    s.dataFormat = c->header.outputFormat;
    s.vaskProtocol = static_cast<std::int16_t>(level);
    s.starttime = entry->startTime;
    s.statusSize = static_cast<std::uint16_t>(status);
    s.statusCode = notPosted;
    s.tvSec = c->tv_sec;
    s.tvUsec = c->tv_usec;
    s.userStamp = c->userStamp;
    s.sysStamp = c->sysStamp;
    s.dataSize = s.sizeElements = withData ? static_cast<std::int32_t>(c->sizeElements) : 0;
    if (const int cc = prepOutgoingSubResponseHdr(level, s, packet.data() + headerBytes))
        return cc;
    unsigned char* at = packet.data() + headerBytes + itemHeader;
    const unsigned char* data = c->noCompare ? c->outBuf : (c->deliveryBuf != nullptr ? c->deliveryBuf : c->outBuf);
    if (length > 0 && data != nullptr)
        std::memcpy(at, data, static_cast<std::size_t>(length));
    if (status > 0) {
        const char* text = c->statusText[0] != '\0' ? c->statusText : cc2str(result & 0xfff);
        // A text as long as the status field is sent without a terminating zero.
        std::memcpy(at + length, text, strnlen(text, static_cast<std::size_t>(status)));
    }
    prepOutgoingResponseHdr(level, static_cast<int>(packet.size()), 1, packet.data());
    return sendToPeer(client, packet.data(), static_cast<int>(packet.size()), sendReply, 0);
}

} // namespace

int doScheduler(double* now, int, int mode, ClnTblEntry* client, Contract* contract)
{
    ++vask::schedulerRecord.calls;
    vask::schedulerRecord.mode = mode;
    vask::schedulerRecord.client = client;
    vask::schedulerRecord.contract = contract;
    if (mode != 1 || client == nullptr || contract == nullptr)
        return 0;
    ContractClient* entry = contract->clients;
    // The client must already be attached to the contract; otherwise the contract is not run and
    // nothing is sent.
    while (entry != nullptr && entry->client != client)
        entry = entry->next;
    if (entry == nullptr)
        return 0;
    const int result = runContract(contract, now != nullptr ? *now : 0);
    sendResult(contract, entry, result);
    // sendResult reads this entry and the contract's buffers, so the client is detached after the
    // reply. The contract itself goes when no other client is left on it.
    removeClientFromContract(entry, contract->index);
    if (contract->clients == nullptr && removeContractTableEntry(contract->index) == 0)
        ++nExpiredContracts;
    return result == notReady ? notReady : 0;
}
