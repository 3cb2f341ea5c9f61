// The data side of the notification: the change check against the kept copy, its refresh,
// and the copy of a parent's data into a dependent link.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "runtime/formats.h"
#include "client_notify_internal.h"
#include "vask/client_deliver.h"
#include "vask/client_notify.h"
#include "vask/syslib_mutex.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// Serves both as the length of the record part copied as it stands and as the offset of the body
// pointer that follows it.
constexpr int mdaHeaderBytes = 376;

namespace fmt = vask::fmt;

// A format whose native record holds a header and a pointer to its body.
bool hasBody(int format)
{
    return !isQueueableFormat(format);
}

template <class T>
bool outside(const unsigned char* now, const unsigned char* before, const LinkTolerance& t)
{
    // The elements are copied out because the buffers are plain bytes and need not be aligned for
    // T.
    T a, b;
    std::memcpy(&a, now, sizeof a);
    std::memcpy(&b, before, sizeof b);
    if constexpr (std::is_floating_point_v<T>) {
        const float difference = std::fabs(static_cast<float>(a) - static_cast<float>(b));
        // The absolute and the relative allowance add up, the relative one taken from the kept
        // value. With absolute 0.5, relative 0.1 and a kept 10, the limit is 1.5: 11.4 stays
        // inside, 11.6 is outside. A NaN on either side compares false and so counts as not moved.
        return difference > t.absolute + std::fabs(static_cast<float>(b) * t.relative);
    } else {
        const double difference = std::fabs(static_cast<double>(a) - static_cast<double>(b));
        // For integers the relative share is cut to a whole number. A kept 15 with relative 0.1
        // allows 1, so with absolute 0 a step of 1 passes as unchanged and a step of 2 does not.
        const auto relative = static_cast<long long>(std::fabs(static_cast<double>(b) * t.relative));
        return difference > t.absolute + static_cast<double>(relative);
    }
}

// True when an element in the tolerance's range moved beyond it.
bool movedBeyond(const unsigned char* now, const unsigned char* before, std::uint32_t size, int format,
                 const LinkTolerance& t, int elementSize)
{
    // Only whole elements count, and the caller must have made sure that elementSize is at least
    // 1. The 64-bit sums keep first plus count from overflowing. With 40 bytes of 4-byte elements,
    // first 8 and count 5, the end is min(10, 13), so elements 8 and 9 are checked. A range
    // starting behind the data checks nothing and reports no move.
    const std::int64_t elements = size / static_cast<std::uint32_t>(elementSize);
    const std::int64_t first = std::max<std::int64_t>(t.first, 0);
    const std::int64_t end = std::min<std::int64_t>(elements, first + std::max<std::int64_t>(t.count, 0));
    bool (*check)(const unsigned char*, const unsigned char*, const LinkTolerance&) = nullptr;
    switch (fmt::reduced(format)) {
    case 512: check = outside<double>; break;
    case 513: check = outside<std::int16_t>; break;
    case 515: check = outside<std::int32_t>; break;
    case 517: check = outside<float>; break;
    case 576: check = outside<std::uint16_t>; break;
    case 577: check = outside<std::uint32_t>; break;
    default: {
        // A format without a numeric comparison is compared byte by byte from the first element to
        // the end of the data; the count is not applied. The start is held to size so that the
        // length passed to memcmp cannot go below zero.
        const std::int64_t from = std::min<std::int64_t>(first * elementSize, size);
        return std::memcmp(now + from, before + from, static_cast<std::size_t>(size - from)) != 0;
    }
    }
    for (std::int64_t i = first; i < end; ++i)
        if (check(now + i * elementSize, before + i * elementSize, t))
            return true;
    return false;
}

} // namespace

// Answers -1 when the output counts as changed and 0 when it does not. Without a kept copy or an
// output there is nothing to compare, which counts as changed.
int isOOT(ConTblEntry* link, std::uint32_t size)
{
    if (link->lastData == nullptr || link->dataOut == nullptr)
        return -1;
    const auto* now = static_cast<const unsigned char*>(link->dataOut);
    const auto* before = static_cast<const unsigned char*>(link->lastData);
    int format = link->formatOut;
    size = std::min(size, link->outputBytes);
    if (hasBody(format)) {
        const auto header = static_cast<std::uint32_t>(GetFormatHeaderSize(format));
        // The header is compared exactly, before any tolerance is looked at, so a difference there
        // is a change however little the values moved. The length test also keeps size - header
        // below from wrapping.
        if (size < header || std::memcmp(now, before, header) != 0)
            return -1;
        void* body = nullptr;
        std::uint64_t room = 0;
        if (!recordBody(link->dataOut, link->outputBytes, format, &body, &room) || body == nullptr)
            return -1;
        now = static_cast<const unsigned char*>(body);
        // The two sides are laid out differently: the live record points to its body, while
        // keepLastData stores the body straight behind the header.
        before += header;
        size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - header, room));
        // From here on the body's element format counts, so that the tolerance is applied to its
        // values.
        format = GetFormatDataType(format);
    }
    const LinkTolerance* t = link->tolerance;
    if (t == nullptr)
        return std::memcmp(now, before, size) != 0 ? -1 : 0;
    const int elementSize = GetFormatSize(format);
    // A tolerance cannot be applied to a format without an element size, and the link then reports
    // no change.
    if (elementSize < 1)
        return 0;
    // A tolerance without flags filters nothing: the check reports a change without comparing the
    // values.
    if (t->flags == 0)
        return -1;
    const bool moved = movedBeyond(now, before, size, format, *t, elementSize);
    // In this mode the tolerance does not hold a delivery back. The answer is -1 either way, and a
    // move beyond the range shows only in the data status.
    if (t->flags & toleranceMarksStatus) {
        if (moved)
            link->dataStatus = cc_out_of_tolerance;
        return -1;
    }
    return moved ? -1 : 0;
}

namespace vask::notify {

// Must write the layout isOOT reads. The kept buffer needs room for outputBytes, the most that is
// written in either branch.
void keepLastData(ConTblEntry* link)
{
    if (link->lastData == nullptr || link->dataOut == nullptr)
        return;
    auto* kept = static_cast<unsigned char*>(link->lastData);
    if (!hasBody(link->formatOut)) {
        std::memcpy(kept, link->dataOut, link->outputBytes);
        return;
    }
    // The header, then the body the record points to: the pointer is read only from a record
    // that lies whole in the caller's declared bytes.
    const auto header = std::min(static_cast<std::uint32_t>(GetFormatHeaderSize(link->formatOut)), link->outputBytes);
    // The header length was cut to outputBytes above, so the subtraction for the body cannot wrap,
    // even for a very small output.
    std::memcpy(kept, link->dataOut, header);
    void* body = nullptr;
    std::uint64_t room = 0;
    if (recordBody(link->dataOut, link->outputBytes, link->formatOut, &body, &room) && body != nullptr)
        std::memcpy(kept + header, body, static_cast<std::size_t>(std::min<std::uint64_t>(link->outputBytes - header, room)));
}

} // namespace vask::notify

namespace {

void copyBodyFormat(ConTblEntry* d, const ConTblEntry* p, std::uint32_t size)
{
    const int format = p->formatOut;
    const auto header = static_cast<std::uint32_t>(GetFormatHeaderSize(format));
    std::memcpy(d->dataOut, p->dataOut, std::min(header, d->outputBytes));
    // The dependent's record keeps its own body buffer; both records must lie whole in their
    // declared bytes before a pointer or a room is read from them.
    void *to = nullptr, *from = nullptr;
    std::uint64_t room = 0, parentRoom = 0;
    if (!recordBody(d->dataOut, d->outputBytes, format, &to, &room) ||
        !recordBody(p->dataOut, p->outputBytes, format, &from, &parentRoom))
        return;
    // The size passed in includes the header: 100 bytes with a header of 40 leave 60 for the body.
    // A size that ends within the header leaves 0 instead of wrapping.
    const std::uint64_t want = size > header ? size - header : 0;
    if (to != nullptr && from != nullptr && to != from)
        std::memcpy(to, from, static_cast<std::size_t>(std::min({want, room, parentRoom})));
    unsigned* capacity = GetFormatBodyBufferSizeAddr(d->dataOut, format);
    *capacity = std::min(GetFormatBodyBufferSize(p->dataOut, format), GetFormatBodyBufferSize(d->dataOut, format));
}

void copyMda(ConTblEntry* d, const ConTblEntry* p)
{
    const std::uint32_t header = std::min<std::uint32_t>(mdaHeaderBytes, d->outputBytes);
    std::memcpy(d->dataOut, p->dataOut, header);
    // Both records must reach past the body pointer before it is read from either.
    if (d->outputBytes < mdaHeaderBytes + sizeof(void*) || p->outputBytes < mdaHeaderBytes + sizeof(void*))
        return;
    void* to = nullptr;
    const void* from = nullptr;
    // The dependent's pointer lies behind the copied header and so is still its own; only the
    // bytes it points to are replaced.
    std::memcpy(&to, static_cast<unsigned char*>(d->dataOut) + mdaHeaderBytes, sizeof to);
    std::memcpy(&from, static_cast<unsigned char*>(p->dataOut) + mdaHeaderBytes, sizeof from);
    if (to != nullptr && from != nullptr && to != from)
        std::memcpy(to, from, std::min(d->sizeOut, p->sizeOut));
}

} // namespace

namespace {

// A dependent that asked for DEFAULT latched on before its parent learnt the format from the
// server: it takes the format its data come in, counted in its own buffer as its own deliveries
// would be.
void adoptParentFormat(ConTblEntry* d, const ConTblEntry* p)
{
    if (d->formatOut != fmt::default_ || p->formatOut == fmt::default_)
        return;
    // The size is a divisor below, so a format without a positive size is not adopted.
    const int size = GetFormatSize(p->formatOut);
    if (size <= 0)
        return;
    d->formatOut = p->formatOut;
    // The count is limited by the dependent's own buffer: 100 parent elements of 4 bytes in a
    // buffer of 200 bytes become 50.
    d->sizeOut = std::min<std::uint32_t>(p->sizeOut, d->outputBytes / static_cast<std::uint32_t>(size));
    std::memcpy(d->strTagOut, p->strTagOut, sizeof d->strTagOut);
}

} // namespace

void copyDpdData(ConTblEntry* dependent, ConTblEntry* parent)
{
    // The null checks come before the wait, so these early returns never hold the mutex. Past this
    // point it is released by hand at the end, and a return added in between would leave it
    // locked.
    if (dependent == nullptr || parent == nullptr || WaitForMutex(hLinkTblMutex, -1) != 0)
        return;
    ConTblEntry* d = dependent;
    const ConTblEntry* p = parent;
    // The format is adopted before the data are looked at, so it is also taken when nothing is
    // copied below.
    adoptParentFormat(d, p);
    // Links that share one buffer already see the parent's data, and memcpy must not be given the
    // same memory twice.
    if (d->mode != 0 && d->dataOut != nullptr && p->dataOut != nullptr && d->dataOut != p->dataOut) {
        const int format = p->formatOut;
        // Computed in 64 bits because the product can pass 32: 2^30 elements of 8 bytes would wrap
        // to 0. A negative element size counts as 0.
        const std::uint64_t whole = std::uint64_t{p->sizeOut} * static_cast<std::uint64_t>(std::max(GetFormatSize(format), 0)) +
                                    static_cast<std::uint64_t>(GetFormatHeaderSize(format));
        // Never more than either buffer holds.
        const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>({whole, d->outputBytes, p->outputBytes}));
        if (fmt::reduced(format) == fmt::mda) {
            copyMda(d, p);
        } else if (!isVariableLengthFormat(format)) {
            std::memcpy(d->dataOut, p->dataOut, size);
        } else if (hasBody(format)) {
            copyBodyFormat(d, p, size);
        } else if (fmt::reduced(format) == fmt::string) {
            // A string output is an array of pointers, and only those received are copied: 3
            // strings take 24 bytes where a pointer has 8. The texts are not duplicated, so the
            // dependent's array points at the same ones as the parent's.
            const std::uint64_t pointers = std::uint64_t{p->receivedSize} * sizeof(char*);
            std::memcpy(d->dataOut, p->dataOut, static_cast<std::size_t>(std::min<std::uint64_t>(pointers, size)));
            std::memcpy(d->strTagOut, p->strTagOut, sizeof d->strTagOut);
        } else {
            std::memcpy(d->dataOut, p->dataOut, size);
        }
    }
    // Taken over even when no data were copied.
    d->receivedSize = p->receivedSize;
    ReleaseSystemMutex(hLinkTblMutex);
}
