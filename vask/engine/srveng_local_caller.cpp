#include "vask/srveng_local_caller.h"

#include "runtime/fixed_text.h"
#include "vask/syslib_thread.h"

namespace {

constexpr int userNameWidth = 16;
constexpr int notSignalled = 129;

} // namespace

void prepareLocalCaller(LocalCaller* caller, const char* name)
{
    if (caller->entry.client == &caller->client)
        return;
    vask::copyToField(caller->client.username, userNameWidth, name);
    caller->client.numContracts = 1;
    caller->entry.client = &caller->client;
    caller->contract.index = -1;
    caller->contract.sigStatus = notSignalled;
    caller->contract.clients = &caller->entry;
    caller->contract.nClients = 1;
    caller->contract.thread = GetThreadHandle();
}
