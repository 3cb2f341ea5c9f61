/*
 * Follows two centrally published values, the machine cycle number and a declared state per
 * context, and passes their changes on. Each start routine checks its key with
 * assertTriggerKeyExists before it subscribes. A new cycle number goes to the registered trigger
 * functions and becomes the system data stamp, either at once or, when a delay is set, through
 * later calls of applyDelayedSystemDataStamp. A new state goes to the state change functions of
 * the exports in the same context. The trigger list and the stamp's hand-over are worked on under
 * hCycleTriggerMutex.
 */
#include "vask/client_triggers.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/fixed_text.h"
#include "vask/client_globals.h"
#include "vask/client_sync.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_hooks.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

StateTrigger* staTrgLst = nullptr;
std::int32_t gCycleNumber = 0;
int gCycleOffset = 0;
int gSystemDataStampDly = 0;
int gSystemDataStampRb = 0;
double gSystemDataStampTs = 0.0;
int gIgnoreCentralServices = 0;
char gCyclerNumberKey[132 + 1] = "";

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int keyLength = 132;
constexpr int keyCheckTimeoutMs = 200;
constexpr int failedStatesTolerated = 5;
// Compared with the low twelve bits of the answer to the key check; an error that is not listed
// here does not count as a missing key.
constexpr int missingKeyCodes[] = {8, 39, 53, 55, 56, 64, 86, 87};

// An entry can carry a function, a property to schedule, or both. eqm and property stay empty
// unless both were given.
struct CycleTrigger {
    CycleTriggerFcn fn;
    char eqm[8];
    char property[256];
    void* reference;
    CycleTrigger* next;
};

// Guarded by hCycleTriggerMutex.
CycleTrigger* gCycTrgLst = nullptr;
// Differs from the initial gCycleNumber of 0, so a first cycle number of 0 is still taken as new.
std::int32_t lastCycleNumber = -1;
bool stampPending = false;

bool cycleStarted = false;
int cycleStartResult = 0;
int stateErrors = 0;

double monotonicSeconds()
{
    const timespec now = vask::monotonicNow();
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Context, server and property of a key split at '/' and '\'; false for fewer than three.
bool splitKey(const char* key, char* context, char* server, char* property)
{
    // strtok_r writes into its input, hence the copy. Leading and doubled separators are skipped
    // and parts after the third ignored: "/HALL/CYCLER/CycleNumber" gives HALL, CYCLER and
    // CycleNumber. The outputs, which need 33, 33 and 65 bytes, are written only on success.
    char copy[keyLength + 1];
    std::snprintf(copy, sizeof copy, "%s", key != nullptr ? key : "");
    char* parts[3] = {};
    int count = 0;
    char* save = nullptr;
    for (char* part = strtok_r(copy, "/\\", &save); part != nullptr && count < 3;
         part = strtok_r(nullptr, "/\\", &save))
        parts[count++] = part;
    if (count < 3)
        return false;
    std::snprintf(context, 33, "%.32s", parts[0]);
    std::snprintf(server, 33, "%.32s", parts[1]);
    std::snprintf(property, 65, "%.64s", parts[2]);
    return true;
}

bool exportsServer(const char* context, const char* server)
{
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (strncasecmp(item->context, context, 32) == 0 && strncasecmp(item->exportName, server, 32) == 0)
            return true;
    return false;
}

// The caller holds hCycleTriggerMutex, so the functions run under it and hold up registration
// while they work.
void tellTriggerFunctions(int cycleNumber, int status)
{
    for (const CycleTrigger* t = gCycTrgLst; t != nullptr; t = t->next)
        if (t->fn != nullptr)
            t->fn(cycleNumber, status, t->reference);
}

} // namespace

int RegisterCycleTriggerFunction(CycleTriggerFcn fn, const char* eqm, const char* property, void* reference)
{
    if (WaitForMutex(hCycleTriggerMutex, -1) != 0)
        return cc_mutex_error;
    int cc = 0;
    // The pair of function and reference identifies an entry, so one function may be registered
    // several times with different references. The property plays no part in this.
    for (const CycleTrigger* t = gCycTrgLst; t != nullptr && cc == 0; t = t->next)
        if (t->fn == fn && t->reference == reference)
            cc = cc_already_assigned;
    auto* t = cc == 0 ? static_cast<CycleTrigger*>(std::calloc(1, sizeof(CycleTrigger))) : nullptr;
    if (cc == 0 && t == nullptr)
        cc = cc_out_of_local_memory;
    if (t != nullptr) {
        t->fn = fn;
        t->reference = reference;
        if (eqm != nullptr && property != nullptr) {
            std::snprintf(t->eqm, sizeof t->eqm, "%.6s", eqm);
            std::snprintf(t->property, sizeof t->property, "%s", property);
        }
        // New entries go to the front, so the function registered last is called first.
        t->next = gCycTrgLst;
        gCycTrgLst = t;
    }
    ReleaseSystemMutex(hCycleTriggerMutex);
    return cc;
}

int UnregisterCycleTriggerFunction(CycleTriggerFcn fn, void* reference)
{
    if (WaitForMutex(hCycleTriggerMutex, -1) != 0)
        return cc_mutex_error;
    int cc = cc_not_allocated;
    // Walks the pointers that lead to the entries, so the head is unlinked like any other entry.
    // One match is enough, as registration refuses duplicates.
    for (CycleTrigger** at = &gCycTrgLst; *at != nullptr; at = &(*at)->next) {
        if ((*at)->fn == fn && (*at)->reference == reference) {
            CycleTrigger* gone = *at;
            *at = gone->next;
            std::free(gone);
            cc = 0;
            break;
        }
    }
    ReleaseSystemMutex(hCycleTriggerMutex);
    return cc;
}

// Takes effect with the next cycle number; a stamp already waiting for its delay keeps the old
// offset.
void SetSystemStampOffset(int offset)
{
    gCycleOffset = offset;
}

int GetSystemStampOffset()
{
    return gCycleOffset;
}

void SetSystemStampDelay(int ms)
{
    // A delay of 0 makes cbCycleTrigger apply the stamp itself.
    gSystemDataStampDly = ms < 0 ? 0 : ms;
}

int GetSystemStampDelay()
{
    return gSystemDataStampDly;
}

// Takes hCycleTriggerMutex itself, which is why cbCycleTrigger lets go of it first. The stamp is
// set before the properties are scheduled. If the mutex fails, stampPending stays set and the
// delayed path can try again.
void applySystemDataStamp()
{
    if (WaitForMutex(hCycleTriggerMutex, -1) != 0)
        return;
    gSystemDataStamp = gSystemDataStampRb;
    stampPending = false;
    for (const CycleTrigger* t = gCycTrgLst; t != nullptr; t = t->next)
        if (t->eqm[0] != '\0' && t->property[0] != '\0')
            vask::serverEngineHooks.scheduleProperty(t->eqm, t->property);
    ReleaseSystemMutex(hCycleTriggerMutex);
}

void applyDelayedSystemDataStamp()
{
    if (gSystemDataStampDly <= 0 || !stampPending)
        return;
    // With a delay of 20 ms, a number received at 100.000 s is applied by a call at 100.021 s. A
    // further cycle number within the delay replaces the waiting stamp and starts the time anew.
    if ((monotonicSeconds() - gSystemDataStampTs) * 1000.0 > gSystemDataStampDly)
        applySystemDataStamp();
}

// Returns 0 when the key may be subscribed to. An error outside missingKeyCodes does not prevent
// that, so 0 is no proof that the server answered.
int assertTriggerKeyExists(const char* role, const char* key)
{
    char context[33], server[33], property[65];
    if (!splitKey(key, context, server, property))
        return cc_invalid_keyword;
    // Looked up before any call goes out, so that a process exporting this server does not query
    // itself.
    if (exportsServer(context, server)) {
        feclog("this server is the %s for context %.32s : do not listen !", role, context);
        return cc_serves_itself;
    }
    char device[80];
    std::snprintf(device, sizeof device, "/%.32s/%.32s", context, server);
    char asked[64] = {};
    char answer[64] = {};
    vask::copyToField(asked, sizeof asked, property);
    DTYPE in{1, fmt::name64, 0, 0, 0, 0, "", asked};
    DTYPE out{1, fmt::name64, 0, 0, 0, 0, "", answer};
    // Message logging is changed for the length of the query only, and the previous setting is put
    // back whatever the result.
    const int silenced = gNoMsgLog;
    gNoMsgLog = -1;
    const int cc = ExecLinkEx(device, "PROPERTIES", &out, &in, vask::access::read, keyCheckTimeoutMs);
    gNoMsgLog = silenced;
    for (const int missing : missingKeyCodes)
        if ((cc & 0xFFF) == missing)
            return cc_nonexistent_name;
    SrvTblEntry entry{};
    if (GetServerAddr(context, server, &entry, nullptr) == 0 && std::strncmp(entry.eqpModule, "KVREQM", 6) == 0)
        return cc_kavro_request_module;
    return 0;
}

int SystemStartCycleTrigger()
{
    if (gIgnoreCentralServices)
        return 0;
    // Only a successful start sets cycleStarted, so a failed one can be repeated.
    if (cycleStarted || isUsingCycleTrigger)
        return cycleStartResult;
    if (const char* key = std::getenv("VASK_CYCLE_KEY"))
        std::snprintf(gCyclerNumberKey, sizeof gCyclerNumberKey, "%.132s", key);
    else
        std::snprintf(gCyclerNumberKey, sizeof gCyclerNumberKey, "/%.32s/CYCLER/CycleNumber", gDeviceContext);
    int cc = assertTriggerKeyExists("machine cycler", gCyclerNumberKey);
    if (cc != 0) {
        // The key is split again only to name the context in the log; a key that cannot be split
        // falls back to the device context. Every refusal, also that of a process which is the
        // cycler itself, is returned as cc_nonexistent_name.
        char context[33] = "", server[33], property[65];
        if (!splitKey(gCyclerNumberKey, context, server, property))
            std::snprintf(context, sizeof context, "%.32s", gDeviceContext);
        feclog("no machine cycler exists for context %.32s", context);
        cc = cc_nonexistent_name;
    } else {
        DTYPE cycle{1, fmt::int32, 0, 0, 0, 0, "", &gCycleNumber};
        cc = subscribeSyncService(gCyclerNumberKey, &cycle, cbCycleTrigger, nullptr);
    }
    if (cc != 0) {
        if (WaitForMutex(hCycleTriggerMutex, -1) == 0) {
            // The functions learn of the failed start through the code, with 0 in place of a cycle
            // number.
            tellTriggerFunctions(0, cc);
            ReleaseSystemMutex(hCycleTriggerMutex);
        }
    } else if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) == 0) {
        // The callback reads the flag on the globals receive thread, under this mutex.
        cycleStarted = true;
        isUsingCycleTrigger = -1;
        ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    }
    cycleStartResult = cc;
    feclog("initialize machine cycle trigger : %.32s", cc2str(cc));
    return cc;
}

void cbCycleTrigger(int, int status)
{
    // Numbers that arrive before the start has set the flag are dropped without being noted. A
    // repeated number is ignored even when its status has changed.
    if (!isUsingCycleTrigger || gCycleNumber == lastCycleNumber)
        return;
    lastCycleNumber = gCycleNumber;
    if (WaitForMutex(hCycleTriggerMutex, -1) != 0) {
        status = cc_mutex_error;
    } else {
        tellTriggerFunctions(gCycleNumber, status);
        // With an offset of 100, cycle 5000 gives the stamp 5100. It is kept aside here, and
        // applySystemDataStamp makes it the current one.
        gSystemDataStampRb = gCycleOffset + gCycleNumber;
        gSystemDataStampTs = monotonicSeconds();
        stampPending = true;
        ReleaseSystemMutex(hCycleTriggerMutex);
        if (gSystemDataStampDly <= 0)
            applySystemDataStamp();
    }
    if (status != 0 && vaskDebug > 0)
        dbglog("machine cycle synchronization : %.32s", cc2str(status));
}

int SystemStartStateTrigger(const char* context, const char* keyword)
{
    char ctx[32 + 1];
    std::snprintf(ctx, sizeof ctx, "%.32s", context != nullptr && *context != '\0' ? context : gDeviceContext);
    // One record per context: a further call for the same context returns 0 without looking at the
    // keyword.
    for (const StateTrigger* t = staTrgLst; t != nullptr; t = t->next)
        if (strncasecmp(t->context, ctx, sizeof t->context) == 0)
            return 0;
    auto* record = static_cast<StateTrigger*>(std::calloc(1, sizeof(StateTrigger)));
    if (record == nullptr)
        return cc_out_of_local_memory;
    vask::copyToField(record->context, sizeof record->context, ctx);
    // The record stays allocated, since the subscription receives into its declaredState and the
    // callback gets it as reference.
    record->next = staTrgLst;
    staTrgLst = record;
    char key[keyLength + 1];
    // The keyword wins over the environment, and that over the default. The environment supplies a
    // whole key, while the record keeps ctx as its context.
    if (keyword != nullptr)
        std::snprintf(key, sizeof key, "/%.32s/%.32s/%.64s", ctx, "GLOBALS", keyword);
    else if (const char* fromEnvironment = std::getenv("VASK_STATE_KEY"))
        std::snprintf(key, sizeof key, "%.132s", fromEnvironment);
    else
        std::snprintf(key, sizeof key, "/%.32s/%.32s/DeclaredState", ctx, "GLOBALS");
    if (assertTriggerKeyExists("state server", key) != 0) {
        feclogEx(1, "no state server key %.132s exists for context %.32s", key, ctx);
        return cc_nonexistent_name;
    }
    DTYPE state{1, fmt::name64, 0, 0, 0, 0, "", record->declaredState};
    const int cc = subscribeSyncService(
        key, &state, reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(cbStateTrigger)), record);
    feclog("initialize state trigger %.132s: %.32s", key, cc2str(cc));
    return cc;
}

void cbStateTrigger(int, int status, void* reference)
{
    auto* record = static_cast<StateTrigger*>(reference);
    if (record == nullptr)
        return;
    if (status != 0) {
        if (vaskDebug > 0)
            dbglog("system state update : %.32s", cc2str(status & 0xFFF));
        // The first five failures in a row are passed over and the sixth makes the state
        // "unavailable". The count is shared by the records of all contexts, and a good update of
        // any of them resets it.
        if (++stateErrors <= failedStatesTolerated)
            return;
        std::memset(record->declaredState, 0, sizeof record->declaredState);
        std::memcpy(record->declaredState, "unavailable", 11);
    } else {
        stateErrors = 0;
    }
    // Case is ignored, so "Run" after "RUN" is no change. Further failures stop here too, as
    // "unavailable" is by then the last state. A new record's last state is empty, so its first
    // non-empty state counts as a change.
    if (strncasecmp(record->declaredState, record->lastState, sizeof record->lastState) == 0)
        return;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (strncasecmp(item->context, record->context, 32) == 0 && item->stateChangeFunction != nullptr)
            item->stateChangeFunction(vask::FieldText<64>(record->lastState).c_str(),
                                      vask::FieldText<64>(record->declaredState).c_str(), item->stateChangeReference);
    feclog("detected state change from %.64s to %.64s", vask::FieldText<64>(record->lastState).c_str(),
           vask::FieldText<64>(record->declaredState).c_str());
    // Updated last, because the calls and the log line above still need the old state.
    std::memcpy(record->lastState, record->declaredState, sizeof record->lastState);
}
