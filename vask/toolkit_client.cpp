// interim: the least form of these toolkit calls; the client toolkit replaces this file with
// its complete versions (local export lists, device groups, device masks).
#include "vask/toolkit_client.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codes.h"
#include "dblib_lock.h"
#include "fixed_text.h"
#include "vask/client_relink.h"
#include "vask/client_sync.h"
#include "vask/swaplib.h"
#include "vask/syslib_dump.h"

namespace {

constexpr int fmtName32 = 525, fmtName64 = 548;
// Read, other callbacks held back, the output's count becomes the number delivered; the device
// list also asks for the extended result (its "count differs" bit is no failure).
constexpr int listAccess = 1 | accessSuspendCallbacks | accessReceivedCount;
constexpr int deviceListAccess = listAccess | accessExtendedResult;
constexpr int countDiffers = 0x2000;
constexpr short groupTimeoutMs = 500, listTimeoutMs = 800, countTimeoutMs = 500;
constexpr int countAccess = 1 | accessSuspendCallbacks;
constexpr int cc_illegal_property = 36;
constexpr int fmtInt16 = 513;

// interim: the stock property table decides; the device count is the one the links ask for.
bool isStockCountProperty(const char* property)
{
    return std::strcmp(property, "NDEVICES") == 0;
}

} // namespace

// interim: fixed-size fields only; the toolkit's own also hands over STRING fields and checks
// the record counts of fixed-size structures.
void mapAndCallbackStructField(ConTblEntry* e)
{
    const RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    if (r == nullptr || e->dataOut == nullptr)
        return;
    char key[66 + 1];
    std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
    const StructRegistryEntry* s = findstructEx(vask::FieldText<16>(e->strTagOut).c_str(), key);
    if (s == nullptr || s->recordSize <= 0)
        return;
    const StructFieldEntry* field = s->fields;
    while (field != nullptr && strncasecmp(field->name, r->field, sizeof field->name) != 0)
        field = field->next;
    if (field != nullptr && r->callerBuffer != nullptr) {
        // An array field is taken from the first record, a scalar one from each record.
        const bool array = field->count > 1;
        const int available = array ? field->count : static_cast<int>(e->receivedSize);
        const int n = std::min(available, r->oldSize);
        const std::size_t stride = array ? static_cast<std::size_t>(GetFormatSize(field->format))
                                         : static_cast<std::size_t>(s->recordSize);
        const auto* from = static_cast<const char*>(e->dataOut) + field->nativeOffset;
        auto* to = static_cast<char*>(r->callerBuffer);
        const std::size_t toSize = static_cast<std::size_t>(GetFormatSize(r->oldFormat));
        vask::ScopedSystemMutex lock(hLinkDataMutex);
        for (int k = 0; lock.held() && k < n; ++k) {
            DTYPE element{1, static_cast<std::int16_t>(r->oldFormat), 0, 0, 0, 0, "", to + k * toSize};
            PutValuesFromAny(&element, from, field->format, 0, static_cast<int>(stride), available, k);
        }
    }
    runRelinkCallback(e);
}

// interim: without the toolkit's bitfield registry the field cannot be cut out; the caller
// still learns the link's status.
void mapAndCallbackBitfield(ConTblEntry* e)
{
    runRelinkCallback(e);
}

int GetSystemGroupMembers(const char* context, const char* groupName, char* names, int* count)
{
    if (context == nullptr || groupName == nullptr || names == nullptr || count == nullptr)
        return vask::cc::argument_list_error;
    if (*count < 1)
        return vask::cc::buffer_too_small;
    char device[64];
    std::snprintf(device, sizeof device, "/SITE/GENS/%.32s", groupName);
    std::vector<char> rows(static_cast<std::size_t>(*count) * 32);
    char contextText[32 + 1];
    std::snprintf(contextText, sizeof contextText, "%.32s", context);
    DTYPE out{static_cast<std::uint32_t>(*count), fmtName32, 0, 0, 0, 0, "", rows.data()};
    DTYPE in{static_cast<std::uint32_t>(std::strlen(contextText)), vask::fmt::char_, 0, 0, 0, 0, "", contextText};
    const int cc = ExecLinkEx(device, "MEMBERS", &out, &in, listAccess, groupTimeoutMs);
    const int n = cc != 0 ? 0 : static_cast<int>(out.elemCount) < *count ? static_cast<int>(out.elemCount) : *count;
    std::memcpy(names, rows.data(), static_cast<std::size_t>(n) * 32);
    *count = n;
    return cc;
}

int GetSystemDevices(const char* serverName, const char*, char* names, int* count)
{
    if (serverName == nullptr || names == nullptr || count == nullptr)
        return vask::cc::argument_list_error;
    if (*count < 1)
        return vask::cc::buffer_too_small;
    char device[132];
    std::snprintf(device, sizeof device, "%.67s/*", serverName);
    std::vector<char> rows(static_cast<std::size_t>(*count) * 64);
    DTYPE out{static_cast<std::uint32_t>(*count), fmtName64, 0, 0, 0, 0, "", rows.data()};
    const int cc = ExecLinkEx(device, "DEVICES", &out, nullptr, deviceListAccess, listTimeoutMs) & ~countDiffers;
    if (cc != 0)
        return cc;
    const int n = static_cast<int>(out.elemCount) < *count ? static_cast<int>(out.elemCount) : *count;
    std::memcpy(names, rows.data(), static_cast<std::size_t>(n) * 64);
    *count = n;
    return 0;
}

int GetWildcardDevices(const char* serverName, int, char* names, int* count)
{
    return GetSystemDevices(serverName, nullptr, names, count);
}

int GetNumberOf(const char* name, const char* what)
{
    if (name == nullptr || what == nullptr)
        return -vask::cc::argument_list_error;
    char property[1 + 64 + 1];
    std::snprintf(property, sizeof property, what[0] == 'N' || what[0] == 'n' ? "%.64s" : "N%.64s", what);
    if (!isStockCountProperty(property))
        return -cc_illegal_property;
    std::int16_t count = 0;
    DTYPE out{1, fmtInt16, 0, 0, 0, 0, "", &count};
    const int cc = ExecLinkEx(name, property, &out, nullptr, countAccess, countTimeoutMs);
    return cc != 0 ? -cc : count;
}
