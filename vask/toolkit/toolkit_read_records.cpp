// Link data read into the fixed record shapes DBLDBL, NAME64DBL and NAME64DBLDBL.
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_numbers.h"
#include "vask/toolkit.h"

namespace {

using vask::text::readAt;

// The record type is deduced from out alone, so a caller may pick this path just for formats whose
// source records already have R's exact layout.
template <typename R>
void copyRecords(const DTYPE* src, R* out, int m)
{
    // Data already sitting in the caller's buffer needs no copy; memmove keeps the result right
    // even when the two ranges partly overlap.
    if (out != src->data)
        std::memmove(out, src->data, static_cast<std::size_t>(m) * sizeof(R));
}

// Record i's name: cleared over its 64 characters, then the source name up to its width or
// its first NUL.
void copyName(char (&name)[64], const char* from, std::size_t width)
{
    // The copy below adds no NUL, so the end of a shorter name comes from this clearing. A name of
    // the full 64 characters fills the array and has no terminator.
    std::memset(name, 0, sizeof name);
    std::memcpy(name, from, strnlen(from, width));
}

// The two members at the given offsets of each source record as doubles.
template <typename A, typename B>
void pairs(const DTYPE* src, DBLDBL* out, int m, std::size_t size)
{
    const char* data = static_cast<const char*>(src->data);
    for (int i = 0; i < m; ++i) {
        // size is the source stride in bytes, not sizeof(DBLDBL): with two 4-byte members, record
        // 3 begins at byte 24 and its second member at 28.
        const char* e = data + static_cast<std::size_t>(i) * size;
        out[i].d1 = static_cast<double>(readAt<A>(e, 0));
        out[i].d2 = static_cast<double>(readAt<B>(e, sizeof(A)));
    }
}

void namedInts(const DTYPE* src, NAME64DBL* out, int m, std::size_t width)
{
    const char* data = static_cast<const char*>(src->data);
    for (int i = 0; i < m; ++i) {
        // A source record is the name followed directly by a 4-byte integer. With width 16 the
        // stride is 20, so record 2 starts at byte 40 and its integer at 56.
        const char* e = data + static_cast<std::size_t>(i) * (width + 4);
        copyName(out[i].name, e, width);
        out[i].d1 = readAt<std::int32_t>(e, width);
    }
}

template <typename A, typename B>
void namedPairs(const DTYPE* src, NAME64DBLDBL* out, int m, std::size_t width)
{
    const char* data = static_cast<const char*>(src->data);
    // The members are taken as packed, without padding: a 16-character name with a float and an
    // int32 gives 24 bytes, with two doubles 32.
    const std::size_t size = width + sizeof(A) + sizeof(B);
    for (int i = 0; i < m; ++i) {
        const char* e = data + static_cast<std::size_t>(i) * size;
        copyName(out[i].name, e, width);
        out[i].d1 = static_cast<double>(readAt<A>(e, width));
        out[i].d2 = static_cast<double>(readAt<B>(e, width + sizeof(A)));
    }
}

} // namespace

int GetValuesAsDBLDBL(const DTYPE* src, DBLDBL* out, int n)
{
    int m = 0;
    const int cc = vask::numbers::valuesToRead(src, out, n, &m);
    // When there is nothing to read, cc is passed on as it is and out stays untouched, even if cc
    // is success.
    if (cc != vask::cc_success || m < 1)
        return cc;
    switch (vask::fmt::reduced(src->format)) {
    case 526: pairs<float, std::int32_t>(src, out, m, 8); break;
    case 527: pairs<std::int32_t, std::int32_t>(src, out, m, 8); break;
    case 543: pairs<float, float>(src, out, m, 8); break;
    case 552: case 573: copyRecords(src, out, m); break;
    default: return vask::cc_illegal_format;
    }
    return vask::cc_success;
}

int GetValuesAsNAME64DBL(const DTYPE* src, NAME64DBL* out, int n)
{
    int m = 0;
    const int cc = vask::numbers::valuesToRead(src, out, n, &m);
    if (cc != vask::cc_success || m < 1)
        return cc;
    // The format decides the width of the source name, 8 to 64 characters; the target name has 64
    // in each case.
    switch (vask::fmt::reduced(src->format)) {
    case 532: namedInts(src, out, m, 8); break;
    case 533: namedInts(src, out, m, 16); break;
    case 534: namedInts(src, out, m, 32); break;
    case 535: namedInts(src, out, m, 48); break;
    case 549: namedInts(src, out, m, 64); break;
    case 566: case 574: copyRecords(src, out, m); break;
    default: return vask::cc_illegal_format;
    }
    return vask::cc_success;
}

int GetValuesAsNAME64DBLDBL(const DTYPE* src, NAME64DBLDBL* out, int n)
{
    int m = 0;
    const int cc = vask::numbers::valuesToRead(src, out, n, &m);
    if (cc != vask::cc_success || m < 1)
        return cc;
    switch (vask::fmt::reduced(src->format)) {
    case 522: namedPairs<float, std::int32_t>(src, out, m, 16); break;
    case 553: namedPairs<double, double>(src, out, m, 16); break;
    case 554: namedPairs<std::int32_t, std::int32_t>(src, out, m, 16); break;
    case 556: namedPairs<double, double>(src, out, m, 32); break;
    case 557: copyRecords(src, out, m); break;
    default: return vask::cc_illegal_format;
    }
    return vask::cc_success;
}
