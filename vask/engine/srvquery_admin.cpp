// The stock properties that administer a running server: stop it, ask for a warm restart,
// run a module's initialisation again, register the exports again, switch a module idle.
// Each changing command is an administrator's (every caller's while no "admins.csv"
// exists, for exit, reset and init); the remote-management switches decide besides whether
// exit, reset and init are accepted at all. Re-exporting and idling need registered
// administrators.
#include <cstdint>
#include <cstring>
#include <string>

#include "srvquery_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_cycle.h"
#include "srveng_handlers.h"
#include "vask/srveng_startup.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

// Turns a contract into a change of process-wide state or of the export entry that the contract
// points to. Exit, reset and a writing idle take a number from the input through readInteger,
// while init and re-export ignore the input and work from c->eqmEntry. Before changing server
// state a handler tests the write bit and then the caller's rights, and the first non-zero code
// ends the call. Reset and re-export only leave marks in shared variables, whereas init calls the
// module's function before it returns.
extern int _gNeedWarmRestart;
extern int _gReinitIdleTime;

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

constexpr std::int16_t nameServerRegistered = 1;

} // namespace

// The input is decoded before the remote switch is tested, so a malformed value gets its own code
// even where remote exit is turned off.
int srvExit(Contract* c, void* dataIn, void*)
{
    touchStkMetaData(c);
    std::int32_t code = 0;
    // Empty or null-format input is accepted and leaves the exit code at 0.
    if (c->header.inputSize > 0 && c->header.inputFormat != fmt::base(fmt::null)) {
        static const int formats[] = {fmt::base(fmt::int16), fmt::base(fmt::int32), fmt::base(fmt::uint16), -1};
        if (const int cc = readInteger(c->header, dataIn, formats, &code))
            return cc;
    }
    if (!gAllowRemoteExit)
        return cc_not_accepted;
    if (!(c->header.access & accessWrite))
        return cc_illegal_read_write;
    if (const int refused = refuseNonAdministrator(c))
        return refused;
    feclog("remote exit from %.16s", callerName(c).c_str());
    gHaltOnCycleHalt = -1;
    // Stored before quitServer, so the caller's code is already in place when the shutdown begins.
    gSystemExitCode = code;
    quitServer();
    return 0;
}

int srvReset(Contract* c, void* dataIn, void*)
{
    // Starts from the interval in force, so a reset without input keeps it.
    std::int32_t idleTime = _gReinitIdleTime;
    touchStkMetaData(c);
    if (c->header.inputSize > 0 && c->header.inputFormat != fmt::base(fmt::null)) {
        static const int formats[] = {fmt::base(fmt::int16), fmt::base(fmt::int32), fmt::base(fmt::uint32),
                                      fmt::base(fmt::uint16), -1};
        if (const int cc = readInteger(c->header, dataIn, formats, &idleTime))
            return cc;
        // Zero passes; only a negative interval is refused, before anything has changed.
        if (idleTime < 0)
            return cc_out_of_range;
    }
    if (!gAllowRemoteReset)
        return cc_not_accepted;
    if (!(c->header.access & accessWrite))
        return cc_illegal_read_write;
    if (const int refused = refuseNonAdministrator(c))
        return refused;
    feclog("remote reset from %.16s", callerName(c).c_str());
    _gReinitIdleTime = idleTime;
    // Nothing restarts inside this call: the handler leaves the interval and this flag behind and
    // returns 0.
    _gNeedWarmRestart = -1;
    return 0;
}

int srvInit(Contract* c, void*, void*)
{
    if (!gAllowRemoteInit)
        return cc_not_accepted;
    if (!(c->header.access & accessWrite))
        return cc_illegal_read_write;
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    touchStkMetaData(c);
    if (const int refused = refuseNonAdministrator(c))
        return refused;
    feclog("remote init from %.16s", callerName(c).c_str());
    // An entry without an init function still answers 0. hasReference selects the signature for
    // the cast, so it must match the function registered, as a call through the wrong type is
    // undefined.
    if (item->initFunction != nullptr) {
        if (item->hasReference)
            reinterpret_cast<EqmRefInitFcn>(item->initFunction)(item->reference);
        else
            reinterpret_cast<EqmInitFcn>(item->initFunction)();
    }
    return 0;
}

int srvReex(Contract* c, void*, void*)
{
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    touchStkMetaData(c);
    if (!(c->header.access & accessWrite))
        return cc_illegal_read_write;
    // Re-registering moves the server's entries in the name server: an administrator's act.
    if (const int refused = refuseUnlessRemoteAdministrator(c))
        return refused;
    ExportsRegistered = 0;
    // Clears just the registered bit and keeps the others, so flags of 5 become 4. The global mark
    // above is reset along with it.
    item->nameServerFlags = static_cast<std::int16_t>(item->nameServerFlags & ~nameServerRegistered);
    feclog("signal to re-export modules from %.16s", callerName(c).c_str());
    return 0;
}

// A call may write and read at once; the output then carries the state just stored. Reading alone
// needs no administrator.
int srvIdle(Contract* c, void* dataIn, void* dataOut)
{
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.access & accessWrite) {
        static const int formats[] = {fmt::base(fmt::int16), fmt::base(fmt::uint16), fmt::base(fmt::int32),
                                      fmt::base(fmt::boolean), fmt::base(fmt::uint32), -1};
        std::int32_t value = 0;
        if (const int cc = readInteger(h, dataIn, formats, &value))
            return cc;
        // Idling a module stops its service to everybody: an administrator's act.
        if (const int refused = refuseUnlessRemoteAdministrator(c))
            return refused;
        // A 32-bit value whose low half is zero still asks for idle.
        __atomic_store_n(&item->idle, static_cast<std::uint16_t>(value != 0 && (value & 0xffff) == 0 ? 1 : value), __ATOMIC_RELEASE);
        feclog("set remote idle state to %s from %.16s", value != 0 ? "TRUE" : "FALSE", callerName(c).c_str());
    }
    // A pure write ends here with success.
    if (h.outputSize == 0 || dataOut == nullptr)
        return 0;
    switch (h.outputFormat) {
    case fmt::base(fmt::int16):
    case fmt::base(fmt::uint16): {
        const std::uint16_t v = __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE);
        std::memcpy(dataOut, &v, sizeof v);
        return 0;
    }
    case fmt::base(fmt::int32):
    case fmt::base(fmt::boolean):
    case fmt::base(fmt::uint32): {
        // Widened through a signed 16-bit value, so a stored 0xFFFF reads as -1 here but as 65535
        // in the uint16 case.
        const std::int32_t v = static_cast<std::int16_t>(__atomic_load_n(&item->idle, __ATOMIC_ACQUIRE));
        std::memcpy(dataOut, &v, sizeof v);
        return 0;
    }
    default:
        return cc_illegal_format;
    }
}
