#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "srveng_intake_internal.h"
#include "vask/srveng_stock.h"
#include "srveng_transport.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_settings.h"
#include "runtime/formats.h"

namespace vask::intake {

namespace {

namespace fmt = vask::fmt;
constexpr int jumboReserve = 280;

int fullFormat(std::uint8_t format)
{
    return 512 + format;
}

int elementSize(int format, const char* tag)
{
    if (format == fmt::mda) {
        char name[17] = "";
        std::memcpy(name, tag, 16);
        return getCarriedFormatSize(name);
    }
    return GetFormatSize(format);
}

// The count an adjustable format's tag carries.
long long tagCount(const char* tag)
{
    char text[17] = "";
    std::memcpy(text, tag, 16);
    return std::strtoll(text, nullptr, 10);
}

long long headerSize(int format)
{
    if (format == fmt::string || format == fmt::keyvalue)
        return 0;
    return isAdjustableLengthFormat(format) ? GetFormatTypeSize(format) : GetFormatHeaderSize(format);
}

int clip(Sub& s, long long limit, long long n, long long header)
{
    const int format = fullFormat(s.h.formatOut);
    if (isAdjustableLengthFormat(format)) {
        // The module is told the count in the tag, not sizeOut: the tag carries as many
        // elements of standard capacity as the transport admits (at least one, cut to the
        // limit below).
        const long long element = static_cast<long long>(GetFormatStandardCapacity(format)) * s.outElement + header;
        const long long admitted = std::max(1LL, std::min(n, limit / std::max(1LL, element)));
        if (admitted != n) {
            n = admitted;
            std::memset(s.h.tagOut, 0, sizeof s.h.tagOut);
            std::snprintf(s.h.tagOut, sizeof s.h.tagOut, "%lld", n);
        }
    }
    long long size = (limit - n * header) / s.outElement;
    if (format == fmt::struct_) {
        const int record = elementSize(fmt::mda, s.h.tagOut);
        if (record > 0)
            size -= size % record;
    } else if (format == fmt::history) {
        const int record = elementSize(fmt::mda, s.h.tagOut) + 16;
        if (record > 16)
            size -= size % record;
    }
    if (size <= 0)
        return 30;
    s.h.sizeOut = static_cast<std::int32_t>(size);
    s.outBytes = size * s.outElement + n * header;
    return 0;
}

// The most bytes a request may carry in or ask for: the transport's, or a ceiling set above it.
long long admittedBytes()
{
    const auto ceiling = static_cast<int>(gTransportCeiling);
    return ceiling > MaxSystemTransportSize ? ceiling : MaxSystemTransportSize;
}

} // namespace

int sizeOutput(Packet& p, Sub& s)
{
    if (s.h.sizeOut < 0)
        return 14;
    if (s.h.sizeOut == 0)
        s.h.formatOut = fmt::base(fmt::null);
    const int format = fullFormat(s.h.formatOut);
    s.outElement = elementSize(format, s.h.tagOut);
    if (s.outElement <= 0) {
        // The default format is sized once the property's own is known.
        if (s.h.formatOut != fmt::base(fmt::null) && s.h.formatOut != fmt::base(fmt::default_))
            return 2;
        s.outBytes = 0;
        if (s.h.formatOut == fmt::base(fmt::null))
            s.h.sizeOut = 0;
        return 0;
    }
    long long n = 1;
    long long header = GetFormatHeaderSize(format);
    if (isAdjustableLengthFormat(format)) {
        n = tagCount(s.h.tagOut);
        if (n < 1)
            return 2;
        // The count is checked before it is multiplied: a product past the 64 bits would wrap
        // to a small size.
        const long long capacity = std::max(1, GetFormatStandardCapacity(format));
        if (n > 0x7fffffff / capacity)
            return 14;
        s.h.sizeOut = static_cast<std::int32_t>(capacity * n);
        header = headerSize(format);
    }
    s.outBytes = static_cast<long long>(s.h.sizeOut) * s.outElement;
    if (s.outBytes == 0)
        return 14;
    s.outBytes += n * header;
    const bool jumbo = isJumboDelivery(p.caller) != 0;
    if (jumbo && !isJumboDeliveryAllowed(p.caller))
        return 25;
    long long limit = MaxSystemTransportSize - (jumbo ? jumboReserve : 0);
    if (s.outBytes <= limit)
        return 0;
    const auto ceiling = static_cast<int>(gTransportCeiling);
    if (!s.stock && !s.meta && ceiling > 0 && ceiling != limit) {
        limit = ceiling - (jumbo ? jumboReserve : 0);
        if (s.outBytes <= limit)
            return 0;
    }
    return clip(s, limit, n, header);
}

int sizeInput(Packet& p, Sub& s, bool* waiting)
{
    *waiting = false;
    if (s.h.sizeIn < 0)
        return 14;
    if (s.h.sizeIn == 0)
        s.h.formatIn = fmt::base(fmt::null);
    const int format = fullFormat(s.h.formatIn);
    if (s.h.blkNum > s.h.numBlks)
        return 65;
    if (format == fmt::mda) {
        s.inElement = elementSize(format, s.h.tagIn);
        if (s.inElement <= 0)
            return 14;
    } else {
        s.inElement = GetFormatSize(format);
    }
    if (s.inElement == 0) {
        if (s.h.formatIn != fmt::base(fmt::null))
            return 2;
        std::memset(s.h.tagIn, 0, sizeof s.h.tagIn);
        s.h.sizeIn = 0;
        s.inBytes = 0;
        return 0;
    }
    long long n = 1;
    if (isAdjustableLengthFormat(format)) {
        n = tagCount(s.h.tagIn);
        if (n < 1)
            return 2;
    }
    s.inBytes = static_cast<long long>(s.h.sizeIn) * s.inElement + n * headerSize(format);
    // The announced size commits memory: the server takes no input larger than it would send
    // itself.
    if (s.inBytes > admittedBytes())
        return 30;
    // Blocks are counted from 1 and cut at the sender's mtu, every one of them (a long device
    // name's tail rides before block 1's data, outside the mtu); an input the announced blocks
    // cannot carry, or blocks beyond those the input needs, are refused before anything is
    // copied.
    if (s.h.blkNum < 1 || s.h.mtu <= 0 || s.inBytes > static_cast<long long>(s.h.numBlks) * s.h.mtu ||
        s.h.numBlks > (s.inBytes + s.h.mtu - 1) / s.h.mtu)
        return 30;
    const long long blockStart = static_cast<long long>(s.h.mtu) * (s.h.blkNum - 1);
    if (blockStart >= s.inBytes)
        return 30;
    const long long remaining = s.inBytes - blockStart;
    const long long blockLength = remaining < s.h.mtu ? remaining : s.h.mtu;
    if (blockLength > MaxSystemTransportSize)
        return 30;
    const long long dataStart = inputStart(s);
    if (dataStart + blockLength > s.start + s.h.msgSize || dataStart + blockLength > p.received)
        return 30;
    if (s.inBytes > s.h.mtu)
        return assembleInput(p, s, blockStart, blockLength, waiting);
    s.input = p.bytes + dataStart;
    return 0;
}

} // namespace vask::intake
