// Where the numeric readers and writers find the numbers of each data format.
#include "toolkit_numbers.h"

#include "runtime/codes.h"
#include "runtime/formats.h"

namespace vask::numbers {

namespace {

constexpr std::size_t spectrum_header_size = 96;

// Describes where the numbers lie without touching them: number i sits at offset + i * stride. The
// const is dropped because the one Layout type serves both sources and destinations.
Layout at(Type type, const void* data, std::size_t offset, std::size_t stride, bool downward = false)
{
    return {type, static_cast<char*>(const_cast<void*>(data)) + offset, stride, downward};
}

} // namespace

// Compares the code as given, so a caller holding an unreduced format has to reduce it first.
bool isTextArrayFormat(int code)
{
    switch (code) {
    case vask::fmt::char_: case 520: case 521: case 525: case 531: case 548: case vask::fmt::string:
        return true;
    default:
        return false;
    }
}

std::size_t arrayElementSize(int format)
{
    const int code = vask::fmt::reduced(format);
    // An element of the string format is a pointer to its text, so its size is that of a pointer.
    return code == vask::fmt::string ? sizeof(char*) : static_cast<std::size_t>(GetFormatSize(code));
}

// Gives the smaller of the two counts in *m: 10 elements and n of 4 give 4. On an error *m is not
// set, so the code must be checked first.
int valuesToRead(const DTYPE* src, const void* out, int n, int* m)
{
    if (src == nullptr || out == nullptr || src->data == nullptr)
        return vask::cc_argument_list_error;
    if (src->elemCount == 0 || n < 1)
        return vask::cc_dimension_error;
    const int count = static_cast<int>(src->elemCount);
    *m = count < n ? count : n;
    return vask::cc_success;
}

// Maps a format to the one number read from each element. src and its data must have been checked
// before, as valuesToRead does. On an error *layout is left as it was.
int sourceLayout(const DTYPE* src, int flag, Layout* layout)
{
    const void* d = src->data;
    switch (vask::fmt::reduced(src->format)) {
    case 512: *layout = at(Type::f64, d, 0, 8); break;
    case 517: *layout = at(Type::f32, d, 0, 4); break;
    case 514: case 562: *layout = at(Type::u8, d, 0, 1, true); break;
    case 513: case 563: case 576: *layout = at(Type::s16, d, 0, 2, true); break;
    case 515: case 564: case 577: *layout = at(Type::s32, d, 0, 4, true); break;
    case 518: case 578: *layout = at(Type::s64, d, 0, 8); break;
    // The flag decides whether a boolean takes one byte or four, so the same flag has to describe
    // the data that is read.
    case 545:
        *layout = vask::text::booleanIsByte(flag) ? at(Type::u8, d, 0, 1, true) : at(Type::s32, d, 0, 4, true);
        break;
    // In record formats the stride is the whole record and the offset leads to the number in it.
    // Here the third value lies at 16 + 2 * 24 = 64.
    case 522: *layout = at(Type::f32, d, 16, 24); break;
    case 526: *layout = at(Type::f32, d, 0, 8); break;
    case 527: *layout = at(Type::s32, d, 0, 8); break;
    case 530: *layout = at(Type::f32, d, 4, 12); break;
    case 537: case 538: *layout = at(Type::f32, d, 0, 12); break;
    case 541: *layout = at(Type::s32, d, 0, 16); break;
    case 543: *layout = at(Type::f32, d, 0, 8); break;
    case 552: case 573: *layout = at(Type::f64, d, 0, 16); break;
    case 553: *layout = at(Type::f64, d, 16, 32); break;
    case 554: *layout = at(Type::s32, d, 16, 24); break;
    case 555: *layout = at(Type::s32, d, 0, 12); break;
    case 556: *layout = at(Type::f64, d, 32, 48); break;
    case 557: *layout = at(Type::f64, d, 64, 80); break;
    // The header stands once before the values, so it is an offset and the stride is a plain 4
    // bytes.
    case vask::fmt::spectrum: *layout = at(Type::f32, d, spectrum_header_size, 4); break;
    case vask::fmt::gspectrum: {
        const void* body = GetFormatBodyPtr(d, vask::fmt::gspectrum);
        // The position of the values comes from the data here, so the lookup can fail, unlike the
        // fixed offsets above.
        if (body == nullptr)
            return vask::cc_argument_list_error;
        *layout = at(Type::f32, body, 0, 4);
        break;
    }
    default:
        return vask::cc_illegal_format;
    }
    return vask::cc_success;
}

// Accepts fewer formats than sourceLayout: most records can be read as numbers but not written,
// since only one of their members would be filled.
int destinationLayout(const DTYPE* dst, int flag, Layout* layout)
{
    void* d = dst->data;
    switch (vask::fmt::reduced(dst->format)) {
    case 512: *layout = at(Type::f64, d, 0, 8); break;
    // Addresses the first double of each 16-byte element. The other 8 bytes are not covered by
    // this layout.
    case 552: case 573: *layout = at(Type::f64, d, 0, 16); break;
    case 517: *layout = at(Type::f32, d, 0, 4); break;
    case 514: case 562: *layout = at(Type::u8, d, 0, 1); break;
    case 513: case 563: case 576: *layout = at(Type::s16, d, 0, 2); break;
    case 515: *layout = at(Type::s32, d, 0, 4); break;
    // Unsigned here, while sourceLayout reads the same formats as signed. The 64-bit format 578
    // differs in the same way, so the two tables cannot be merged as they stand.
    case 564: case 577: *layout = at(Type::u32, d, 0, 4); break;
    case 518: *layout = at(Type::s64, d, 0, 8); break;
    case 578: *layout = at(Type::u64, d, 0, 8); break;
    // 32-bit booleans keep the value's low 32 bits (through the 64-bit intermediate).
    case 545: *layout = vask::text::booleanIsByte(flag) ? at(Type::truthByte, d, 0, 1) : at(Type::u32, d, 0, 4);
        break;
    default:
        return vask::cc_illegal_format;
    }
    return vask::cc_success;
}

} // namespace vask::numbers
