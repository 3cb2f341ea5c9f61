// The stock properties that read and change who may write to a module: its users and
// networks (or a property's or device's own), the server's denied users and administrators,
// the module's followers and its access lock.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "serverdb/srvdbase_devregistry.h"
#include "transport/iplib_nets_internal.h"
#include "serverdb/srvdbase_access_internal.h"
#include "srvquery_internal.h"
#include "srvquery_support.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_users.h"
#include "srveng_handlers.h"
#include "vask/srveng_legality.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

constexpr int userWidth = 16, netTextWidth = 64, maxListed = 256;

// The list a listing or count of users or networks reads: the module's, unless the request
// names a registered property (its own list) or a device with a list of its own.
struct SelectedList {
    const AccessList* list = nullptr;  // null: the module's, or the device's
    int device = -1;                   // a device of the module: its list, if it has one
    bool ok = true;
    // A positive code, meaningful only when ok is false.
    int code = 0;
};

// The selected device's list, read under the lock its readers hold (the lists' lock for the
// users, the networks' read lock for the networks): its removal frees it under both after it
// took it out of the slot. Null without one.
const AccessList* deviceListNow(const Contract* c, const SelectedList& selected)
{
    if (selected.device < 0)
        return nullptr;
    return vask::readDeviceSlot(c->eqmEntry, selected.device,
                                [](const EqmDeviceEntry& slot) -> const AccessList* { return slot.accessList; });
}

// The list a reader reads, under its lock: the property's, the device's, else the module's
// (null: the module's own fields).
const AccessList* listNow(const Contract* c, const SelectedList& selected)
{
    // pickList sets either a property's list or a device, never both, so this order hides neither.
    const AccessList* device = deviceListNow(c, selected);
    return device != nullptr ? device : selected.list;
}

// Reads the input as a property name first and a device name second, so a property wins when both
// exist. No input, or a name that is neither, leaves the module's list selected.
SelectedList pickList(const Contract* c, const void* dataIn)
{
    SelectedList selected;
    const ContractHeader& h = c->header;
    if (h.inputSize <= 0 || dataIn == nullptr || h.inputFormat == fmt::base(fmt::null))
        return selected;
    const int length = getStringFormatLength(h.inputFormat, h.inputSize, 64);
    // A negative length is an error code with its sign turned.
    if (length < 0) {
        selected.ok = false;
        selected.code = -length;
        return selected;
    }
    char name[64 + 1] = {};
    // At most 64 characters are copied into 65 zeroed bytes, so the name always has a terminator.
    std::memcpy(name, dataIn, static_cast<std::size_t>(std::min(length, 64)));
    trimInPlace(name);
    ExportListItem* item = c->eqmEntry;
    if (const PropertyListStruct* entry = GetPropertyListStruct(item->localName, name, nullptr)) {
        // A registered property without a list of its own reports an empty one; falling back to
        // the module's would show users the property does not have.
        selected.list = entry->accessList != nullptr ? entry->accessList : &emptyList();
        return selected;
    }
    const int device = GetDeviceNumberEx(item->localName, name, nullptr);
    // The slot's list is read when it is read (listNow).
    if (device >= 0 && device < item->numDevices && device < vask::deviceCapacityOf(item) &&
        vask::deviceTableOf(item) != nullptr)
        selected.device = device;
    return selected;
}

// The module's list or the one the request's input names: 0, 86 without a module, or the
// input's code.
int selectList(const Contract* c, const void* dataIn, SelectedList& selected)
{
    if (c->eqmEntry == nullptr)
        return cc_nonexistent_element;
    selected = pickList(c, dataIn);
    return selected.ok ? 0 : selected.code;
}

// Expects a NAME16 output, whose size counts names. Extra names are dropped without an error, and
// the number copied is reported as the answer's size.
int copyUserNames(Contract* c, void* dataOut, const char (*names)[16], int count)
{
    const int n = std::min(count, c->header.outputSize);
    auto* out = static_cast<char*>(dataOut);
    for (int i = 0; i < n; ++i)
        std::memcpy(out + i * userWidth, names[i], userWidth);
    assignStkMetaData(c, 0, 0, 0, n);
    return 0;
}

// Names from a "char", "NAME16" or "NAME32" input (and "NULL" when allowed), each cut to 16
// characters: 0, 73 or 2.
int inputUserNames(const ContractHeader& h, const void* dataIn, bool allowNull, std::vector<std::string>& names)
{
    switch (h.inputFormat) {
    case fmt::base(fmt::char_): {
        if (h.inputSize <= 0 || dataIn == nullptr)
            return cc_illegal_read_write;
        // For "char" the input size counts characters and the whole input is one name.
        names.push_back(trimmed(static_cast<const char*>(dataIn), std::min(h.inputSize, userWidth)));
        return 0;
    }
    case fmt::base(fmt::name16):
    case fmt::base(fmt::name32): {
        // The contract holds the format without its byte offset, which nameFormatWidth needs added
        // back.
        const int width = vask::query::nameFormatWidth(h.inputFormat + fmt::byte_offset);
        if (h.inputSize > 0 && dataIn == nullptr)
            return cc_illegal_read_write;
        for (int i = 0; i < h.inputSize; ++i)
            names.push_back(trimmed(static_cast<const char*>(dataIn) + i * width, userWidth));
        return 0;
    }
    case fmt::base(fmt::null):
        // Success with no names added, so a caller that allows it must cope with an empty list.
        return allowNull ? 0 : cc_illegal_format;
    default:
        return cc_illegal_format;
    }
}

// A user name goes into the module's users file as one field of one line: 0 or 141.
int refuseUnfitNames(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (!vask::query::fitsCsvField(name.c_str()))
            return cc_invalid_name;
    return 0;
}

std::vector<Name16> toSlots(const std::vector<std::string>& names)
{
    std::vector<Name16> slots(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        // A field of 16 characters, filled to its end without a terminator when the name is as long.
        std::memcpy(slots[i].name, names[i].data(), std::min(names[i].size(), sizeof slots[i].name));
    return slots;
}

// The networks of "ADDIPNET" and "DELIPNET" as 64-character texts: 0, 73 or 2.
int prepIPNetLst(const ContractHeader& h, const void* dataIn, std::vector<Name64>& nets)
{
    if (!(h.access & accessWrite))
        return cc_illegal_read_write;
    switch (h.inputFormat) {
    case fmt::base(fmt::char_): {
        if (h.inputSize <= 0 || dataIn == nullptr)
            return cc_illegal_read_write;
        Name64 net{};
        const auto* text = static_cast<const char*>(dataIn);
        const int length = std::min(h.inputSize, netTextWidth);
        // Ends at the first blank or line break. The zero test comes first because strchr would
        // also find the terminator of its own set.
        for (int i = 0; i < length && text[i] != '\0' && std::strchr("\r\n\t ", text[i]) == nullptr; ++i)
            net.name[i] = text[i];
        nets.push_back(net);
        return 0;
    }
    case fmt::base(fmt::name16):
    case fmt::base(fmt::name32):
    case fmt::base(fmt::name64): {
        const int width = vask::query::nameFormatWidth(h.inputFormat + fmt::byte_offset);
        if (h.inputSize > 0 && dataIn == nullptr)
            return cc_illegal_read_write;
        // Entries beyond the permitted number are ignored, not refused.
        const int n = std::min(h.inputSize, MaxNumAllowedIPNets);
        for (int i = 0; i < n; ++i) {
            Name64 net{};
            // Taken as a whole field: unlike the "char" input, it is not cut at a blank here.
            std::memcpy(net.name, static_cast<const char*>(dataIn) + i * width,
                        static_cast<std::size_t>(std::min(width, netTextWidth)));
            nets.push_back(net);
        }
        return 0;
    }
    case fmt::base(fmt::null):
        // No networks and no error; editNets then returns 0 without changing the list.
        return 0;
    default:
        return cc_illegal_format;
    }
}

// Shared by adding and removing networks: checks that the module keeps a network list, reads the
// input as texts, then edits the list under the module's local name.
int editNets(Contract* c, void* dataIn, bool add)
{
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    if (!(vask::acl::flagsOf(item) & aclNets))
        return cc_not_allowed;
    // A removal is marked before its input is read, an addition only once the input was accepted,
    // so a refused addition leaves the metadata untouched.
    if (!add)
        touchStkMetaData(c);
    std::vector<Name64> nets;
    if (const int cc = prepIPNetLst(c->header, dataIn, nets))
        return cc;
    if (add)
        touchStkMetaData(c);
    if (nets.empty())
        return 0;
    // The cast relies on Name64 being exactly 64 characters, so that the vector is one unbroken
    // array of such rows.
    const auto* texts = reinterpret_cast<const char(*)[64]>(nets.data());
    const int n = static_cast<int>(nets.size());
    const int cc = add ? AppendRegisteredNetsList(item->localName, texts, n)
                       : RemoveRegisteredNetsList(item->localName, texts, n);
    // Runs whatever code the edit gave, so that a client remembered as allowed is judged again by
    // the list as it now stands.
    forgetLastAllowedClient();
    return cc;
}

} // namespace

int getRegisteredUserList(Contract* c, void* dataIn, void* dataOut)
{
    SelectedList selected;
    if (const int cc = selectList(c, dataIn, selected))
        return cc;
    if (c->header.outputSize <= 0 || dataOut == nullptr)
        return cc_illegal_read_write;
    if (c->header.outputFormat != fmt::base(fmt::name16))
        return cc_illegal_format;
    touchStkMetaData(c);
    // Held from choosing the list until the names are copied, because a device's list can be freed
    // once the lock is released.
    std::lock_guard<std::recursive_mutex> lock(vask::acl::listsMutex());
    const AccessList* chosen = listNow(c, selected);
    // Null stands for the module's own list, which is part of its entry.
    const AccessList& list = chosen != nullptr ? *chosen : c->eqmEntry->accessList;
    return copyUserNames(c, dataOut, list.users, list.users != nullptr ? list.numUsers : 0);
}

int getNumRegisteredUsers(Contract* c, void* dataIn, void* dataOut)
{
    SelectedList selected;
    if (const int cc = selectList(c, dataIn, selected))
        return cc;
    touchStkMetaData(c);
    // Only the number leaves the locked block, so the answer is written without holding the lists'
    // lock.
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(vask::acl::listsMutex());
        const AccessList* chosen = listNow(c, selected);
        const AccessList& list = chosen != nullptr ? *chosen : c->eqmEntry->accessList;
        count = list.users != nullptr ? list.numUsers : 0;
    }
    return T_numQuery(&c->header, dataOut, count);
}

int getRegisteredIPNetList(Contract* c, void* dataIn, void* dataOut)
{
    SelectedList selected;
    if (const int cc = selectList(c, dataIn, selected))
        return cc;
    const ContractHeader& h = c->header;
    if (h.outputSize <= 0 || dataOut == nullptr)
        return cc_illegal_read_write;
    // A "char" output is one text as wide as the output is long; for the name formats the width is
    // that of a single name and the size counts names.
    const int width =
        h.outputFormat == fmt::base(fmt::char_) ? h.outputSize : vask::query::nameFormatWidth(h.outputFormat + fmt::byte_offset);
    if (width <= 0)
        return cc_illegal_format;
    touchStkMetaData(c);
    NetsListReadLock lock;
    const AccessList* chosen = listNow(c, selected);
    const IpNetEntry* nets = chosen != nullptr ? chosen->nets : c->eqmEntry->accessNets;
    // The count must come from the same source as the pointer; mixing the module's with a chosen
    // list's would read past the shorter one.
    const int count = nets == nullptr ? 0 : chosen != nullptr ? chosen->numNets : c->eqmEntry->numAccessNets;
    const int slots = h.outputFormat == fmt::base(fmt::char_) ? 1 : h.outputSize;
    const int n = std::min(count, slots);
    auto* out = static_cast<char*>(dataOut);
    // Clears every slot, used or not. NAME32 with size 5 and 3 networks clears 160 bytes, writes
    // three texts and reports 3.
    std::memset(out, 0, static_cast<std::size_t>(slots) * static_cast<std::size_t>(width));
    for (int i = 0; i < n; ++i) {
        char text[netTextWidth] = {};
        vask::nets::netText(nets[i], text, sizeof text);
        // A text as long as the slot or longer is cut to it and has no terminator.
        std::memcpy(out + i * width, text, std::min<std::size_t>(static_cast<std::size_t>(width), std::strlen(text)));
    }
    // A "char" answer is one text filling the whole output: its size stays the output's.
    if (h.outputFormat != fmt::base(fmt::char_))
        assignStkMetaData(c, 0, 0, 0, n);
    return 0;
}

int getNumRegisteredIPNets(Contract* c, void* dataIn, void* dataOut)
{
    SelectedList selected;
    if (const int cc = selectList(c, dataIn, selected))
        return cc;
    touchStkMetaData(c);
    int count = 0;
    {
        // The networks have a read lock of their own; the lists' lock used for the users does not
        // cover them.
        NetsListReadLock lock;
        const AccessList* chosen = listNow(c, selected);
        count = chosen != nullptr ? chosen->numNets : c->eqmEntry->numAccessNets;
    }
    return T_numQuery(&c->header, dataOut, count);
}

namespace {

// The first names of a server-wide list, read under its owner's lock.
int listServerNames(Contract* c, void* dataOut, const std::vector<Name16>& names)
{
    if (c->header.outputSize <= 0 || dataOut == nullptr)
        return cc_illegal_read_write;
    if (c->header.outputFormat != fmt::base(fmt::name16))
        return cc_illegal_format;
    touchStkMetaData(c);
    return copyUserNames(c, dataOut, reinterpret_cast<const char(*)[16]>(names.data()),
                         static_cast<int>(names.size()));
}

} // namespace

int getDeniedUserList(Contract* c, void*, void* dataOut)
{
    std::vector<Name16> names;
    {
        std::lock_guard<std::recursive_mutex> lock(vask::acl::listsMutex());
        // Copied out under the lock, at most 256 names, so the answer can be checked and written
        // after its release.
        for (int i = 0; gDeniedUsersList.users != nullptr && i < gDeniedUsersList.numUsers && i < maxListed; ++i) {
            Name16 slot{};
            std::memcpy(slot.name, gDeniedUsersList.users[i], sizeof slot.name);
            names.push_back(slot);
        }
    }
    return listServerNames(c, dataOut, names);
}

int getAdminsUserList(Contract* c, void*, void* dataOut)
{
    std::vector<Name16> names(maxListed);
    const int n = GetAdministrators(reinterpret_cast<char(*)[16]>(names.data()), maxListed);
    // A negative answer from GetAdministrators counts as no names.
    names.resize(static_cast<std::size_t>(std::max(0, n)));
    return listServerNames(c, dataOut, names);
}

// Adds users to the module's list. The flag, the write access and the command mode are tested
// before the input is looked at, and one unfit name refuses the whole request, so no part of it is
// applied.
int addRegisteredUser(Contract* c, void* dataIn, void*)
{
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    if (!(vask::acl::flagsOf(item) & aclUsers))
        return cc_not_allowed;
    if (!(c->header.access & accessWrite))
        return cc_illegal_read_write;
    if (!isCommand(c->header))
        return cc_illegal_mode;
    touchStkMetaData(c);
    std::vector<std::string> names;
    if (const int cc = inputUserNames(c->header, dataIn, true, names))
        return cc;
    if (const int cc = refuseUnfitNames(names))
        return cc;
    // A "NULL" input is accepted and changes nothing.
    if (names.empty())
        return 0;
    const auto slots = toSlots(names);
    const int cc = AppendRegisteredUsers(item->localName, reinterpret_cast<const char(*)[16]>(slots.data()),
                                         static_cast<int>(slots.size()));
    // Done after the edit and also when it failed, so the next access is judged by the current
    // list.
    forgetLastAllowedClient();
    return cc;
}

int rmvRegisteredUser(Contract* c, void* dataIn, void*)
{
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    touchStkMetaData(c);
    if (!(c->header.access & accessWrite))
        return cc_illegal_read_write;
    if (!isCommand(c->header))
        return cc_illegal_mode;
    std::vector<std::string> names;
    // Unlike on adding, a "NULL" input is refused as an illegal format.
    if (const int cc = inputUserNames(c->header, dataIn, false, names))
        return cc;
    if (const int cc = refuseUnfitNames(names))
        return cc;
    const auto slots = toSlots(names);
    const int cc = RemoveRegisteredUser(item->localName, reinterpret_cast<const char(*)[16]>(slots.data()),
                                        static_cast<int>(slots.size()));
    forgetLastAllowedClient();
    return cc;
}

int addRegisteredIPNet(Contract* c, void* dataIn, void*)
{
    return editNets(c, dataIn, true);
}

int rmvRegisteredIPNet(Contract* c, void* dataIn, void*)
{
    return editNets(c, dataIn, false);
}

int getRegisteredIPXNetList(Contract*, void*, void*)
{
    return cc_ipx_not_supported;
}

int getNumRegisteredIPXNets(Contract*, void*, void*)
{
    return cc_ipx_not_supported;
}

// Changes the followers, lists them, or does both in one request. The change comes first, so the
// list returned already shows it.
int followersQuery(Contract* c, void* dataIn, void* dataOut)
{
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    const ContractHeader& h = c->header;
    if (h.access & accessWrite) {
        if (!isCommand(h))
            return cc_illegal_mode;
        int width = 0;
        switch (h.inputFormat) {
        case fmt::base(fmt::name16):
        case fmt::base(fmt::name32):
        case fmt::base(fmt::name64): width = vask::query::nameFormatWidth(h.inputFormat + fmt::byte_offset); break;
        // One text of up to 64 characters; for "char" the input size is its length.
        case fmt::base(fmt::char_): width = std::min(h.inputSize, 64); break;
        default: return cc_illegal_format;
        }
        if (width <= 0 || h.inputSize <= 0 || dataIn == nullptr)
            return cc_illegal_read_write;
        // Only the first name of the input is used, however many the request holds.
        const std::string name = trimmed(static_cast<const char*>(dataIn), width);
        // A leading '-' asks for removal: "-ABC" removes ABC, and "ABC" adds it.
        const int cc = !name.empty() && name[0] == '-' ? rmvFollower(item->localName, name.c_str() + 1)
                                                       : addFollower(item->localName, name.c_str(), 64);
        if (cc != 0)
            return cc;
    }
    if (h.outputSize == 0 || dataOut == nullptr)
        return 0;
    // Tested after the change, so a request with an unsuitable output reports an error although
    // its follower was already added or removed.
    if (h.outputFormat != fmt::base(fmt::name64))
        return cc_illegal_format;
    touchStkMetaData(c);
    std::vector<Name64> names(static_cast<std::size_t>(std::max(0, h.outputSize)));
    const int n = GetFollowers(item->localName, reinterpret_cast<char(*)[64]>(names.data()), h.outputSize);
    // Only the names found are copied; a negative count is treated as none.
    std::memcpy(dataOut, names.data(), static_cast<std::size_t>(std::max(0, n)) * 64);
    assignStkMetaData(c, 0, 0, 0, std::max(0, n));
    return 0;
}

namespace {

// Writes up to three texts, as many as the output has room for: the holder's name, the holder's
// address and the time left. Returns -1, with nothing written, when the output cannot take them.
int readLock(const Contract* c, const EqmAccessLock& held, std::uint32_t now, void* dataOut)
{
    const ContractHeader& h = c->header;
    const int width = h.outputFormat == fmt::base(fmt::name32) || h.outputFormat == fmt::base(fmt::name48) ||
                              h.outputFormat == fmt::base(fmt::name64)
                          ? vask::query::nameFormatWidth(h.outputFormat + fmt::byte_offset)
                          : 0;
    if (width == 0 || h.outputSize < 1 || h.outputSize > 3 || dataOut == nullptr)
        return -1;
    auto* out = static_cast<char*>(dataOut);
    std::memset(out, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(h.outputSize));
    // The stored name may use all 16 characters without a terminator; the cleared slot, at least
    // 32 wide, supplies one.
    std::memcpy(out, held.holder.username, std::min<std::size_t>(16, strnlen(held.holder.username, 16)));
    // Without a lock in force the address slot stays empty.
    if (h.outputSize >= 2 && held.type != 0) {
        char address[96] = {};
        inetStrAdr(&held.holder.address, address, -1);
        std::memcpy(out + width, address, std::min<std::size_t>(static_cast<std::size_t>(width), std::strlen(address)));
    }
    if (h.outputSize == 3) {
        // Set at 1000 for 30 seconds, the lock has 20 left at 1010. At 1040 the result is -10,
        // which is shown as 0.
        long left = held.type != 0 ? static_cast<long>(held.duration) + held.start - now : 0;
        if (left < 0)
            left = 0;
        std::snprintf(out + 2 * width, static_cast<std::size_t>(width), "%ld sec remaining", left);
    }
    return 0;
}

} // namespace

// A write sets the lock from two integers, type and duration; any output is then filled from the
// lock in force. A request may do both, and once the lock is set an unsuitable output is no longer
// an error.
int lockAccess(Contract* c, void* dataIn, void* dataOut)
{
    touchStkMetaData(c);
    ExportListItem* item = c->eqmEntry;
    if (item == nullptr)
        return cc_nonexistent_element;
    const ContractHeader& h = c->header;
    // Read once, so that setting the lock and reporting the time left use the same moment.
    const std::uint32_t now = static_cast<std::uint32_t>(vask::wallNow().tv_sec);
    bool wrote = false;
    if (h.access & accessWrite) {
        if (h.inputSize != 2 || dataIn == nullptr)
            return cc_dimension_error;
        std::int32_t values[2] = {};
        if (const int cc = readTwoIntegers(h, dataIn, values))
            return cc;
        // Only the low byte counts: 0x102 is type 2. Types 0 to 3 are accepted.
        const int type = values[0] & 0xff;
        if (type > 3)
            return cc_out_of_range;
        // Out-of-range durations are adjusted, not refused: 300 becomes 60 and -5 becomes 0.
        const int duration = std::clamp(values[1], 0, 60);
        const ClnTblEntry* caller = callerOf(c);
        if (caller == nullptr)
            return cc_argument_list_error;
        // Covers both the test of the present lock and its replacement, so no other request can
        // take the lock in between.
        std::lock_guard<std::recursive_mutex> lock(vask::acl::listsMutex());
        // While a type 2 lock is in force, a caller that isMemberLockSet does not accept can
        // neither replace nor clear it.
        if (!isMemberLockSet(item, caller) && (item->accessLock.type & 0xff) == 2)
            return cc_access_denied;
        // Logged only when the type changes, so renewing a lock of the same type adds no line.
        if (!putCommandsInFeclog && type != item->accessLock.type)
            feclog("ACCESSLOCK %d (%d seconds) called from %.16s", type, duration, caller->username);
        if (const int cc = setAccessLock(item, caller, type, duration, now))
            return cc;
        // Reached only when the lock was really set; types 0 and 3 do not touch exclusive reading.
        if (type == 1 || type == 2)
            lockToExclusiveRead(caller);
        wrote = true;
    }
    if (h.outputFormat == fmt::base(fmt::null) || h.outputSize == 0)
        return wrote ? 0 : cc_illegal_read_write;
    EqmAccessLock held;
    {
        std::lock_guard<std::recursive_mutex> lock(vask::acl::listsMutex());
        // A copy is taken under the lock, so the texts are made from one consistent state without
        // holding it.
        held = item->accessLock;
    }
    const bool nameOutput = h.outputFormat == fmt::base(fmt::name32) || h.outputFormat == fmt::base(fmt::name48) ||
                            h.outputFormat == fmt::base(fmt::name64);
    // A pure read with another format is an error; after a successful write the request still
    // counts as done.
    if (!nameOutput)
        return wrote ? 0 : cc_illegal_format;
    if (readLock(c, held, now, dataOut) == 0)
        return 0;
    return wrote ? 0 : cc_illegal_read_write;
}
