// What the name servers know: contexts, servers and FECs, the members of a group and the
// caller's own identity.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/dblib_lock.h"
#include "toolkit_query.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_settings.h"
#include "vask/texeclink.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

using namespace vask::codes;
// Counts the tries per name width, not per call of GetMyServerAddress: a switch to the narrower
// format starts the count again. With a refusal on the fifth wide try, ten calls are made in all.
constexpr int whoAmIAttempts = 5;
// The answer's slots are addressed by position once each is 32 bytes wide: the first, third,
// fourth and fifth are handed out, the second is not.
constexpr int whoAmIEntries = 5;
constexpr int whoAmITimeoutMs = 200;
constexpr int readForcedPlain = 257;

// The format to retry with when the server refuses the one asked for. name16 maps to itself, which
// leaves nothing narrower to try, and 0 marks a format that is no name list, which GetTagList
// refuses.
int fallbackOf(int format)
{
    switch (format) {
    case fmt::name16:
    case fmt::name32:
        return fmt::name16;
    case fmt::name64:
        return fmt::name32;
    default:
        return 0;
    }
}

// The list of names of format into names: 0 with format the answer's, or a code.
int nameServerList(const char* context, const char* list, int format, char* names, int* count, int* formatOut)
{
    *formatOut = format;
    const int cc = GetTagList(context, list, formatOut, names, count);
    // The server may have answered with 16-byte names although the caller's array is laid out in
    // 32-byte steps, so the names are spread out in place. The count is already the delivered one
    // here.
    if (cc == 0 && format == fmt::name32 && *formatOut == fmt::name16)
        augmentNameSize(fmt::name16, names, *count, 1);
    return cc;
}

int list16(const char* context, const char* list, char* names, int* count)
{
    int format = fmt::name16;
    return nameServerList(context, list, fmt::name16, names, count, &format);
}

// The caller's array needs 32 bytes for each of the *count names even if the server answers in the
// narrower format, because the widening happens inside that array.
int list32(const char* context, const char* list, char* names, int* count)
{
    int format = fmt::name32;
    return nameServerList(context, list, fmt::name32, names, count, &format);
}

} // namespace

namespace vask::query {

// The count leaves out the terminating NUL, so "ABC" goes out as three characters and an empty
// text as none. A null text is not allowed, since its length is taken.
DTYPE textInput(const char* text)
{
    return object(static_cast<std::uint32_t>(std::strlen(text)), fmt::char_, const_cast<char*>(text));
}

// Repeats the call in the fallback format after a format refusal and leaves the format finally
// used in *format. The buffer must be sized for the wider format asked for first.
int queryNames(const char* device, const char* property, int* format, int fallback, void* names,
               std::uint32_t count, DTYPE* input, short access, std::uint32_t* received)
{
    for (;;) {
        DTYPE out = object(count, *format, names);
        const int cc = ExecLinkEx(device, property, &out, input, access, timeoutMs);
        // After the switch *format equals fallback, so a second refusal is returned and the loop
        // makes at most two calls.
        if (cc == cc_illegal_format && *format != fallback) {
            *format = fallback;
            continue;
        }
        // Set on failure too, so the caller has to look at the code before relying on this number.
        if (received != nullptr)
            *received = out.elemCount;
        return cc;
    }
}

} // namespace vask::query

// Asks for the number of names first, then for that many names. A null names array gives just the
// number, capped at the *count passed in. *count changes only on success, while *format may
// already hold the fallback when an error is returned.
int GetTagList(const char* context, const char* list, int* format, char* names, int* count)
{
    if (format == nullptr || list == nullptr)
        return cc_argument_list_error;
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    const int fallback = fallbackOf(*format);
    if (fallback == 0)
        return cc_illegal_format;
    char device[6 + 1 + 32 + 1] = "ENSEQM";
    const char* text = nullptr;
    if (context != nullptr && context[0] != '\0') {
        const char* slash = std::strchr(context, '/');
        const std::size_t head = slash != nullptr ? static_cast<std::size_t>(slash - context) : std::strlen(context);
        // "CTX/ABC" gives the device "ENSEQM/CTX" and the input text "ABC". With "/ABC" the head
        // is empty, so the plain device stays and only the text is used.
        if (head > 0)
            std::snprintf(device, sizeof device, "ENSEQM/%.*s", static_cast<int>(head < 32 ? head : 32), context);
        if (slash != nullptr)
            text = slash + 1;
    }
    DTYPE input = textInput(text != nullptr ? text : "");
    // No slash means no input at all, whereas a trailing slash, as in "CTX/", sends an input of
    // zero characters.
    DTYPE* in = text != nullptr ? &input : nullptr;

    char countProperty[1 + 64 + 1];
    // The number of entries is a property of its own, named after the list: "SERVERS" is counted
    // by "NSERVERS".
    std::snprintf(countProperty, sizeof countProperty, "N%.64s", list);
    std::int16_t answer = 0;
    DTYPE countOut = object(1, fmt::int16, &answer);
    if (const int cc = ExecLinkEx(device, countProperty, &countOut, in, readForced, timeoutMs); cc != 0)
        return cc;
    // With 40 names on the server and room for 25, n is 25. A negative answer becomes 0, which
    // skips the second call and reports an empty list as success.
    int n = answer < *count ? answer : *count;
    if (n < 0)
        n = 0;
    if (names != nullptr && n > 0) {
        const int cc = queryNames(device, list, format, fallback, names, static_cast<std::uint32_t>(n), in,
                                  readForced, nullptr);
        if (cc != 0)
            return cc;
    }
    *count = n;
    return 0;
}

int GetDeviceContexts(char* names16, int* count)
{
    return list16(nullptr, "CONTEXTS", names16, count);
}

int GetSystemContexts(char* names32, int* count)
{
    return list32(nullptr, "CONTEXTS", names32, count);
}

int GetDeviceServers(char* names16, int* count)
{
    return list16(nullptr, "SERVERS", names16, count);
}

int GetDeviceServersEx(const char* context, char* names16, int* count)
{
    return list16(context, "SERVERS", names16, count);
}

int GetSystemServers(const char* context, char* names32, int* count)
{
    return list32(context, "SERVERS", names32, count);
}

int GetServers(char* names16, int* count)
{
    return list16(nullptr, "FECS", names16, count);
}

int GetServersEx(const char* context, char* names16, int* count)
{
    return list16(context, "FECS", names16, count);
}

// Sends the same query as GetServersEx, so the names are 16 bytes wide here as well.
int GetSystemFecs(const char* context, char* names16, int* count)
{
    return list16(context, "FECS", names16, count);
}

// Unlike the lists above, this takes one call, with no count query before it and no retry in a
// narrower format.
int GetSystemGroupMembers(const char* context, const char* groupName, char* names32, int* count)
{
    if (context == nullptr || groupName == nullptr || names32 == nullptr || count == nullptr)
        return cc_argument_list_error;
    if (*count < 1)
        return cc_buffer_too_small;
    char device[11 + 32 + 1];
    std::snprintf(device, sizeof device, "/SITE/GENS/%.32s", groupName);
    DTYPE out = object(static_cast<std::uint32_t>(*count), fmt::name32, names32);
    DTYPE in = textInput(context);
    const int cc = ExecLinkEx(device, "MEMBERS", &out, &in, readCounted, timeoutMs);
    // *count is lowered before the code is returned, so it can change even when the call fails.
    const int delivered = static_cast<int>(out.elemCount);
    *count = delivered < *count ? delivered : *count;
    return cc;
}

int GetMyServerAddress(const char* name, char* first32, char* second32, char* third16, int* number)
{
    // The name server's slot of the address table comes with the client.
    if (const int cc = initClient(); cc != 0)
        return cc;
    // The name server as the tables hold it, copied before the query's lock is taken (the
    // tables' lock comes first).
    if (FecTbl == nullptr)
        return 152;  // as the call would answer
    UdpCallPeer peer;
    if (const int cc = copyUdpCallPeer(getFecIndex("ENS"), &peer); cc != 0)
        return cc;
    // Kept apart because the calls below get peer by address, and enterUdpCallLevel is handed both
    // the peer and this earlier level.
    const int levelCopied = peer.protocolLevel;
    char entries[whoAmIEntries * 32] = {};
    int width = 32;
    int format = fmt::name32;
    char nameSlot[32] = {};
    const bool named = name != nullptr && name[0] != '\0';
    // Any code other than 0 would do: the loop runs only while cc is not 0, so this start value
    // lets the first attempt happen.
    int cc = cc_link_timeout;
    {
        vask::ScopedSystemMutex lock(hEnsMutex, gSystemTick);
        if (!lock.held())
            return cc_semaphore_blocked;
        for (int attempt = 0; attempt < whoAmIAttempts && cc != 0; ++attempt) {
            // Cleared on each pass because the width can drop from 32 to 16, and the tail of a
            // longer name would otherwise stay in the slot.
            std::memset(nameSlot, 0, sizeof nameSlot);
            if (named)
                std::memcpy(nameSlot, name, strnlen(name, static_cast<std::size_t>(width)));
            DTYPE out = object(whoAmIEntries, format, entries);
            DTYPE in = object(1, format, nameSlot);
            cc = tExecLinkTo(&peer, "ENSEQM", "#0", "WHOAMI", &out, named ? &in : nullptr, readForcedPlain,
                             whoAmITimeoutMs);
            if (cc == cc_illegal_format && format == fmt::name32) {
                format = fmt::name16;
                width = 16;
                attempt = -1;  // five fresh attempts in the narrower format
            }
        }
    }
    // Runs after the mutex is released and before cc is checked, so failed attempts pass through
    // it too.
    enterUdpCallLevel(peer, levelCopied);
    if (cc != 0)
        return cc;
    // Moves the slots from offsets 0, 16, 32, 48 and 64 to 0, 32, 64, 96 and 128, so the copies
    // below can use one set of offsets.
    if (format == fmt::name16)
        augmentNameSize(fmt::name16, entries, whoAmIEntries, 1);
    // Copies the whole slot and adds no terminator, so a name that fills all 32 bytes arrives
    // without a NUL.
    if (first32 != nullptr)
        std::memcpy(first32, entries, 32);
    if (second32 != nullptr)
        std::memcpy(second32, entries + 3 * 32, 32);
    if (third16 != nullptr)
        std::memcpy(third16, entries + 2 * 32, 16);
    if (number != nullptr) {
        // One byte longer than the slot, so atoi meets a NUL even when all 32 bytes are used.
        char text[32 + 1] = {};
        std::memcpy(text, entries + 4 * 32, 32);
        *number = std::atoi(text);
    }
    return 0;
}
