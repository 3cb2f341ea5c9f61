// Data values sorted in place.
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "toolkit_text.h"
#include "vask/syslib_strings.h"
#include "vask/toolkit.h"

namespace {

using vask::text::readAt;

constexpr std::size_t largest_element = 64;

// Insertion sort of count elements of size bytes by less(a, b) on their bytes: an element out
// of order goes in front of the first earlier one whose key is not less than its own.
template <typename Less>
void insertionSort(char* data, std::uint32_t count, std::size_t size, Less less)
{
    char held[largest_element];
    for (std::uint32_t k = 1; k < count; ++k) {
        char* x = data + k * size;
        if (!less(x, x - size))
            continue;
        std::uint32_t j = 0;
        while (less(data + j * size, x))
            ++j;
        std::memcpy(held, x, size);
        std::memmove(data + (j + 1) * size, data + j * size, (k - j) * size);
        std::memcpy(data + j * size, held, size);
    }
}

// Keys of type K at the start of each element.
template <typename K>
void sortByKey(char* data, std::uint32_t count, std::size_t size)
{
    insertionSort(data, count, size, [](const char* a, const char* b) { return readAt<K>(a, 0) < readAt<K>(b, 0); });
}

void sortNames(char* data, std::uint32_t count, int width)
{
    insertionSort(data, count, static_cast<std::size_t>(width),
                  [width](const char* a, const char* b) { return strnicmp(a, b, width) < 0; });
}

} // namespace

int sortDataValues(DTYPE* dtype)
{
    if (dtype == nullptr)
        return vask::cc_argument_list_error;
    if (dtype->elemCount < 2)
        return vask::cc_success;
    if (dtype->data == nullptr)
        return vask::cc_argument_list_error;
    char* data = static_cast<char*>(dtype->data);
    const std::uint32_t count = dtype->elemCount;
    switch (vask::fmt::reduced(dtype->format)) {
    case 512: sortByKey<double>(data, count, 8); break;
    case 513: sortByKey<std::int16_t>(data, count, 2); break;
    case 576: sortByKey<std::uint16_t>(data, count, 2); break;
    case 515: sortByKey<std::int32_t>(data, count, 4); break;
    case 577: sortByKey<std::uint32_t>(data, count, 4); break;
    case 517: sortByKey<float>(data, count, 4); break;
    case 527: sortByKey<std::int32_t>(data, count, 8); break;
    case 552: sortByKey<double>(data, count, 16); break;
    case 521: sortNames(data, count, 16); break;
    case 525: sortNames(data, count, 32); break;
    case 548: sortNames(data, count, 64); break;
    default: return vask::cc_illegal_format;
    }
    return vask::cc_success;
}
