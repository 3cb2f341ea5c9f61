// Gate modifiers that the module serves itself: a bit or a mask of an integer property, or
// the channels of a multi-channel property whose devices pass a mask.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vask/srvdbase_properties.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
constexpr int gateBits = 1, gateMasked = 2, gateChannels = 4;
constexpr std::int16_t channelArray = 0x10;

// The argument behind a modifier: decimal, "0x" hexadecimal or octal with a leading 0.
std::uint32_t argumentAfter(const char* at, const char* modifier)
{
    return static_cast<std::uint32_t>(std::strtoul(at + std::strlen(modifier), nullptr, 0));
}

// A registered multi-channel property of the header's module without a device list of its own.
bool isPlainChannelArray(const ContractHeader* header, const char* base)
{
    char module[sizeof header->eqm + 1] = "";
    char device[sizeof header->device + 1] = "";
    std::memcpy(module, header->eqm, sizeof header->eqm);
    std::memcpy(device, header->device, sizeof header->device);
    const PropertyListStruct* entry = GetPropertyListStruct(module, base, device);
    return entry != nullptr && entry->removed == 0 && (entry->arrayType & channelArray) != 0 &&
           entry->deviceList == nullptr;
}

} // namespace

int isGateableInteger(int format)
{
    switch (format) {
    case 513: case 514: case 515: case 576: case 577: return -1;
    default: return 0;
    }
}

int IsGatedModifier(const ContractHeader* header, char* base, std::uint32_t* mask)
{
    if (header == nullptr || base == nullptr || mask == nullptr)
        return 0;
    std::snprintf(base, sizeof header->property + 1, "%.64s", header->property);
    const int format = fmt::byte_offset + header->outputFormat;
    const bool gateable = isGateableInteger(format) != 0;
    if (char* at = std::strstr(base, ".BIT."); at != nullptr) {
        *at = '\0';
        const long bit = std::strtol(at + 5, nullptr, 10);
        if (bit < 0 || bit >= 8L * GetFormatSize(format))
            return 0;
        // Bits of a wide non-integer output fall outside the 32-bit mask; those are refused anyway.
        *mask = bit < 32 ? 1u << bit : 0;
        return gateable ? gateBits : 0;
    }
    if (char* at = std::strstr(base, ".MASK."); at != nullptr) {
        *at = '\0';
        *mask = argumentAfter(at, ".MASK.");
        return gateable ? gateMasked : 0;
    }
    if (char* at = std::strstr(base, ".GATE."); at != nullptr) {
        *at = '\0';
        *mask = argumentAfter(at, ".GATE.");
        return gateable ? gateBits : 0;
    }
    // A list of names behind a channel gate is the names' modifier's to answer.
    if (char* at = std::strstr(base, ".DMASK."); at != nullptr) {
        if (std::strstr(at, ".NAM") != nullptr)
            return 0;
        *mask = argumentAfter(at, ".DMASK.");
        *at = '\0';
        return isPlainChannelArray(header, base) ? gateChannels : 0;
    }
    if (char* at = std::strstr(base, ".ONLINE"); at != nullptr) {
        if (std::strstr(at, ".NAM") != nullptr)
            return 0;
        *at = '\0';
        *mask = 0x7fffffff;
        return isPlainChannelArray(header, base) ? gateChannels : 0;
    }
    return 0;
}
