/*
 * Keeps a registry of bitfields, found by tag and address, each with a format and a chain of named
 * masks. OpenBitField registers one, AddFieldToBitField then gives it fields, and the other calls
 * read values or list the fields. One mutex guards the chains; it is not recursive, so functions
 * that hold it call findLocked, not findBitField. Both chains are newest first.
 */
#include "vask/srvdbase_bitfields.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"

namespace {

namespace fmt = vask::fmt;
constexpr std::size_t nameWidth = 16;
constexpr std::size_t addressWidth = 66;

std::mutex bitFieldMutex;
BitField* gBitFieldList = nullptr;  // newest first

int elementBytes(int format)
{
    switch (vask::fmt::reduced(format)) {
    case fmt::int16: case fmt::bitfield16: case fmt::uint16:
        return 2;
    case fmt::int32: case fmt::bitfield32: case fmt::uint32:
        return 4;
    case fmt::int64: case fmt::bitfield64: case fmt::uint64:
        return 8;
    default:
        return 1;
    }
}

int bitfieldFormatOf(int format)
{
    switch (vask::fmt::reduced(format)) {
    case fmt::byte:
        return fmt::bitfield8;
    case fmt::int16: case fmt::uint16:
        return fmt::bitfield16;
    case fmt::int32: case fmt::uint32:
        return fmt::bitfield32;
    default:
        return format;
    }
}

// A null or empty address matches each bitfield, so findLocked then returns the newest one with
// the tag. The local name matches those registered with an empty address.
bool sameAddress(const BitField* b, const char* address)
{
    if (address == nullptr || *address == '\0')
        return true;
    if (strcasecmp(address, "/LOCALHOST/BVQ") == 0)  // this server's own
        return b->address[0] == '\0';
    return std::strncmp(b->address, address, addressWidth) == 0;
}

BitField* findLocked(const char* address, const char* tag)
{
    if (tag == nullptr || *tag == '\0')
        return nullptr;
    for (BitField* b = gBitFieldList; b != nullptr; b = b->next)
        if (std::strncmp(b->tag, tag, nameWidth) == 0 && sameAddress(b, address))
            return b;
    return nullptr;
}

BitFieldItem* fieldNamed(const BitField* b, const char* name)
{
    for (BitFieldItem* f = b->fields; f != nullptr; f = f->next)
        if (strncasecmp(f->name, name, nameWidth) == 0)
            return f;
    return nullptr;
}

// Value 0xB4 under mask 0xF0 leaves 0xB0, which shifted by 4 gives 11. The unsigned cast brings in
// zeros from the left, so mask 0x80000000 yields 1 and not -1.
int fieldValue(const BitFieldItem* f, int value)
{
    return static_cast<int>(static_cast<std::uint32_t>(value & f->mask) >> f->shift);
}

} // namespace

// The shift is the position of the lowest set bit: mask 0xF0 gives 4. The loop leaves out the
// format's top bit, which is the answer when no lower one is set, so 0x8000 in a 16-bit format
// gives 15. The mask has 32 bits, hence the second limit for 64-bit formats.
int getBitShiftFromMask(int mask, int format)
{
    const int top = elementBytes(format) * 8 - 1;
    for (int bit = 0; bit < top && bit < 32; ++bit)
        if ((static_cast<std::uint32_t>(mask) >> bit) & 1u)
            return bit;
    return top;
}

int getBitfieldValue(int format, const void* data)
{
    switch (vask::fmt::reduced(format)) {
    case fmt::int16: case fmt::bitfield16: case fmt::uint16: {
        // Copying the bytes avoids a misaligned read. The result is sign-extended, so 0x8000
        // returns -32768, yet a mask within 16 bits still picks the same bits.
        std::int16_t v;
        std::memcpy(&v, data, sizeof v);
        return v;
    }
    case fmt::int32: case fmt::bitfield32: case fmt::uint32: {
        std::int32_t v;
        std::memcpy(&v, data, sizeof v);
        return v;
    }
    default:
        return *static_cast<const std::uint8_t*>(data);
    }
}

// The pointer outlives the lock and stays valid until rmvBitFieldList deletes the list.
BitField* findBitField(const char* address, const char* tag)
{
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    return findLocked(address, tag);
}

int OpenBitField(const char* address, const char* tag, int format)
{
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    if (tag == nullptr || *tag == '\0')
        return 20;
    const char* owner = address != nullptr ? address : "";
    // Here the address is compared as it stands, not by sameAddress, for which an empty one would
    // match another server's bitfield with that tag. A repeated open answers 0 and keeps the
    // format given first.
    for (BitField* b = gBitFieldList; b != nullptr; b = b->next)
        if (std::strncmp(b->tag, tag, nameWidth) == 0 && std::strncmp(b->address, owner, addressWidth) == 0)
            return 0;
    if (!isIntegerFormat(format)) {
        feclogEx(2, "OpenBitField: cannot register bitfield with format %s", GetFormatAsString(format));
        return 2;
    }
    if (std::strlen(tag) > nameWidth)
        feclog("truncating bitfield tag name %.16s to %d characters", tag, static_cast<int>(nameWidth));
    auto* b = new (std::nothrow) BitField{};
    if (b == nullptr) {
        feclogEx(2, "OpenBitField: cannot allocate bit field memory!");
        return 60;
    }
    std::snprintf(b->address, sizeof b->address, "%.66s", owner);
    vask::copyToField(b->tag, nameWidth, tag);
    b->format = bitfieldFormatOf(format);
    b->next = gBitFieldList;
    gBitFieldList = b;
    if (vaskDebug)
        feclog("OpenBitField : New bitfield tag registered: %.16s", tag);
    return 0;
}

int AddFieldToBitField(const char* address, const char* tag, int mask, const char* name)
{
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    BitField* b = findLocked(address, tag);
    if (b == nullptr)
        return 62;
    if (name == nullptr || *name == '\0' || mask == 0)
        return 20;
    if (fieldNamed(b, name) != nullptr)
        return 134;
    // Equal masks are refused, overlapping ones are not: 0x0F and 0x03 can stand side by side.
    for (const BitFieldItem* f = b->fields; f != nullptr; f = f->next)
        if (f->mask == mask)
            return 135;
    if (std::strlen(name) > nameWidth)
        feclog("truncating bitfield %.16s field name %s to %d characters", tag, name, static_cast<int>(nameWidth));
    auto* f = new (std::nothrow) BitFieldItem{};
    if (f == nullptr)
        return 60;
    f->mask = mask;
    f->shift = getBitShiftFromMask(mask, b->format);
    vask::copyToField(f->name, nameWidth, name);
    f->next = b->fields;
    b->fields = f;
    return 0;
}

// Errors come back negated, because the return value also carries the field's value.
int GetFieldFromBitfield(const char* address, const char* tag, const char* field, int value)
{
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    const BitField* b = findLocked(address, tag);
    if (b == nullptr)
        return -62;
    if (field == nullptr || *field == '\0')
        return -20;
    const BitFieldItem* f = fieldNamed(b, field);
    return f != nullptr ? fieldValue(f, value) : -136;
}

int GetBitfieldAsString(const char* address, const char* tag, int value, char* text, int size)
{
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    const BitField* b = findLocked(address, tag);
    if (b == nullptr)
        return 62;
    if (text == nullptr)
        return 20;
    int fields = 0;
    for (const BitFieldItem* f = b->fields; f != nullptr; f = f->next)
        ++fields;
    // A line takes at most 16 + 3 + 11 + 1 = 31 characters, so 32 per field leaves room for the
    // terminator. A bitfield without fields needs just one byte and gives an empty text.
    if (size < 32 * fields || size <= 0)
        return 25;
    std::size_t used = 0;
    text[0] = '\0';
    for (const BitFieldItem* f = b->fields; f != nullptr; f = f->next) {
        const int n = std::snprintf(text + used, static_cast<std::size_t>(size) - used, "%.16s : %d\n", f->name,
                                    fieldValue(f, value));
        if (n < 0 || used + static_cast<std::size_t>(n) >= static_cast<std::size_t>(size))
            break;
        used += static_cast<std::size_t>(n);
    }
    return 0;
}

int queryBitfieldFormat(const char* address, const char* tag, BitFieldFormatEntry* entries, int* count)
{
    if (count == nullptr)
        return 20;
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    const BitField* b = findLocked(address, tag);
    if (b == nullptr)
        return 62;
    int fields = 0;
    for (const BitFieldItem* f = b->fields; f != nullptr; f = f->next)
        ++fields;
    // The fields are held newest first and answered oldest first; only the room given is written.
    const int room = entries != nullptr && *count > 0 ? *count : 0;
    // Fields added as A, B, C are held as C, B, A and get positions 2, 1, 0. With room for 2, C is
    // skipped and A and B are written.
    int position = fields - 1;
    for (const BitFieldItem* f = b->fields; f != nullptr; f = f->next, --position) {
        if (position >= room)
            continue;
        BitFieldFormatEntry& e = entries[position];
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.name, f->name, nameWidth);
        e.value = f->mask;
    }
    // The entry after the fields carries the tag and the format, if there is room. The count
    // answered includes it, so three fields give 4, even when entries is null.
    if (fields < room) {
        BitFieldFormatEntry& e = entries[fields];
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.name, b->tag, nameWidth);
        e.value = b->format;
    }
    *count = fields + 1;
    return 0;
}

void rmvBitFieldList()
{
    std::lock_guard<std::mutex> lock(bitFieldMutex);
    // Each item is unlinked before it is deleted, as its next pointer dies with it.
    while (BitField* b = gBitFieldList) {
        gBitFieldList = b->next;
        while (BitFieldItem* f = b->fields) {
            b->fields = f->next;
            delete f;
        }
        delete b;
    }
}
