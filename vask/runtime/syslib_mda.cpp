/*
 * Builds multi-dimensional array objects, finds single elements by their indexes and describes an
 * object through a DTYPE. The elements lie in one flat buffer with the last index running fastest.
 * MakeMDA fills the header that the other two functions depend on, and both refuse a header whose
 * dimension count is out of range. The buffer is either the one given to MakeMDA or, when that was
 * null, one that MDAtoDTYPE allocates; until then element references come back null.
 */
#include "vask/syslib_mda.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "codes.h"
#include "formats.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"

namespace {

bool hasValidDimensions(const MDAHeader& header)
{
    return header.ndim >= 1 && header.ndim <= mdaMaxDimensions;
}

void noteRefused(int code)
{
    msglog(code, "Get MDA element reference : %.32s", cc2str(code));
}

// The product of the dimension lengths: false for a negative length or one above INT_MAX.
bool elementCount(const MDAHeader& header, int* count)
{
    long long product = 1;
    for (int d = 0; d < header.ndim; ++d) {
        if (header.dim[d].len < 0)
            return false;
        // Testing after every factor keeps the product within INT_MAX before the next
        // multiplication. A zero length makes the count 0 and still returns true, so the caller
        // has to test for it.
        product *= header.dim[d].len;
        if (product > INT_MAX)
            return false;
    }
    *count = static_cast<int>(product);
    return true;
}

} // namespace

int MakeMDA(MDAObject* object, const char* comment, int format, void* data, int ndim, ...)
{
    if (object == nullptr)
        return vask::cc_argument_list_error;
    if (ndim < 1)
        return vask::cc_dimension_error;
    // Only the first mdaMaxDimensions dimension arguments are read after this; the surplus ones
    // are ignored.
    if (ndim > mdaMaxDimensions) {
        ndim = mdaMaxDimensions;
        msglog(0, "multi-dimensional array number dimensions truncated to %d", ndim);
    }
    // The header's ndim stays 0 until all dimensions are read, so an object abandoned at a null
    // dimension is refused by hasValidDimensions.
    std::memset(object, 0, sizeof *object);

    std::va_list dimensions;
    va_start(dimensions, ndim);
    for (int d = 0; d < ndim; ++d) {
        const MDADimension* dimension = va_arg(dimensions, const MDADimension*);
        if (dimension == nullptr) {
            va_end(dimensions);
            return vask::cc_argument_list_error;
        }
        object->hdr.dim[d] = *dimension;
    }
    va_end(dimensions);

    // A comment as long as the field or longer fills it without a terminating zero; a shorter one
    // keeps the zeros from the memset.
    if (comment != nullptr)
        std::memcpy(object->hdr.cmt, comment, strnlen(comment, sizeof object->hdr.cmt));
    object->hdr.fmt = format;
    object->hdr.ndim = ndim;
    object->data = data;
    return vask::cc_success;
}

void* GetMDAElemRef(const MDAObject* object, ...)
{
    if (object == nullptr)
        return nullptr;
    const MDAHeader& header = object->hdr;
    if (!hasValidDimensions(header)) {
        noteRefused(vask::cc_invalid_data);
        return nullptr;
    }
    std::va_list indexes;
    va_start(indexes, object);
    // Each index is below its length, so the offset stays below the product of the lengths,
    // which a buffer of that many elements covers.
    long long linear = 0;
    int refused = vask::cc_success;
    // Each step scales the position so far by the current length and adds the index. With lengths
    // 3 and 4, indexes 1 and 2 give 1, then 1 * 4 + 2 = 6, which for 4-byte elements is offset 24.
    for (int d = 0; d < header.ndim && refused == vask::cc_success; ++d) {
        const int index = va_arg(indexes, int);
        if (index < 0)
            refused = vask::cc_argument_list_error;
        else if (index >= header.dim[d].len)
            refused = vask::cc_invalid_index;
        else if (__builtin_mul_overflow(linear, static_cast<long long>(header.dim[d].len), &linear))
            refused = vask::cc_invalid_index;
        else
            linear += index;
    }
    va_end(indexes);
    if (refused != vask::cc_success) {
        noteRefused(refused);
        return nullptr;
    }
    long long offset = 0;
    const long long elementSize = GetFormatSize(header.fmt);
    if (__builtin_mul_overflow(linear, elementSize, &offset)) {
        noteRefused(vask::cc_invalid_index);
        return nullptr;
    }
    // Tested last, so that bad indexes are logged even for an object without data; the lack of
    // data itself is not logged.
    if (object->data == nullptr)
        return nullptr;
    return static_cast<char*>(object->data) + offset;
}

int MDAtoDTYPE(DTYPE* dtype, MDAObject* object, int count)
{
    if (dtype == nullptr || object == nullptr)
        return vask::cc_argument_list_error;
    if (!hasValidDimensions(object->hdr))
        return vask::cc_invalid_data;
    dtype->format = vask::fmt::mda;
    // A count of zero or less asks for the whole array, so lengths 3 and 4 give 12. A positive
    // count is taken as given.
    if (count <= 0 && !elementCount(object->hdr, &count))
        return vask::cc_dimension_error;
    if (count == 0)
        return vask::cc_dimension_error;
    dtype->elemCount = static_cast<std::uint32_t>(count);
    // The DTYPE points at the object, not at its elements, so the object must outlive this use of
    // it.
    dtype->data = object;
    // The zeroed buffer stays in the object, so a later call finds it and allocates no other.
    if (object->data == nullptr) {
        const std::size_t elementSize = static_cast<std::size_t>(GetFormatSize(object->hdr.fmt));
        object->data = std::calloc(static_cast<std::size_t>(count), elementSize);
        // calloc may return null for a request of zero bytes, which is not a shortage of memory.
        if (object->data == nullptr && elementSize != 0)
            return vask::cc_out_of_local_memory;
    }
    // The format field says only that this is an array; the tag carries the name of the element
    // format.
    const char* elementName = itof(object->hdr.fmt);
    std::memset(dtype->tag, 0, sizeof dtype->tag);
    std::memcpy(dtype->tag, elementName, strnlen(elementName, sizeof dtype->tag));
    return vask::cc_success;
}
