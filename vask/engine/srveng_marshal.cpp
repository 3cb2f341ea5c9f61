/*
 * Converts a contract's data between its packed buffers and the native form a module works on. For
 * structures, assignStructDataPtr goes through structStep: input is unpacked into the registry
 * entry's data area, output is given that area before the call and packed from it afterwards.
 * Adjustable arrays take their count from the tag text and are packed after the call. Both kinds
 * of output are measured before they are written, as the output buffer may have to be replaced.
 * The data area belongs to the tag, not to the contract, so StructAreaGuard must span unpacking to
 * packing.
 */
#include "srveng_marshal.h"
#include "srveng_own_thread.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <string>
#include <new>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_tables.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_settings.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
constexpr int aspectrumLength = 96, aspectrumBody = 104;
constexpr int aimageLength = 188, aimageBody = 192;

// Sets named to false for a blank tag, so that callers can tell no structure at all from a tag the
// registry does not know; both return null. The 16 tag bytes need not end in a zero, hence the
// longer copy.
StructRegistryEntry* entryOf(const char (&tag)[16], bool* named)
{
    char text[17] = {};
    std::memcpy(text, tag, 16);
    *named = text[0] != '\0';
    return *named ? findstruct(text) : nullptr;
}

// The element count a request carries as text in the tag: 0 or less when it is none.
int tagCount(char* tag)
{
    char text[17] = {};
    std::memcpy(text, tag, 16);
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // Text after the digits is ignored: "250 x" counts 250, while "x" or "-3" gives 0.
    if (end == text || n <= 0 || n > 0x7fffffff)
        return 0;
    std::memset(tag, 0, 16);
    return static_cast<int>(n);
}

int adjustableElementSize(int format)
{
    return format == fmt::string || format == fmt::keyvalue ? static_cast<int>(sizeof(char*))
           : format == fmt::aspectrum || format == fmt::aimage ? GetFormatTypeSize(format)
                                                      : 0;
}

// The body of element i of an ASPECTRUM or AIMAGE array: its bytes and where they are.
long long bodyOf(const unsigned char* element, int format, const unsigned char** body)
{
    std::uint32_t length = 0;
    std::memcpy(&length, element + (format == fmt::aspectrum ? aspectrumLength : aimageLength), sizeof length);
    std::memcpy(body, element + (format == fmt::aspectrum ? aspectrumBody : aimageBody), sizeof *body);
    // An ASPECTRUM length counts 4-byte values, so 100 means 400 bytes, and the long long factor
    // keeps a large count from wrapping; an AIMAGE length is in bytes already.
    return format == fmt::aspectrum ? 4LL * length : static_cast<long long>(length);
}

// Replaces the contract's output buffers by zeroed ones of capacity bytes: 0 or 74 (the old
// ones stay).
int growOutput(Contract* c, long long capacity)
{
    const int buffers = nDataOutBuffers > 0 ? nDataOutBuffers : 1;
    if (capacity > 0x7fffffff / buffers)
        return 74;
    auto* block = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(buffers),
                                                          static_cast<std::size_t>(capacity)));
    if (block == nullptr)
        return 74;
    unsigned char* old = c->deliveryBuf;
    c->deliveryBuf = block;
    // With several buffers the first is for delivery and the output is written to the second; with
    // one, both pointers are the same. Nothing is copied over, so packing must come after this.
    c->outBuf = buffers > 1 ? block + capacity : block;
    c->outInWorkArea = 0;
    c->outCapacity = static_cast<std::int32_t>(capacity);
    // An own thread's copy leaves the record's block to the record: delivery may still read it.
    if (!isRecordBlockOfRun(c, old))
        std::free(old);
    return 0;
}

// Room for length packed bytes: 0, 74, or 25 where the output is the property's own buffer.
int makeRoom(Contract* c, long long length, long long capacity)
{
    if (length <= c->outCapacity)
        return 0;
    if (c->noCompare)
        return 25;
    return growOutput(c, capacity);
}

int structStep(Contract* c, DTYPE* data, int mode)
{
    const bool input = mode == 0;
    bool named = false;
    StructRegistryEntry* entry = entryOf(input ? c->header.inputTag : c->header.outputTag, &named);
    const int size = input ? c->header.inputSize : c->header.outputSize;
    // A blank tag returns the byte size as it is and leaves data on the caller's buffer; only a
    // named but unknown tag with a size is an error.
    if (size == 0 || entry == nullptr)
        return named && size != 0 ? -62 : size;
    if (entry->size <= 0)
        return -62;
    // A packed record takes at least entry->size bytes, so for variable-length records this is an
    // upper bound: 100 bytes at size 40 give at most 2.
    int records = size / entry->size;
    // An output's records are the module's to fill, whatever their fields: the area holds them
    // all.
    if (!input || !entry->variableLength) {
        if (const int cc = resizeStruct(entry, records))
            return -cc;
    }
    if (!entry->variableLength && size % entry->size != 0)
        return -153;
    if (!input)
        records = std::min(records, entry->reservedSpace != nullptr ? entry->reservedCount : 0);
    if (input) {
        if (c->inBuf == nullptr || c->inBytes < size)
            return -30;
        const int unpacked = _taggedStructSwap(entry->tag, nullptr, reinterpret_cast<char*>(c->inBuf),
                                               entry->reservedSpace, 0, records, entry->recordSize, size);
        if (unpacked >= 0)
            data->data = entry->reservedSpace;
        return unpacked;
    }
    if (mode < 0) {
        // The area may still hold an earlier run's records. Zeroing also makes string pointers
        // that the module does not set null, which the length pass counts as empty strings.
        if (entry->reservedSpace != nullptr)
            std::memset(entry->reservedSpace, 0, static_cast<std::size_t>(records) * entry->recordSize);
        data->data = entry->reservedSpace;
        return records;
    }
    // The module may have changed elemCount; the cap keeps the length pass and the packing inside
    // the area.
    const int left = std::min(static_cast<int>(data->elemCount), entry->reservedCount);
    data->elemCount = static_cast<std::uint32_t>(left);
    // Must come before the packing: it may replace c->outBuf, and it turns elemCount into a byte
    // length, so the record count lives on in left.
    if (const int cc = prepStructOutputPostCall(c, data))
        return -cc;
    if (left > 0)
        _taggedStructSwap(entry->tag, nullptr, reinterpret_cast<char*>(c->outBuf), entry->reservedSpace, 1, left,
                          entry->recordSize, c->outCapacity);
    return left;
}

// Whether a property-query function answers a row of the name; it starts from a row asking
// for the name alone.
template <typename Row>
bool answersName(int (*query)(const char*, Row**), const char* device, const char* property)
{
    Row asked{};
    std::memcpy(asked.property, property, strnlen(property, sizeof asked.property));
    asked.access = 255;
    Row* rows = &asked;
    const int n = query(device, &rows);
    for (int i = 0; rows != nullptr && i < n; ++i)
        if (strncasecmp(rows[i].property, property, sizeof rows[i].property) == 0)
            return true;
    return false;
}

// A ".HIST" name whose property (up to its last '.') has a local history record: the local
// history server answers it.
bool answersLocalHistory(const char* property)
{
    std::string base(property, strnlen(property, 64));
    if (base.find(".HIST") == std::string::npos)
        return false;
    // A dot is certain here, since .HIST was found: "Current.HIST" becomes "Current".
    base.erase(base.rfind('.'));
    return isPrpInHistoryTable(base.c_str()) != 0;
}

} // namespace

// Only grows: a smaller or equal count leaves the area alone. Growing moves the records, so a data
// pointer into the old area is dead afterwards. Failures leave the old area in place.
int resizeStruct(StructRegistryEntry* entry, int records)
{
    if (entry == nullptr || records <= entry->reservedCount)
        return 0;
    const long long ceiling = static_cast<int>(gTransportCeiling) > 0 ? gTransportCeiling : MaxSystemTransportSize;
    const long long bytes = static_cast<long long>(records) * entry->recordSize;
    if (bytes > ceiling)
        return 23;
    // The registry allocates its data areas with new[].
    auto* grown = new (std::nothrow) char[static_cast<std::size_t>(bytes)]();
    if (grown == nullptr)
        return 60;
    const long long had = static_cast<long long>(entry->reservedCount) * entry->recordSize;
    if (entry->reservedSpace != nullptr && had > 0)
        std::memcpy(grown, entry->reservedSpace, static_cast<std::size_t>(had));
    delete[] entry->reservedSpace;
    entry->reservedSpace = grown;
    entry->reservedCount = records;
    return 0;
}

// Data starts on the raw buffer and moves to the registry's area only when structStep gets that
// far. A null argument or an unknown mode returns 0 with nothing changed.
int assignStructDataPtr(Contract* contract, DTYPE* data, void* buffer, int mode)
{
    if (contract == nullptr || data == nullptr || (mode != 0 && mode != -1 && mode != 1))
        return 0;
    data->data = buffer;
    return structStep(contract, data, mode);
}

// Takes a record count in elemCount and leaves a byte length there, so a second call on the same
// data would misread it. It only measures and makes room; structStep does the packing.
int prepStructOutputPostCall(Contract* c, DTYPE* data)
{
    bool named = false;
    StructRegistryEntry* entry = entryOf(c->header.outputTag, &named);
    if (entry == nullptr)
        return 62;
    const long long records = data->elemCount;
    long long length = records * entry->size;
    long long fields = 0;
    if (entry->variableLength) {
        for (long long r = 0; r < records; ++r) {
            const char* record = entry->reservedSpace + r * entry->recordSize;
            for (const StructFieldEntry* f = entry->fields; f != nullptr; f = f->next) {
                if (!isVariableLengthFormat(f->format))
                    continue;
                ++fields;
                const int typeSize = GetFormatTypeSize(f->format);
                for (int e = 0; e < f->count; ++e) {
                    const char* element = record + f->nativeOffset + static_cast<long long>(e) * typeSize;
                    if (f->format == fmt::string || f->format == fmt::keyvalue) {
                        const char* text = nullptr;
                        std::memcpy(&text, element, sizeof text);
                        // The terminator is counted too: "abc" takes 4 bytes, a null or empty
                        // string 1.
                        length += (text != nullptr ? std::strlen(text) : 0) + 1;
                    } else {
                        length += GetFormatBodyBufferSize(element, f->format);
                    }
                }
            }
        }
    }
    // Rounds up past the length and adds 128 spare bytes per field counted: 300 bytes with 2
    // fields ask for 256 + 128 + 256 = 640.
    if (const int cc = makeRoom(c, length, length / 128 * 128 + 128 + 128 * fields))
        return cc;
    data->elemCount = static_cast<std::uint32_t>(length);
    return 0;
}

int prepAdjustableArrayOutputPreCall(Contract* c, DTYPE* data)
{
    // The contract keeps its tag: every run, and every equal request, reads the count from it.
    const int count = tagCount(data->tag);
    if (count <= 0)
        return 23;
    data->elemCount = static_cast<std::uint32_t>(count);
    const int size = adjustableElementSize(data->format);
    if (size == 0)
        return 2;
    // Allocated on the first run and kept in the contract, so a later run hands the module the
    // same elements, not cleared again.
    if (c->adjBuf == nullptr) {
        c->adjBuf = std::calloc(static_cast<std::size_t>(count), static_cast<std::size_t>(size));
        if (c->adjBuf == nullptr)
            return 74;
    }
    data->data = c->adjBuf;
    return 0;
}

// For strings the pointers come from c->inStrings; other formats only get their count here and
// keep the data pointer they came with.
int prepAdjustableArrayInputPreCall(Contract* c, DTYPE* data)
{
    const int count = tagCount(data->tag);
    if (count <= 0)
        return 23;
    data->elemCount = static_cast<std::uint32_t>(count);
    // The module is told the strings the input held, which may be fewer than the tag names.
    if (data->format == fmt::string || data->format == fmt::keyvalue) {
        data->data = c->inStrings;
        data->elemCount = static_cast<std::uint32_t>(std::max(0, c->nInStrings));
    }
    return 0;
}

// Measures first, then writes. Strings go end to end with their zeros; ASPECTRUM and AIMAGE
// elements become a table of fixed entries followed by the bodies. elemCount goes in as elements
// and comes out as packed bytes.
int prepAdjustedArrayOutputPostCall(Contract* c, DTYPE* data)
{
    const int format = data->format;
    const int size = adjustableElementSize(format);
    const auto* elements = static_cast<const unsigned char*>(data->data);
    const int count = elements != nullptr ? static_cast<int>(data->elemCount) : 0;
    const int header = GetFormatHeaderSize(format);
    long long length = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char* element = elements + static_cast<long long>(i) * size;
        if (format == fmt::string || format == fmt::keyvalue) {
            const char* text = nullptr;
            std::memcpy(&text, element, sizeof text);
            length += (text != nullptr ? std::strlen(text) : 0) + 1;
        } else if (format == fmt::aspectrum || format == fmt::aimage) {
            const unsigned char* body = nullptr;
            length += header + 8 + bodyOf(element, format, &body);
        }
    }
    // At least 1, as it divides the length below. With a standard capacity of 1000, 2500 bytes ask
    // for 1000 + 2000 = 3000.
    const int standard = std::max(1, GetFormatStandardCapacity(format));
    if (const int cc = makeRoom(c, length, standard + length / standard * standard))
        return cc;
    unsigned char* out = c->outBuf;
    if (format == fmt::string || format == fmt::keyvalue) {
        long long at = 0;
        for (int i = 0; i < count; ++i) {
            const char* text = nullptr;
            std::memcpy(&text, elements + static_cast<long long>(i) * size, sizeof text);
            const std::size_t n = text != nullptr ? std::strlen(text) : 0;
            if (n > 0)
                std::memcpy(out + at, text, n);
            out[at + static_cast<long long>(n)] = '\0';
            at += static_cast<long long>(n) + 1;
        }
    } else if (format == fmt::aspectrum || format == fmt::aimage) {
        // Bodies start after the whole table: with a 96-byte header, 2 elements put the first body
        // at 2 * 104 = 208. Offsets count from the start of the output.
        long long offset = static_cast<long long>(count) * (header + 8);
        for (int i = 0; i < count; ++i) {
            const unsigned char* element = elements + static_cast<long long>(i) * size;
            const unsigned char* body = nullptr;
            const long long bytes = bodyOf(element, format, &body);
            unsigned char* entry = out + static_cast<long long>(i) * (header + 8);
            std::memcpy(entry, element, static_cast<std::size_t>(header));
            const auto at = static_cast<std::uint32_t>(offset);
            const auto n = static_cast<std::uint32_t>(bytes);
            std::memcpy(entry + header, &at, sizeof at);
            std::memcpy(entry + header + 4, &n, sizeof n);
            if (body != nullptr && bytes > 0)
                std::memcpy(out + offset, body, static_cast<std::size_t>(bytes));
            offset += bytes;
        }
    }
    data->elemCount = static_cast<std::uint32_t>(length);
    return 0;
}

// elemCount must still count records, so this cannot follow prepStructOutputPostCall. An unknown
// nested tag stops it with 62, and the fields converted until then stay converted.
int marshallStruct(DTYPE* data, int widen)
{
    if (!gMarshallBooleanAsByte)
        return 0;
    char tag[17] = {};
    std::memcpy(tag, data->tag, 16);
    const StructRegistryEntry* entry = findstruct(tag);
    if (entry == nullptr)
        return 62;
    for (std::uint32_t r = 0; r < data->elemCount; ++r) {
        char* record = static_cast<char*>(data->data) + static_cast<long long>(r) * entry->recordSize;
        for (const StructFieldEntry* f = entry->fields; f != nullptr; f = f->next) {
            if (f->format == 545) {
                marshallBoolean(record + f->nativeOffset, f->count, widen ? 1 : 0);
            } else if (f->format == 519) {
                // A nested structure: a copy of data carries the inner tag, count and address
                // down, so the caller's own stay as they were.
                DTYPE nested = *data;
                std::memcpy(nested.tag, f->nestedTag, 16);
                nested.elemCount = static_cast<std::uint32_t>(f->count);
                nested.data = record + f->nativeOffset;
                if (const int cc = marshallStruct(&nested, widen))
                    return cc;
            }
        }
    }
    return 0;
}

// Registered properties are asked first, then one query function: the x form where the module has
// it, else the other. A local history record takes the name back from the module unless concurrent
// local histories are allowed.
int isRegisteredMetaProperty(ExportListItem* item, const char*, const char* property, const char* device)
{
    if (gRejectOverloadedMetaProperties || item == nullptr || property == nullptr)
        return 0;
    bool served = GetPropertyId(item->localName, property) >= 0;
    if (!served && item->xPropertyQueryFunction != nullptr)
        served = answersName(item->xPropertyQueryFunction, device, property);
    else if (!served && item->propertyQueryFunction != nullptr)
        served = answersName(item->propertyQueryFunction, device, property);
    if (served && !gAllowOverloadedConcurrentLocalHistories && answersLocalHistory(property))
        served = false;
    return served ? -1 : 0;
}

StructAreaGuard::StructAreaGuard(const Contract* c)
{
    bool named = false;
    // The header holds the format less 512, so 7 stands for 519, the structure format that
    // marshallStruct also tests.
    if (c->header.inputFormat + 512 == 519)
        held_[0] = entryOf(c->header.inputTag, &named);
    if (c->header.outputFormat + 512 == 519)
        held_[1] = entryOf(c->header.outputTag, &named);
    // One tag on both sides must be locked once only: a second lock of the same mutex by this
    // thread could hang.
    if (held_[0] == held_[1])
        held_[1] = nullptr;
    else if (held_[0] != nullptr && held_[1] != nullptr && std::less<>()(held_[1], held_[0]))
        std::swap(held_[0], held_[1]);
    // Locked in address order, so two runs with each other's input and output tags cannot each
    // wait for the other's lock.
    for (StructRegistryEntry* e : held_)
        if (e != nullptr)
            pthread_mutex_lock(&e->areaLock);
}

StructAreaGuard::~StructAreaGuard()
{
    for (int i = 1; i >= 0; --i)
        if (held_[i] != nullptr)
            pthread_mutex_unlock(&held_[i]->areaLock);
}
