/*
 * Puts the library's access decisions in front of a TestFec's answer table. While the object
 * lives, the installed check passes a sub-request to decide, which returns 0 to let the table
 * answer or a code that refuses it. Granted and refused requests alike end up in one list, which
 * decisions copies out; the mutex guards only that list.
 */
#include "test_fec_access.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"

namespace testfec {

namespace {

constexpr int access_denied = 105;
constexpr int writeAccess = 2;

// The caller's record as the server engine fills it: header user name, peer address.
ClnTblEntry clientRecord(const wirepeer::Request& header, const sockaddr_storage& peer)
{
    ClnTblEntry client{};
    std::memcpy(client.username, header.userName.data(), std::min(header.userName.size(), sizeof client.username));
    std::memcpy(&client.address, &peer, sizeof client.address);
    return client;
}

// Reads a signed little-endian value: bytes FE FF give 0xFFFE, that is -2. The caller must make
// sure that at + 1 still lies inside data.
int int16At(const std::vector<unsigned char>& data, std::size_t at)
{
    return static_cast<std::int16_t>(data[at] | (data[at + 1] << 8));
}

} // namespace

FecAccessControl::FecAccessControl(TestFec& fec) : fec_(fec)
{
    fec_.setRequestCheck([this](const wirepeer::Request& header, const sockaddr_storage& peer,
                                const wirepeer::RequestPart& part,
                                std::string& status) { return decide(header, peer, part, status); });
}

FecAccessControl::~FecAccessControl()
{
    // The installed lambda holds this object's pointer, so it has to go before the object does;
    // the TestFec must still be alive here.
    fec_.setRequestCheck(nullptr);
}

std::vector<AccessDecision> FecAccessControl::decisions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return decisions_;
}

int FecAccessControl::decide(const wirepeer::Request& header, const sockaddr_storage& peer,
                             const wirepeer::RequestPart& part, std::string& status)
{
    ClnTblEntry client = clientRecord(header, peer);
    AccessDecision decision;
    decision.user = header.userName;
    char address[64] = "";
    inetStrAdr(&client.address, address, 0);
    decision.address = address;
    decision.property = part.sub.property;
    decision.write = (part.sub.access & writeAccess) != 0;
    int code = 0;
    // This comes before the write test, so a denied user's reads fail too; reads by other users
    // keep code 0.
    if (hasDeniedEntries() && isDeniedUser(client.username)) {
        code = access_denied;
        status = "access denied";
    } else if (decision.write) {
        ExportListItem* item = getExportListItem(part.sub.eqm.c_str());
        const PropertyListStruct* entry =
            item != nullptr ? firstPropertyEntry(item, part.sub.property.c_str(), false) : nullptr;
        code = chkClnCredentials(&client, item, entry, part.sub.property.c_str(), part.sub.device.c_str(), 1);
        status = aclStsErr;
        // The two lock values take bytes 0 to 3, so a shorter payload never reaches int16At and
        // keeps the write decision made above.
        const bool lockWrite = strcasecmp(part.sub.property.c_str(), "ACCESSLOCK") == 0 && part.data.size() >= 4;
        if (code == 0 && lockWrite) {
            // Only a write that was already granted may touch the lock; the lock's own code then
            // replaces the 0.
            code = setAccessLock(item, &client, int16At(part.data, 0), int16At(part.data, 2),
                                 static_cast<std::uint32_t>(std::time(nullptr)));
            status = code == access_denied ? "access denied" : "";
        }
    }
    decision.code = code;
    decision.status = status;
    std::lock_guard<std::mutex> lock(mutex_);
    decisions_.push_back(decision);
    return code;
}

} // namespace testfec
