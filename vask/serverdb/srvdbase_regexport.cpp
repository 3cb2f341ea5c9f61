// Registering one module with the equipment name server and joining its group.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/fixed_text.h"
#include "srvdbase_neighbours.h"
#include "srvdbase_registration_internal.h"
#include "srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/texeclink.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

int gEnsAccepted = 0;

using vask::setField;
using namespace vask::registration;

namespace {

namespace fmt = vask::fmt;
constexpr int highestPortOffset = 55500;
constexpr int failureLimit = 30;
constexpr int toggleLimit = 4;
constexpr int callTimeoutMs = 500;
constexpr int writeAccess = 2;
constexpr int joinNames = 7;

// Process-wide, shared by all modules: the size the name server accepts (it only goes down),
// the failures in a row, and the records built at the first registration.
int registrationSize = registrationSizeFull;
int timeoutCount = 0;
int errorCount = 0;
bool recordsBuilt = false;
FecTblEntry fecAddress{};
FecInfo fecInfoCopy{};
unsigned char recordBuffer[registrationSizeFull];

// 0, or 83 when an invalid port offset was survived; never returns otherwise.
int buildRecords()
{
    if (gPortOffset > highestPortOffset) {
        char text[128];
        std::snprintf(text, sizeof text, "assigned port offset %d is invalid: aborting process", gPortOffset);
        feclogEx(3, "%s", text);
        if (dieFunction != nullptr)
            dieFunction(text);
        // dieFunction may set this flag to survive. It works once, and recordsBuilt stays false,
        // so the next registration tests the offset again.
        if (gDieAnotherDay) {
            gDieAnotherDay = 0;
            return 83;
        }
        dbglog("%s", text);
        std::exit(1);
    }
    fecAddress = FecTblEntry{};
    vask::copyToField(fecAddress.fecName, sizeof fecAddress.fecName, gFecName);
    GetThisFecAddresses(&fecAddress);
    fecAddress.portOffset = gPortOffset;
    fecAddress.flags = gMultiCastUseLegacyRules ? 0u : 1u;
    char version[16 + 1];
    std::snprintf(version, sizeof version, "%.16s", GetSystemVersionString());
    setField(gFecInfo.version, sizeof gFecInfo.version, version);
    if (const char* location = std::getenv("FEC_LOCATION"))
        setField(gFecInfo.location, sizeof gFecInfo.location, location);
    // sndRegExp sends this copy, so version and location must be set in gFecInfo before it is
    // taken; later changes to gFecInfo are not sent.
    fecInfoCopy = gFecInfo;
    recordsBuilt = true;
    return 0;
}

// The module's subsystem from "<local name>_SUBSYSTEM", and its context and subsystem
// settled against the server's.
void settleNames(ExportListItem* item)
{
    char variable[6 + 10 + 1];
    std::snprintf(variable, sizeof variable, "%.6s_SUBSYSTEM", vask::FieldText<8>(item->localName).c_str());
    // The environment goes first, because the subsystem it gives may become the server's default
    // below.
    if (const char* subSystem = std::getenv(variable))
        setField(item->subSystem, sizeof item->subSystem, subSystem);
    settleContext(item);
    if (gDeviceSubSystem[0] == '\0')
        vask::setText(gDeviceSubSystem, vask::FieldText<16>(item->subSystem).c_str());
    else if (item->subSystem[0] == '\0')
        setField(item->subSystem, sizeof item->subSystem, gDeviceSubSystem);
}

const char* contextOrNotGiven(const ExportListItem* item)
{
    thread_local char context[32 + 1];
    std::snprintf(context, sizeof context, "%s", vask::FieldText<32>(item->context).c_str());
    return context[0] != '\0' ? context : "not given";
}

int sendRecord(const ExportListItem* item, const FecInfo& info, const SrvTblEntry& server)
{
    prepOutgoingAddr(registrationSize, recordBuffer, &fecAddress, &server, &info);
    DTYPE data{};
    data.elemCount = static_cast<std::uint32_t>(registrationSize);
    data.format = fmt::struct_;
    data.data = recordBuffer;
    // The same descriptor is passed for both directions, so an answer may land in recordBuffer;
    // the record is therefore prepared anew for each attempt, in the size then in force.
    return tExecLink("ENS", "ENSEQM", vask::FieldText<32>(item->context).c_str(), "EXPORT", &data, &data, writeAccess,
                     callTimeoutMs);
}

// Sends the record, stepping the size down while the name server asks for an older one.
int sendWithFallback(const ExportListItem* item, const FecInfo& info, const SrvTblEntry& server)
{
    // Ends after at most three sends, since each retry lowers the size: 14 moves from full to FEC
    // data, 37 from there to legacy, and other answers are returned. The lower size stays in force
    // for later modules.
    for (;;) {
        const int cc = sendRecord(item, info, server);
        if (cc == 14 && registrationSize == registrationSizeFull)
            registrationSize = registrationSizeFecData;
        else if (cc == 37 && registrationSize == registrationSizeFecData)
            registrationSize = registrationSizeLegacy;
        else
            return cc;
    }
}

// Settles the current round: exportFlag makes the next sndRegExp take the failover branch, and
// failoverFlag ends that one too. Final failures are marked as well, so they are not tried again.
int mark(ExportListItem* item, bool failover, int cc)
{
    item->nameServerFlags |= exportFlag | (failover ? failoverFlag : 0u);
    return cc;
}

// Sorts answers into settled ones, which go through mark, and passing ones, returned unmarked so
// that a later sndRegExp repeats the same round.
int judgeAnswer(ExportListItem* item, bool failover, const char* name, int cc)
{
    const vask::FieldText<8> localName(item->localName);
    switch (cc) {
    case 0:
        feclog("FEC %.16s, Server %.32s (%.6s) registered with equipment name server", gFecName, name,
               localName.c_str());
        feclog("Context is %.32s", contextOrNotGiven(item));
        if (failover && item->failoverRole == 1)
            feclog("Server %.32s is a failover master server", name);
        timeoutCount = errorCount = 0;
        gEnsAccepted = -1;
        return mark(item, failover, 0);
    case 49:
        timeoutCount = 0;
        std::memset(item->group, 0, sizeof item->group);
        feclogEx(2, "FEC name %.16s or Server name /%.32s/%.32s is in use", gFecName,
                 vask::FieldText<32>(item->context).c_str(), name);
        return mark(item, failover, cc);
    case 97:
        timeoutCount = 0;
        return cc;
    case 105:
        ToggleNameServer();
        // The count is tested before it is raised: from zero, five such answers leave the module
        // open and the sixth, seeing 5, marks it.
        if (errorCount++ > toggleLimit)
            return mark(item, failover, cc);
        return cc;
    // Arrives here only at the full or legacy size, where sendWithFallback has no smaller step for
    // it.
    case 37:
        return mark(item, failover, cc);
    case 14:
    case 45:
        ++timeoutCount;
        break;
    default:
        break;
    }
    // Counting from zero, failures 1 to 29 are returned for another try and the 30th is logged and
    // marked. Because the counter is shared, failures of other modules count too.
    if (++errorCount < failureLimit)
        return cc;
    feclogEx(2, "register FEC %.16s, Server %.32s : %.32s", gFecName, name, cc2str(cc));
    return mark(item, failover, cc);
}

void putName(unsigned char* record, int slot, int slotWidth, const char* text, std::size_t width)
{
    // No terminator is written: the rest of the slot relies on the zeroed record, and a name of
    // full width fills it completely.
    std::memcpy(record + slot * slotWidth, text, strnlen(text, width));
}

// The join record in slots of slotWidth (32: NAME32, 16: NAME16).
void buildJoinRecord(unsigned char* record, int slotWidth, const ExportListItem* item)
{
    std::memset(record, 0, static_cast<std::size_t>(joinNames * slotWidth));
    const std::size_t wide = static_cast<std::size_t>(slotWidth);
    const char* member = item->failoverRole == 1 ? item->failoverName : item->exportName;
    putName(record, 0, slotWidth, member, wide);
    putName(record, 1, slotWidth, item->group, wide);
    putName(record, 2, slotWidth, item->context, wide);
    char index[16 + 1];
    std::snprintf(index, sizeof index, "%d", item->groupIndex);
    putName(record, 3, slotWidth, index, wide);
    // These widths stay fixed even when slots are 32 wide, so the copy does not read past the
    // shorter source fields.
    putName(record, 4, slotWidth, item->subSystem, 16);
    putName(record, 5, slotWidth, item->groupDevicePrefix, 8);
    putName(record, 6, slotWidth, item->groupDevicePostfix, 8);
}

int sendJoin(const ExportListItem* item, int slotWidth, int format)
{
    unsigned char record[joinNames * 32];
    buildJoinRecord(record, slotWidth, item);
    DTYPE data{};
    data.elemCount = joinNames;
    data.format = static_cast<std::int16_t>(format);
    data.data = record;
    return tExecLink("GENS", "GRPEQM", "#0", "JOIN", &data, &data, writeAccess, callTimeoutMs);
}

} // namespace

namespace vask::registration {

// The first module with a context gives the server its default, and later modules without one
// inherit it. With the default empty, "CTX" from one module sets it; a second module with none
// gets "CTX", and a third with "LAB" keeps its own.
void settleContext(ExportListItem* item)
{
    if (gDeviceContext[0] == '\0')
        vask::setText(gDeviceContext, vask::FieldText<32>(item->context).c_str());
    else if (item->context[0] == '\0')
        setField(item->context, sizeof item->context, gDeviceContext);
}

} // namespace vask::registration

// Registers a module in up to two rounds, one per call: first under its export name, then, once
// exportFlag is set, under the failover name for roles 1 and 2. An unmarked answer leaves the
// flags as they were, so calling again repeats the round.
int sndRegExp(ExportListItem* item)
{
    if (item == nullptr)
        return 20;
    // Past 30 failures in a row, a module that comes here is marked done without contacting the
    // name server.
    if (timeoutCount > failureLimit || errorCount > failureLimit) {
        feclogEx(2, "ENS not available: mark servers as registered");
        item->nameServerFlags = allDone;
        ExportsRegistered = -1;
        return 45;
    }
    if (!recordsBuilt) {
        if (const int cc = buildRecords(); cc != 0)
            return cc;
    }
    SrvTblEntry server{};
    FecInfo info = fecInfoCopy;
    const bool failover = (item->nameServerFlags & exportFlag) != 0;
    if (failover) {
        if (item->failoverRole != 1 && item->failoverRole != 2) {
            // Other roles have no second name to register; the flag closes the round without
            // sending.
            item->nameServerFlags |= failoverFlag;
            return 0;
        }
        if (item->nameServerFlags & failoverFlag)
            return 0;
        // Only the local copy is changed, so the description kept for other modules stays as it
        // was.
        setField(info.description, sizeof info.description,
                 item->failoverRole == 1 ? "failover MASTER" : "failover SLAVE");
    }
    const vask::FieldText<32> registered(failover ? item->failoverName : item->exportName);
    vask::copyToField(server.exportName, sizeof server.exportName, registered.c_str());
    vask::copyToField(server.fecName, sizeof server.fecName, gFecName);
    vask::copyToField(server.eqpModule, 6, vask::FieldText<8>(item->localName).c_str());
    // Has to precede the copies below, or a context or subsystem inherited from the server would
    // go out empty.
    settleNames(item);
    std::memcpy(server.context, item->context, sizeof server.context);
    std::memcpy(server.subSystem, item->subSystem, sizeof server.subSystem);
    validateContextAndSubsystem(item);
    const int cc = sendWithFallback(item, info, server);
    return judgeAnswer(item, failover, registered.c_str(), cc);
}

int joinEnsGroup(ExportListItem* item)
{
    if (item == nullptr)
        return 86;
    // A failover slave does not join and reports success.
    if (item->failoverRole == 2)
        return 0;
    int cc = sendJoin(item, 32, fmt::name32);
    // Answer 2 to the 32-byte names leads to one retry with 16-byte slots, where longer names are
    // cut.
    if (cc == 2)
        cc = sendJoin(item, 16, fmt::name16);
    if (cc != 0)
        feclogEx(2, "%.32s joining group %.32s failed : %.32s",
                 vask::FieldText<32>(item->failoverRole == 1 ? item->failoverName : item->exportName).c_str(),
                 vask::FieldText<32>(item->group).c_str(), cc2str(cc));
    return cc;
}
