/*
 * Supplies the shared pieces of the console listings: a line buffer with fixed columns, and the
 * texts for transports, addresses, flags and filters. A listing calls put for its fields from left
 * to right and then print, which sends the line to ttyoutput and blanks the buffer for the next.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "srvdbase_listings_internal.h"
#include "vask/client_filters.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/ttycmd.h"

namespace vask {

ColumnLine::ColumnLine()
{
    std::memset(text_, ' ', width);
    text_[width] = '\0';
}

void ColumnLine::put(int column, const char* format, ...)
{
    if (column < 0 || static_cast<std::size_t>(column) >= width)
        return;
    char field[width + 1];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(field, sizeof field, format, args);
    va_end(args);
    const std::size_t at = static_cast<std::size_t>(column);
    std::size_t length = std::strlen(field);
    // Cut at the line's end: a field at column 250 keeps at most 255 - 250 = 5 characters.
    if (length > width - at)
        length = width - at;
    // Blanks from here to the end, removing the tail of a longer field to the left. It also wipes
    // anything already written further right, hence the left-to-right order.
    std::memset(text_ + at, ' ', width - at);
    std::memcpy(text_ + at, field, length);
    length_ = at + length;
}

void ColumnLine::print()
{
    // The precision ends the output after the last field, as the buffer is blank-filled to its
    // full width.
    ttyoutput("%.*s", static_cast<int>(length_), text_);
    std::memset(text_, ' ', width);
    length_ = 0;
}

const char* transportName(int bits)
{
    switch (bits) {
    case 1:
        return "IPX";
    case 2:
        return "SPX";
    case 4:
        return "TCP";
    case 8:
        return "UDP";
    case 16:
    case 32:
        return "LCL";
    case 64:
        return "STREAM";
    case 128:
        return "DBGPIPE";
    case 256:
        return "TCP6";
    case 512:
        return "UDP6";
    case 1024:
        return "STREAM6";
    case 2048:
        return "DBGPIPE6";
    default:
        return "---";
    }
}

void clientAddress(const ClnTblEntry& client, char* text, std::size_t size)
{
    // These bits select the "|" separator, since an IPv6 address already contains colons.
    constexpr int ipv6Transports = 256 | 512 | 1024;
    char address[40 + 1] = "";
    inetStrAdr(&client.address, address, 0);
    std::snprintf(text, size, (client.inetProtocol & ipv6Transports) != 0 ? "%s|%d" : "%s:%d", address,
                  inetPort(&client.address));
}

bool isModuleAsked(const char* recordModule, const char* asked)
{
    return asked == nullptr || asked[0] == '\0' || strncasecmp(recordModule, asked, 6) == 0;
}

const char* trueFalse(int flag)
{
    return flag != 0 ? "TRUE" : "FALSE";
}

void printFilter(const char* indent, const FilterLink* filter)
{
    // A missing or inactive filter prints nothing, so callers need not test for one.
    if (filter == nullptr || filter->active == 0)
        return;
    ttyoutput("%sfilter: %s %s %s => %s", indent, filter->name, getComparatorString(filter->comparator),
              filter->valueText, filter->valid != 0 ? "valid" : "not valid");
}

} // namespace vask
