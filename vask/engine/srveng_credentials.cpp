// The server engine's write decision: module users, property list, device list, module
// networks, access lock, in this order; the first refusal answers 105.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "serverdb/srvdbase_access_internal.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

using namespace vask::acl;

// Reason for the calling thread's latest refusal; each check empties it first, so text left after
// a call belongs to that call.
thread_local char aclStsErr[192 + 1] = "";

namespace {

using namespace vask::codes;

// The client admitted last, with the module and property it was admitted to: a client
// admitted on one module or property is checked in full on another.
struct LastAllowedClient {
    ClnTblEntry client;
    const ExportListItem* module;
    char property[64];
};
// Read and written under listsMutex. A null module means nobody is remembered, since a check gets
// this far only with a non-null item.
LastAllowedClient gLastAllowedCln = {};

// The whole username field is compared, bytes behind the terminator included, and the socket must
// match too, so the same user on another socket is checked in full.
bool sameClient(const ClnTblEntry& a, const ClnTblEntry& b)
{
    return std::memcmp(a.username, b.username, sizeof a.username) == 0 && sckadrcmp(&a.address, &b.address) == 0 &&
           a.socket == b.socket;
}

// A list that exists but has no users, groups or networks counts as none.
bool hasOwnList(const PropertyListStruct* entry)
{
    const AccessList* list = entry != nullptr ? entry->accessList : nullptr;
    return list != nullptr && list->numUsers + list->numGroups + list->numNets > 0;
}

// Borrows the caller's pointers and the local module text, so it must not outlive the check that
// fills it.
struct Request {
    const ClnTblEntry* client;
    const char* module;
    const char* property;
    const char* device;
    int logFlag;
    char address[64];
};

// The refusal's log line: the user's, property's and device's forms name the user, the
// network and access-lock forms the address too.
int refuse(const Request& r, const char* why, bool withAddress)
{
    if (!r.logFlag)
        return cc_access_denied;
    if (withAddress)
        feclog("COMMAND (%.6s)/%.64s %.64s called by %.16s from addr %.64s: %s", r.module, r.device, r.property,
               r.client->username, r.address, why);
    else
        feclog("COMMAND (%.6s)/%.64s %.64s called by %.16s : %s", r.module, r.device, r.property, r.client->username,
               why);
    return cc_access_denied;
}

} // namespace

// Makes the next write go through the full checks, whoever sends it.
void forgetLastAllowedClient()
{
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    gLastAllowedCln = LastAllowedClient{};
}

// Answers 0 to admit and the access-denied code to refuse. The mutex is held from the first look
// at the remembered client until the return, so the decision and the update of that memory are one
// step.
int chkClnCredentials(const ClnTblEntry* client, ExportListItem* item, const PropertyListStruct* entry,
                      const char* property, const char* device, int logFlag)
{
    aclStsErr[0] = '\0';
    if (item == nullptr || client == nullptr)
        return 0;
    char module[6 + 1];
    std::snprintf(module, sizeof module, "%.6s", item->localName);
    Request r{client, module, property != nullptr ? property : "", device != nullptr ? device : "", logFlag, ""};
    inetStrAdr(&client->address, r.address, 0);
    const char* user = client->username;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    const std::uint32_t flags = flagsOf(item);
    // Repeat writes by the same client to the same property, case ignored, skip the four list
    // checks. The memory holds no device, so a module with device lists is checked each time, as
    // is a property with its own list. Names of 64 or more characters never match, because only 63
    // are kept.
    const bool remembered = gLastAllowedCln.module == item && sameClient(gLastAllowedCln.client, *client) &&
                            strncasecmp(gLastAllowedCln.property, r.property, sizeof gLastAllowedCln.property) == 0 &&
                            !hasOwnList(entry) && (flags & aclDeviceLists) == 0;
    if (!remembered) {
        // The user and network checks depend on their flags, while the property and device checks
        // are called whatever the flags say.
        if ((flags & aclUsers) && !isAllowedUser(module, user)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s refused access", user);
            return refuse(r, "user refused access", false);
        }
        if (!isAllowedPropertyAccess(module, r.property, client)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s property %.64s refused access", user,
                          r.property);
            return refuse(r, "property refused access", false);
        }
        if (!isAllowedDeviceAccess(module, r.device, client)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s device %.64s refused access", user,
                          r.device);
            return refuse(r, "device refused access", false);
        }
        if ((flags & aclNets) && !IsMemberOfIPNetsList(&item->numAccessNets, &item->accessNets, &client->address)) {
            std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: address %.64s refused access", r.address);
            return refuse(r, "network refused access", true);
        }
    }
    // The lock is checked on every write: a lock taken after the client was admitted holds.
    if (strcasecmp(r.property, "ACCESSLOCK") != 0 && !isMemberLockSet(item, client)) {
        // Writes to ACCESSLOCK itself do not get here, so a client the lock shuts out is not
        // refused by it when addressing that property.
        std::snprintf(aclStsErr, sizeof aclStsErr, "access denied: user %.16s address %.64s access lock refused access",
                      user, r.address);
        return refuse(r, "access lock refused access", true);
    }
    // Only an admitted write replaces the memory; a refusal returns earlier and leaves the
    // previous client remembered.
    gLastAllowedCln.client = *client;
    gLastAllowedCln.module = item;
    std::snprintf(gLastAllowedCln.property, sizeof gLastAllowedCln.property, "%.63s", r.property);
    // Admitted writes are logged only while the module's lock type is 0, whereas refusals depend
    // on logFlag alone.
    if (putCommandsInFeclog && logFlag && item->accessLock.type == 0)
        feclog("COMMAND (%.6s)/%.64s[%.64s] called by %.16s from %.64s", module, r.device, r.property, user, r.address);
    return 0;
}
