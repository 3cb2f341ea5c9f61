/*
 * Finds out who sent a contract, reads small text and integer inputs, and decides whether the
 * caller may administer the server. A change to the whole server passes the server-wide conditions
 * first, then the check of the user, whose name is taken from the contract's first client. The
 * integer readers check the format, then the size and pointer, and only then fetch values, so a
 * refused input leaves the caller's variables unchanged. Checks and readers return 0 to go on or
 * the code that ends the call.
 */
#include "srvquery_support.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_users.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace vask::srvquery {

const ClnTblEntry* callerOf(const Contract* c)
{
    return c != nullptr && c->clients != nullptr ? c->clients->client : nullptr;
}

std::string callerName(const Contract* c)
{
    const ClnTblEntry* caller = callerOf(c);
    // The length is bounded by the field, so a user name that fills it completely is read
    // correctly without a terminator.
    return caller != nullptr ? std::string(caller->username, strnlen(caller->username, sizeof caller->username))
                             : std::string();
}

// The width cuts before blanks are removed: "  ab c " with width 5 gives "ab". Null text or a
// width below 1 gives an empty string.
std::string trimmed(const char* text, int width)
{
    if (text == nullptr || width <= 0)
        return {};
    std::string s(text, strnlen(text, static_cast<std::size_t>(width)));
    // isspace is undefined for negative values, which a plain char can hold for bytes above 127.
    const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    while (!s.empty() && blank(s.back()))
        s.pop_back();
    std::size_t first = 0;
    while (first < s.size() && blank(s[first]))
        ++first;
    return s.substr(first);
}

// The result is never longer than the text, so it fits back with its terminator. The text must not
// be null.
void trimInPlace(char* text)
{
    const std::string s = trimmed(text, static_cast<int>(std::strlen(text)));
    std::memcpy(text, s.c_str(), s.size() + 1);
}

const AccessList& emptyList()
{
    static const AccessList none{};
    return none;
}

namespace {

// The list must end with a negative value; nothing else stops the loop.
bool listed(const int* formats, int format)
{
    for (; *formats >= 0; ++formats)
        if (*formats == format)
            return true;
    return false;
}

// Expects a format already checked, since anything but the 16-bit ones is read as four bytes. The
// bytes FF FF give -1 as int16 and 65535 as uint16; a uint32 above 2147483647 comes out negative.
// Copying the bytes avoids any demand on alignment.
std::int32_t element(const ContractHeader& h, const void* dataIn, int index)
{
    const auto* bytes = static_cast<const unsigned char*>(dataIn);
    switch (h.inputFormat) {
    case fmt::base(fmt::int16): {
        std::int16_t v;
        std::memcpy(&v, bytes + 2 * index, sizeof v);
        return v;
    }
    case fmt::base(fmt::uint16): {
        std::uint16_t v;
        std::memcpy(&v, bytes + 2 * index, sizeof v);
        return v;
    }
    default: {
        std::int32_t v;
        std::memcpy(&v, bytes + 4 * index, sizeof v);
        return v;
    }
    }
}

} // namespace

int readInteger(const ContractHeader& h, const void* dataIn, const int* formats, std::int32_t* value)
{
    if (!listed(formats, h.inputFormat))
        return cc_illegal_format;
    if (h.inputSize < 1 || dataIn == nullptr)
        return cc_illegal_read_write;
    *value = element(h, dataIn, 0);
    return 0;
}

int readTwoIntegers(const ContractHeader& h, const void* dataIn, std::int32_t* values)
{
    static const int formats[] = {fmt::base(fmt::int16), fmt::base(fmt::uint16), fmt::base(fmt::int32),
                                  fmt::base(fmt::uint32), -1};
    if (!listed(formats, h.inputFormat))
        return cc_illegal_format;
    if (h.inputSize < 2 || dataIn == nullptr)
        return cc_dimension_error;
    values[0] = element(h, dataIn, 0);
    values[1] = element(h, dataIn, 1);
    return 0;
}

int refuseNonAdministrator(Contract* c)
{
    const std::string user = callerName(c);
    if (AssertIsAdministrator(user.c_str()))
        return 0;
    // Zeroed so that copying the whole field below also clears what an earlier message left
    // behind. It is as large as statusText, and callInfo must not be larger, because its full size
    // is copied from here.
    char text[sizeof c->statusText] = {};
    std::snprintf(text, sizeof text, "access denied: user %.16s is not an administrator", user.c_str());
    if (c->eqmEntry != nullptr)
        std::memcpy(c->eqmEntry->callInfo, text, sizeof c->eqmEntry->callInfo);
    std::memcpy(c->statusText, text, sizeof c->statusText);
    return cc_access_denied;
}

int refuseUnlessRemoteAdministrator(Contract* c)
{
    // Refused here, the call leaves no explanation in the status text; only the check of the user
    // writes one.
    if (!gAllowRemoteExit || numAdministrators() <= 0)
        return cc_not_accepted;
    return refuseNonAdministrator(c);
}

} // namespace vask::srvquery
