#include "vask/srveng_intake.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "srveng_intake_internal.h"
#include "vask/client_attach.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "srveng_answers.h"
#include "vask/srveng_attach.h"
#include "srveng_defaults.h"
#include "vask/srveng_legality.h"
#include "vask/srveng_processes.h"
#include "vask/srveng_removal.h"
#include "vask/srveng_stock.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "runtime/wire_bytes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

double rejectEarlierThan = 0;
bool requestRefused = false;

namespace vask::intake {

namespace {

int subHeaderBytes(int level)
{
    return level == 5 ? 104 : level == 6 ? 204 : 212;
}

// A name given as an alias is the name it stands for.
void resolveAlias(char* name)
{
    if (nAliasTableEntries <= 0)
        return;
    char text[64 + 1] = "";
    std::memcpy(text, name, 64);
    if (const char* real = resolveAliasFromTable(text))
        std::memcpy(name, real, 64);
}

// Reads the sub-request at the cursor with its extension: 0, or the code ending the packet.
int readSub(Packet& p, Sub& s, long long cursor, bool first, int* noReply)
{
    static_cast<SubFields&>(s) = SubFields{};
    s.start = cursor;
    s.headerBytes = subHeaderBytes(p.level);
    if (const int cc = prepIncomingSubRequestHdr(p.level, &s.h, p.bytes + cursor, static_cast<int>(p.received - cursor),
                                                 noReply))
        return cc;
    // A header whose sizes disagree with each other or with the bytes received is corrupt.
    if (s.h.extSize > extensionBytes || s.h.extSize < 0 || s.h.numBlks > s.h.msgSize || s.h.msgSize <= 0 ||
        cursor + s.h.msgSize > p.received || s.headerBytes + static_cast<long long>(s.h.extSize) > s.h.msgSize) {
        if (vaskDebug)
            dbglog("incoming subscription header appears to be corrupt!");
        return -30;
    }
    if (s.h.extSize != 0 && (!first || s.h.blkNum == 1)) {
        s.extSize = s.h.extSize;
        std::memcpy(s.ext, p.bytes + cursor + s.headerBytes, static_cast<std::size_t>(s.extSize));
        if (s.extSize & 1)
            s.ext[s.extSize++] = 0;
    }
    resolveAlias(s.h.property);
    resolveAlias(s.h.deviceName);
    return 0;
}

bool hasText(const char* status)
{
    return status[0] != '\0';
}

int handleSub(Packet& p, Sub& s, bool* noAnswer)
{
    *noAnswer = false;
    s.client = p.caller;
    if (vaskDebug && s.h.numBlks <= 3)
        dbglog("(%.6s)/%.64s[%.64s] %d msec (%d of %d)[%d]", s.h.eqm, s.h.deviceName, s.h.property, s.h.interval,
               s.h.blkNum, s.h.numBlks, s.h.mode & 7);
    // Denied groups count as entries: a list of groups alone still refuses their members.
    if (hasDeniedEntries() && isDeniedUser(p.caller->username))
        return 105;
    char property[64 + 1] = "";
    std::memcpy(property, s.h.property, 64);
    s.stock = IsStockProperty(property) != 0;
    s.meta = IsMetaProperty(property, nullptr, nullptr, 0) != 0;
    if (const int cc = sizeOutput(p, s))
        return cc;
    bool waiting = false;
    if (const int cc = sizeInput(p, s, &waiting))
        return cc;
    if (waiting) {
        *noAnswer = true;
        return -1;
    }
    if (ServerWaiting)
        return 152;
    const int mode = s.h.mode & 7;
    if (s.h.interval < MinPollingRate && mode != modeCancel && mode != modeSingle)
        return 146;
    s.h.interval = makeValidPollingInterval(s.h.interval, mode);
    if (s.h.formatOut == fmt::base(fmt::default_)) {
        const long long asked = s.outBytes;
        if (const int cc = GetDefaultFormatAndSize(reinterpret_cast<ContractHeader*>(s.h.property), s.status))
            return cc;
        const int format = 512 + s.h.formatOut;
        s.outElement = GetFormatSize(format);
        if (s.outElement <= 0) {
            s.outBytes = 0;
        } else {
            long long n = 1;
            if (isAdjustableLengthFormat(format)) {
                n = s.h.sizeOut;
                s.h.sizeOut = GetFormatStandardCapacity(format) * static_cast<int>(n);
                std::memset(s.h.tagOut, 0, sizeof s.h.tagOut);
                std::snprintf(s.h.tagOut, sizeof s.h.tagOut, "%lld", n);
            }
            s.outBytes = static_cast<long long>(s.h.sizeOut) * s.outElement + n * GetFormatHeaderSize(format);
            if (s.outBytes == 0)
                return 14;
            if (asked > 0 && s.outBytes > asked)
                return 25;
        }
    }
    return takeContract(p, s, noAnswer);
}

void fail(Packet& p, Sub& s, int code)
{
    const bool carriesData = code == 121 || code == 130 || code == 140 || code == 179 || code == 180;
    if (!hasText(s.status) && !carriesData)
        std::strncpy(s.status, cc2str(code), 32);
    if (!p.noReply)
        sendMessageToCaller(p.level, p.caller, &s.h, code, s.status, statusBytes);
    if (s.made && s.contractIndex >= 0 && ContractList[s.contractIndex]->state == contractActive &&
        removeContractTableEntry(s.contractIndex) == 0)
        ++nExpiredContracts;
}

// Answers a packet refused before any sub-request was read.
void answerPacket(Packet& p, int code)
{
    SubReqHdr none{};
    char status[statusBytes] = {};
    std::strncpy(status, cc2str(code), 32);
    sendMessageToCaller(p.level >= 5 && p.level <= 7 ? p.level : 7, p.caller, &none, code, status, statusBytes);
}

} // namespace

} // namespace vask::intake

using namespace vask::intake;

int getConsumerRequest(ClnTblEntry* client, unsigned char* packet, int length, int limit)
{
    // Refused until the packet reads as a request of a level the server answers: the transport
    // then gives the entry back the socket and transport it had.
    requestRefused = true;
    if (vask::cycleTime() < rejectEarlierThan)
        return 29;
    if (client == nullptr || packet == nullptr || length <= 0)
        return 20;
    Packet p;
    p.caller = client;
    p.bytes = packet;
    p.received = length;
    ReqHdrStruct header{};
    p.level = prepIncomingRequestHdr(&header, packet, length);
    if (p.level < 0) {
        // A negative level word is a level below 5: dropped without a word, as those are.
        if (length >= legacyRequestHeaderBytes && static_cast<std::int16_t>(vask::getLe16(packet + 18)) < 0)
            return 94;
        answerPacket(p, 94);
        return 94;
    }
    if (header.totalSizeBytes == 0) {
        answerPacket(p, 37);
        return 37;
    }
    if (vaskDebug)
        dbglog("%.16s -> ", header.userName);
    p.total = header.totalSizeBytes < static_cast<std::uint32_t>(length) ? header.totalSizeBytes : length;
    long long cursor = p.level > 6 ? header.headerSizeBytes : legacyRequestHeaderBytes;
    int noReply = 0;
    int pending = 0;
    Sub s;
    int cc = readSub(p, s, cursor, true, &noReply);
    if (cc != 0) {
        if (cc < 0)
            return -cc;
        if (!noReply)
            answerPacket(p, cc);
        return cc;
    }
    // What the client's entry keeps of its sender (level, user, application type, process) is
    // taken once the packet reads as a request of a level answered here: a datagram that does
    // not (junk, a level no answer has, one not for this server, or another's forged at the
    // client's address and port) leaves the entry as it was, so that its deliveries go on in
    // the layout and to the process they went to.
    requestRefused = false;
    client->vaskProtocol = static_cast<std::int16_t>(p.level);
    std::memcpy(client->username, header.userName, sizeof client->username);
    std::memcpy(client->appType, header.userType, sizeof client->appType);
    // The process that sent it, once it reads as a request: a datagram that does not (junk, or
    // not for this server) leaves the process last seen at the address and port as it was.
    // Another process's links take no entry the first one made (findInChain), and an entry
    // whose link id and start time a new link takes over ends then; the first one's others are
    // asked to be renewed and end unless they are (a second live process behind the port
    // renews them).
    noteRequestingProcess(client, static_cast<std::int32_t>(header.pid), requestProcessWord(header, packet),
                          thisCycleTime);
    p.untold = static_cast<std::int32_t>(header.pid) <= 0;
    if (std::strncmp(s.h.eqm, "_SRV__", 6) == 0)
        p.noReply = true;
    int handled = 0;
    Contract* express = nullptr;
    ClnTblEntry* expressClient = nullptr;
    while (cursor < p.total && cursor < limit) {
        ++handled;
        bool noAnswer = false;
        const int code = handleSub(p, s, &noAnswer);
        // A refused link ends another process's entry under its link id and start time as an
        // accepted one does: that entry's deliveries would reach the link under its key.
        if (code > 0)
            endLinksTakenOver(p.caller, p.untold, s.h.id, static_cast<std::uint32_t>(s.h.startTime));
        if (code > 0 && !noAnswer)
            fail(p, s, code);
        else if (code > 0 && s.made && s.contractIndex >= 0 && removeContractTableEntry(s.contractIndex) == 0)
            ++nExpiredContracts;
        if (code == 0 && s.single) {
            express = ContractList[s.contractIndex];
            expressClient = s.client;
        }
        releaseCompleteAssemblies();
        if (s.h.msgSize == 0) {
            if (vaskDebug)
                dbglog("corrupt message size : %d", s.h.msgSize);
            break;
        }
        cursor += s.h.msgSize;
        if (cursor >= p.total)
            break;
        cc = readSub(p, s, cursor, false, &noReply);
        if (cc != 0) {
            pending = cc < 0 ? -cc : cc;
            if (cc < 0)
                p.noReply = true;
            break;
        }
        if (s.h.extSize == 0 && (s.h.msgSize & 1))
            break;
    }
    if (handled == 1 && express != nullptr && !disallowSingleDelivery && gServerCycleNeedsScheduler) {
        if (vaskDebug)
            dbglog("send synchronous express contract (%.6s)/%.64s[%.64s] to %.16s (call contract dispatch : %s)",
                   express->header.eqm, express->header.device, express->header.property, expressClient->username,
                   express->lastCallSeconds == 1 ? "YES" : "NO");
        double now = vask::cycleTime();
        doScheduler(&now, gSystemTick, 1, expressClient, express);
        gServerCycleNeedsScheduler = 0;
    }
    gOneTimeSyncPass = 0;
    if (pending != 0 && !p.noReply && !noReply)
        answerPacket(p, pending);
    if (WaitForMutex(hClientTableMutex, -1) == 0) {
        if (client->numContracts == 0)
            removeClient(client);
        ReleaseSystemMutex(hClientTableMutex);
    }
    return pending;
}

int chkMcaHandshake(const SubReqHdr*, int level)
{
    return enforceMcaAcquisition || level > 5 ? -1 : 0;
}

int getMcaPrpCc(const ContractHeader* header)
{
    const int format = 512 + header->outputFormat;
    const int elevated = getElevatedMcaFormat(format);
    if (elevated == format)
        return 140;
    char eqm[7] = "", property[65] = "";
    std::memcpy(eqm, header->eqm, 6);
    std::memcpy(property, header->property, 64);
    const PropertyListStruct* entry = firstPropertyEntry(getExportListItem(eqm), property, false);
    for (; entry != nullptr; entry = entry->next)
        if (strncasecmp(entry->name, property, 64) == 0 && entry->formatOut == elevated)
            return 180;
    return 140;
}

int IsPropertyCalledInSeparateThread(Contract* contract)
{
    char eqm[7] = "", property[65] = "", device[65] = "";
    std::memcpy(eqm, contract->header.eqm, 6);
    std::memcpy(property, contract->header.property, 64);
    std::memcpy(device, contract->header.device, 64);
    if (contract->eqmEntry == nullptr)
        contract->eqmEntry = getExportListItem(eqm);
    if (const PropertyListStruct* entry = GetPropertyListStruct(eqm, property, device))
        return entry->separateThread;
    const int stock = getStockPropertyIndex(property);
    if (stock >= 0)
        return gStockProperty[stock].ownThread;
    const int modifier = IsMetaProperty(property, nullptr, nullptr, 0);
    if (modifier > 0 && modifier <= NrStockModifiers)
        return StockModifier[modifier - 1].ownThread;
    return 0;
}
