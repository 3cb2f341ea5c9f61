// The history server's internal caller: modules read for local history see the client
// "LOCAL_HISTORY" (GetCaller), and the access word carries the history bit.

#include <cstring>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_thread.h"

namespace {

constexpr int historyRead = 0x21;  // READ with the history bit

// One caller per thread: the history cycle, registration and the programming interface
// each read in their own thread, and a module asks who calls while its call runs.
struct InternalCaller {
    ClnTblEntry client{};
    ContractClient entry{};
    Contract contract{};

    InternalCaller()
    {
        std::strncpy(client.username, "LOCAL_HISTORY", sizeof client.username);
        entry.client = &client;
        entry.mode = 1;
        contract.clients = &entry;
        contract.nClients = 1;
        contract.index = -1;
        contract.state = contractActive;
    }
};

} // namespace

int callEqmForHistory(ExportListItem* item, const char* device, const char* property, DTYPE* out, DTYPE* in)
{
    if (item == nullptr)
        return 86;
    thread_local InternalCaller caller;
    Contract& c = caller.contract;
    c.eqmEntry = item;
    c.prpEntry = property != nullptr ? GetPropertyListStruct(item->localName, property, device) : nullptr;
    c.thread = GetThreadHandle();
    c.sigStatus = 129;
    std::memset(&c.header, 0, sizeof c.header);
    if (property != nullptr)
        std::memcpy(c.header.property, property, strnlen(property, sizeof c.header.property));
    if (device != nullptr)
        std::memcpy(c.header.device, device, strnlen(device, sizeof c.header.device));
    std::memcpy(c.header.eqm, item->localName, 6);
    c.busy = -1;
    const int cc = callEqm(&c, device, property, out, in, historyRead);
    c.busy = 0;
    return cc;
}
