/*
 * Sizes a contract's answer, masks integer output, and gives a contract's key text, status reset
 * and lateness. Sizing turns the element count and format into a byte length, caps it at the
 * output capacity and then writes totals and block counts into each entry of the client list.
 * Masking works in place on the buffer it is given, apart from any contract.
 */
#include "vask/srveng_contract.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_exports.h"
#include "srveng_transport.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"

namespace {

constexpr int fullStatus = 192, shortStatus = 32;

// A value counts as true only when it holds every mask bit: with mask 6, a 7 is masked to 6 and
// becomes 1, while a 2 stays 2 and becomes 0. The mask is first cut to the width of T.
template <typename T>
int gate(void* data, int count, std::uint32_t mask, int asBoolean)
{
    auto* values = static_cast<T*>(data);
    const auto m = static_cast<T>(mask);
    for (int i = 0; i < count; ++i) {
        values[i] = static_cast<T>(values[i] & m);
        if (asBoolean)
            values[i] = values[i] == m ? 1 : 0;
    }
    return count;
}

} // namespace

int renegotiateContract(Contract* c, int code)
{
    // While nPending is nonzero no size is touched, and the result is the element count instead of
    // a byte length.
    if (c->nPending != 0)
        return static_cast<int>(c->sizeElements);
    code %= 0x1000;
    if (code == 29 || code == 91 || code == 129)
        code = 0;
    const int format = c->header.outputFormat + 512;
    int elementSize = GetFormatSize(format);
    if (format == 575) {
        // The 17th byte keeps the copied tag terminated even when it fills all 16.
        char tag[17] = {};
        std::memcpy(tag, c->header.outputTag, 16);
        elementSize = getCarriedFormatSize(tag);
    }
    long long length = 0;
    bool withStatus = false;
    if (GetFormatSize(format) != 0) {
        length = isAdjustableLengthFormat(format)
                     ? static_cast<long long>(c->sizeElements)
                     : static_cast<long long>(c->sizeElements) * std::max(0, elementSize) + GetFormatHeaderSize(format);
        if (length > c->outCapacity) {
            dbglog("%.6s/%.64s[%.64s] attempted to increase output past capacity %lld vs. %d", c->header.eqm,
                   c->header.device, c->header.property, length, c->outCapacity);
            if (length == c->sizeElements)
                c->sizeElements = static_cast<std::uint32_t>(std::max(0, c->outCapacity));
            length = c->outCapacity;
        }
        withStatus = code != 0;
    }
    for (ContractClient* cc = c->clients; cc != nullptr; cc = cc->next) {
        const int level = cc->client != nullptr ? cc->client->vaskProtocol : cc->vaskProtocol;
        // With 100 data bytes and a code still nonzero, a level 5 client gets a total of 132 and
        // any other 292.
        const int total = static_cast<int>(length) + (withStatus ? (level == 5 ? shortStatus : fullStatus) : 0);
        cc->bytesLeft = cc->bytesTotal = cc->blkSize = total;
        if (cc->client != nullptr && isJumboDelivery(cc->client))
            continue;
        if (cc->mtu > 0) {
            cc->blkSize = std::min(cc->blkSize, cc->mtu);
            // Rounds up: 3000 bytes at an mtu of 1400 make 3 blocks, and an empty answer still
            // counts as one.
            cc->numBlks = static_cast<std::uint16_t>(total == 0 ? 1 : (total + cc->mtu - 1) / cc->mtu);
        } else {
            cc->numBlks = 1;
        }
    }
    return static_cast<int>(length);
}

int gateOutputData(void* data, int count, int format, std::uint32_t mask, int asBoolean)
{
    if (data == nullptr)
        return 0;
    switch (format) {
    case 514:
        return gate<std::uint8_t>(data, count, mask, asBoolean);
    case 513:
    case 576:
        return gate<std::uint16_t>(data, count, mask, asBoolean);
    case 515:
    case 577:
        return gate<std::uint32_t>(data, count, mask, asBoolean);
    // Data of other formats stays as it is, and the format number comes back instead of a count.
    default:
        return format;
    }
}

const char* contractKeyOf(char* buffer, const Contract* contract)
{
    // A thread's own text when none is given: a run in its own thread names its contract while
    // the cycle names others.
    thread_local char text[256];
    char* out = buffer != nullptr ? buffer : text;
    if (contract == nullptr) {
        std::snprintf(out, 256, "%s", "--non existent--");
        return out;
    }
    const ContractHeader& h = contract->header;
    std::snprintf(out, 256, "(%.6s)/%.64s[%.64s]", h.eqm, h.device, h.property);
    return out;
}

const char* getContractKey(char* buffer, int index)
{
    // An index outside the table yields the same placeholder text as a null contract.
    const bool listed = index >= 0 && index < ncontracts && ContractList != nullptr;
    return contractKeyOf(buffer, listed ? ContractList[index] : nullptr);
}

void zeroEqmStatus(Contract* c)
{
    std::memset(c->statusText, 0, sizeof c->statusText);
    if (c->eqmEntry != nullptr)
        std::memset(c->eqmEntry->callInfo, 0, sizeof c->eqmEntry->callInfo);
}

int isLateResponding(const Contract* c)
{
    if (c->state != contractActive || c->callStartSeconds == 0)
        return 0;
    timeval now{};
    gettimeofday(&now, nullptr);
    const long seconds = now.tv_sec - c->callStartSeconds;
    const long elapsed =
        seconds > 65535 ? 65535 : seconds * 1000 + (now.tv_usec - c->callStartMicroseconds) / 1000;
    // With an interval of 1000 and a tick of 20, a call is late from 980 ms on.
    return elapsed >= c->pollingInterval - gSystemTick ? -1 : 0;
}
