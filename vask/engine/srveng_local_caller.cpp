/*
 * Fills a LocalCaller once, linking its contract, its single chain entry and its client.
 */
#include "vask/srveng_local_caller.h"

#include "runtime/fixed_text.h"
#include "vask/syslib_thread.h"
#include "runtime/codes.h"

namespace {

constexpr int userNameWidth = 16;
using namespace vask::codes;

} // namespace

void prepareLocalCaller(LocalCaller* caller, const char* name)
{
    // The entry pointing at its own client marks a filled caller, so a second call keeps the first
    // name.
    if (caller->entry.client == &caller->client)
        return;
    vask::copyToField(caller->client.username, userNameWidth, name);
    caller->client.numContracts = 1;
    caller->entry.client = &caller->client;
    caller->contract.index = -1;
    caller->contract.sigStatus = cc_not_signalled;
    caller->contract.clients = &caller->entry;
    caller->contract.nClients = 1;
    caller->contract.thread = GetThreadHandle();
}
