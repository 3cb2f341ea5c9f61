// interim: the least form of these toolkit calls; the client toolkit replaces this file with
// its complete versions (local export lists, device groups, device masks).
#include "vask/toolkit_client.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "codes.h"
#include "vask/client_sync.h"

namespace {

constexpr int fmtName32 = 525, fmtName64 = 548;
constexpr int readAccess = 1;
constexpr short groupTimeoutMs = 500, listTimeoutMs = 800;

} // namespace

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
    const int cc = ExecLinkEx(device, "MEMBERS", &out, &in, readAccess, groupTimeoutMs);
    if (cc != 0)
        return cc;
    const int n = static_cast<int>(out.elemCount) < *count ? static_cast<int>(out.elemCount) : *count;
    std::memcpy(names, rows.data(), static_cast<std::size_t>(n) * 32);
    *count = n;
    return 0;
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
    const int cc = ExecLinkEx(device, "DEVICES", &out, nullptr, readAccess, listTimeoutMs);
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
