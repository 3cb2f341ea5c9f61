/*
 * Converts the bytes of a delivery into the caller's output buffer according to the link's format.
 * prepIncomingData takes hLinkDataMutex and hands over to convert, which picks a path for
 * registered structures, adjustable-length data, histories, MDA objects or fixed-size data. The
 * chosen path reports how many elements it delivered, and that number ends up in the link's
 * receivedSize. recordBody finds the separate body of a caller's record for the fixed-size path,
 * and the remaining functions answer questions about a format's layout that can be asked without a
 * delivery.
 */
#include "vask/client_deliver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client_deliver_internal.h"
#include "runtime/formats.h"
#include "vask/client_contbl.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mda.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"

namespace {

namespace fmt = vask::fmt;

namespace fmt = vask::fmt;
// A body pointer up to this value, null included, is taken as not set.
constexpr std::uintptr_t lowestPlausibleAddress = 0x1000;

bool plausible(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer) > lowestPlausibleAddress;
}

// The structure registered for the link's output tag under its context and server.
const StructRegistryEntry* outputStructure(const ConTblEntry* e, char* key, std::size_t keySize, char* tag)
{
    // tag must have room for 17 bytes. Both strings are left to the caller, since structRecords
    // passes them on to the conversion after the lookup.
    std::snprintf(tag, 16 + 1, "%.16s", e->strTagOut);
    std::snprintf(key, keySize, "/%.32s/%.32s", e->context, e->expName);
    return findstructEx(tag, key);
}

// Unpacked text and body fields point into the delivery, which the receive buffer does not
// keep past the transfer.
bool pointsIntoDelivery(const StructRegistryEntry* s)
{
    // One such field is enough to require a kept copy of the whole delivery.
    for (const StructFieldEntry* f = s->fields; f != nullptr; f = f->next)
        if (isAdjustableLengthFormat(fmt::reduced(f->format)))
            return true;
    return false;
}

// Records of a registered structure into native records, never more than capacity holds.
bool structRecords(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                   ConTblEntry* e, std::uint32_t* received)
{
    // 66 characters are two slashes and two names of up to 32.
    char key[66 + 1], tag[16 + 1];
    const StructRegistryEntry* s = outputStructure(e, key, sizeof key, tag);
    // False means not handled here, and convert goes on to its other paths. The size checks also
    // protect the two divisions below.
    if (s == nullptr || s->size <= 0 || s->recordSize <= 0)
        return false;
    // The copy must be made before the conversion, so that the field pointers it stores refer to
    // the kept bytes and not to the receive buffer.
    if (pointsIntoDelivery(s))
        source = vask::deliver::keepCopy(e, source, length);
    // The two sizes differ: size is a record's length in the delivery, recordSize its length in
    // native form. With 12 and 16, a delivery of 120 bytes holds 10 records, but a capacity of 100
    // takes 6, so 6 are converted.
    const std::uint32_t count = std::min(length / static_cast<std::uint32_t>(s->size),
                                         capacity / static_cast<std::uint32_t>(s->recordSize));
    *received = 0;
    // Still true: the structure is known, and a raw copy of an incomplete record must not follow.
    if (count == 0)
        return true;
    const int converted = _taggedStructSwap(tag, key, const_cast<char*>(reinterpret_cast<const char*>(source)),
                                            static_cast<char*>(destination), 0, static_cast<int>(count), s->recordSize,
                                            static_cast<int>(length));
    *received = converted > 0 ? static_cast<std::uint32_t>(converted) : 0;
    return true;
}

// The MDA header converted into the caller's object, the elements into its data block.
std::uint32_t mdaObject(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                        const ConTblEntry* e)
{
    constexpr std::uint32_t header = sizeof(MDAHeader);
    char tag[16 + 1];
    std::snprintf(tag, sizeof tag, "%.16s", e->strTagOut);
    // The element type is named by the output tag, not by the link's format, which only says that
    // this is an MDA object.
    const int elementSize = GetFormatSize(ftoi(tag));
    auto* object = static_cast<MDAObject*>(destination);
    if (length < header || capacity < header || elementSize <= 0 || MDAHeaderStruct == nullptr)
        return 0;
    // Only the header goes through the structure conversion; the elements are copied afterwards as
    // they came.
    if (_structSwap(MDAHeaderStruct, const_cast<char*>(reinterpret_cast<const char*>(source)), 0, nullptr,
                    reinterpret_cast<char*>(&object->hdr), 0, static_cast<int>(header)) < 0)
        return 0;
    // The data block's pointer is read only from a record that holds it.
    if (capacity < offsetof(MDAObject, data) + sizeof(void*))
        return 0;
    void* block = nullptr;
    std::memcpy(&block, reinterpret_cast<char*>(object) + offsetof(MDAObject, data), sizeof block);
    // Cannot go below 0, as both values were checked against the header. The capacity is counted
    // as header plus elements although the elements land in a block of their own.
    const std::uint32_t bytes = std::min(length, capacity) - header;
    if (plausible(block))
        std::memcpy(block, source + header, bytes);
    return bytes / static_cast<std::uint32_t>(elementSize);
}

// Fixed-size data: copied and padded, or a header with its body where the caller keeps it.
std::uint32_t fixedData(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                        int format, const ConTblEntry* e)
{
    const std::uint32_t header = static_cast<std::uint32_t>(GetFormatHeaderSize(format));
    const int elementSize = GetFormatSize(format);
    auto* out = static_cast<unsigned char*>(destination);
    void* body = nullptr;
    std::uint64_t bodyCapacity = 0;
    // A format with a header is split only if there is a link and the caller's record reaches far
    // enough to hold its body pointer and size. Otherwise header and body are copied as one flat
    // run.
    if (header > 0 && e != nullptr && recordBody(destination, capacity, format, &body, &bodyCapacity)) {
        // The record's room and body pointer are the caller's: the delivery never writes them,
        // or the next one would follow a pointer that came from the peer.
        std::memcpy(out, source, std::min({length, capacity, header}));
        // Without a usable body pointer only the header is delivered, and a body capacity of 0
        // makes the returned count 0.
        if (!plausible(body))
            bodyCapacity = 0;
        else if (length > header)
            std::memcpy(body, source + header, static_cast<std::size_t>(std::min<std::uint64_t>(length - header, bodyCapacity)));
    } else {
        // Also a record cut short: a DEFAULT query's 16 bytes learn the format from its head.
        std::memcpy(out, source, std::min(length, capacity));
        // The rest of the buffer is cleared, so a shorter delivery does not leave values of an
        // earlier one behind it.
        if (length < capacity)
            std::memset(out + length, 0, capacity - length);
        // In the flat layout the header uses up part of the caller's buffer, and the elements get
        // what remains.
        bodyCapacity = capacity > header ? capacity - header : 0;
    }
    // The caller reads as many elements as it is told: never more than its buffer took.
    if (length <= header || elementSize <= 0)
        return 0;
    // With a length of 100, a header of 20, room for 64 body bytes and 4-byte elements, 80 bytes
    // arrived, 64 were taken and 16 elements are reported.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(length - header, bodyCapacity) /
                                      static_cast<std::uint32_t>(elementSize));
}

// Chooses the path by the reduced format and returns the number of elements delivered. The
// original format is kept for fixedData, which needs it to find header and element size.
std::uint32_t convert(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                      int format, ConTblEntry* e)
{
    const int reduced = fmt::reduced(format);
    std::uint32_t received = 0;
    // Needs a link, because the structure is looked up by the link's tag, context and server. If
    // it is not registered, the checks below decide.
    if (reduced == fmt::struct_ && e != nullptr && structRecords(destination, source, capacity, length, e, &received))
        return received;
    if (isAdjustableLengthFormat(reduced))
        return vask::deliver::adjustable(destination, source, capacity, length, reduced, e);
    if (reduced == fmt::history)
        return vask::deliver::history(destination, source, capacity, length, e);
    // Without a link there is no tag to give the element type, and the data is handled as
    // fixed-size.
    if (reduced == fmt::mda && e != nullptr)
        return mdaObject(destination, source, capacity, length, e);
    return fixedData(destination, source, capacity, length, format, e);
}

} // namespace

// Entry point for a delivery; link may be null, in which case nothing is recorded. The unnamed int
// is ignored.
void prepIncomingData(void* destination, const void* source, std::uint32_t capacity, std::uint32_t length, int format,
                      int, ConTblEntry* link)
{
    // These cases, like a failed wait for the mutex, return without touching the buffer or the
    // link's receivedSize.
    if (capacity == 0 || GetFormatSize(format) == 0 || destination == nullptr)
        return;
    if (WaitForMutex(hLinkDataMutex, -1) != 0) {
        if (vaskDebug)
            dbglog("cannot get link data mutex!");
        return;
    }
    // A delivery without data leaves the output as it was but still sets receivedSize to 0.
    std::uint32_t received = 0;
    if (length > 0 && source != nullptr)
        received = convert(destination, static_cast<const unsigned char*>(source), capacity, length, format, link);
    if (link != nullptr)
        link->receivedSize = received;
    ReleaseSystemMutex(hLinkDataMutex);
}

// Finds where the caller wants a record's body and how many bytes fit there. declared is the size
// of the record in bytes. On false both results are null and 0, and the record's fields have not
// been read.
bool recordBody(const void* record, std::uint32_t declared, int format, void** body, std::uint64_t* bodyBytes)
{
    *body = nullptr;
    *bodyBytes = 0;
    auto* const base = static_cast<unsigned char*>(const_cast<void*>(record));
    void** const pointerAt = GetFormatBodyPtrAddr(base, format);
    const unsigned* const roomAt = GetFormatBodyBufferSizeAddr(base, format);
    if (pointerAt == nullptr || roomAt == nullptr)
        return false;
    // Gives the offset just past a field, counted from the start of the record.
    const auto end = [base](const void* field, std::size_t size) {
        return static_cast<std::size_t>(static_cast<const unsigned char*>(field) - base) + size;
    };
    // Both fields must lie within the declared size before they are read. A pointer at offset 24
    // of 8 bytes and a size at offset 20 of 4 bytes require at least 32.
    if (declared < std::max(end(pointerAt, sizeof(void*)), end(roomAt, sizeof(unsigned))))
        return false;
    *body = GetFormatBodyPtr(base, format);
    *bodyBytes = std::uint64_t{GetFormatBodyBufferSize(base, format)} *
                 static_cast<std::uint64_t>(std::max(GetFormatSize(GetFormatDataType(format)), 0));
    return true;
}

// Returns -1 for the image and gspectrum formats and 0 otherwise.
int bodyLiesApart(int format)
{
    const int reduced = fmt::reduced(format);
    return reduced == fmt::image || reduced == fmt::gspectrum ? -1 : 0;
}

// Tells beforehand whether structRecords would have to keep a copy: the link's format is a
// structure, it is registered, and one of its fields has an adjustable length.
int recordsPointIntoDelivery(const ConTblEntry* link)
{
    if (link == nullptr || fmt::reduced(link->formatOut) != fmt::struct_)
        return 0;
    char key[66 + 1], tag[16 + 1];
    const StructRegistryEntry* s = outputStructure(link, key, sizeof key, tag);
    return s != nullptr && pointsIntoDelivery(s) ? -1 : 0;
}

// Returns -1 if the byte size cannot be taken as fixed: for adjustable-length formats, and for
// structures registered with variable length. An unregistered structure or a null tag gives 0.
int hasVolatileDataSize(int format, const char* tag, const char* context, const ConTblEntry* link)
{
    if (isAdjustableLengthFormat(fmt::reduced(format)))
        return -1;
    if (fmt::reduced(format) != fmt::struct_ || tag == nullptr)
        return 0;
    char name[16 + 1];
    std::snprintf(name, sizeof name, "%.16s", tag);
    char key[66 + 1] = "";
    // The server comes from the link but the context from the argument, with null taken as empty.
    // Without a link the key stays empty and the lookup below is made with a null key.
    if (link != nullptr)
        std::snprintf(key, sizeof key, "/%.32s/%.32s", context != nullptr ? context : "", link->expName);
    const StructRegistryEntry* s = findstructEx(name, key[0] != '\0' ? key : nullptr);
    return s != nullptr && s->variableLength ? -1 : 0;
}
