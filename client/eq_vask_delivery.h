#ifndef KAVRO_CLIENT_EQ_VASK_DELIVERY_H
#define KAVRO_CLIENT_EQ_VASK_DELIVERY_H

// What a vask call delivered, as the readers of vask2kavro see it: the data, the bytes of
// the buffer they lie in and the element count, so that no reader goes past either.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class EqData;
struct DTYPE;

namespace kavro {
struct Channel;
class Monitor;
} // namespace kavro

namespace vask_delivery {

struct Delivery {
    const unsigned char* data;
    std::size_t bytes;   // of the buffer at data
    int count;           // elements asked for and delivered, 0 or more
    const DTYPE* dtype;

    // Elements of size bytes each that may be read, at most cap.
    int elements(std::size_t size, int cap) const
    {
        if (data == nullptr || size == 0)
            return 0;
        const std::size_t fit = bytes / size;
        return static_cast<int>(std::min<std::size_t>({std::size_t(count), std::size_t(cap), fit}));
    }
    // True when size bytes from offset lie in the buffer.
    bool holds(std::size_t offset, std::size_t size) const
    {
        return data != nullptr && offset <= bytes && size <= bytes - offset;
    }
};

template <class T>
T read_at(const unsigned char* at, std::size_t offset)
{
    T value;
    std::memcpy(&value, at + offset, sizeof value);
    return value;
}

// A text field of width characters, ended by its first zero or its width.
inline std::string text_at(const unsigned char* at, std::size_t offset, std::size_t width)
{
    const char* text = reinterpret_cast<const char*>(at + offset);
    return std::string(text, strnlen(text, width));
}

// Sets error 3 "illegal type" in out.
void set_illegal_type(EqData& out);

// The formats with a header or a body elsewhere. Each gives vask2kavro's result.
int read_spectrum(EqData& out, const Delivery& d);
int read_gspectrum(EqData& out, const Delivery& d);
int read_image(EqData& out, const Delivery& d);
int read_mda(EqData& out, const Delivery& d);
int read_history(EqData& out, const Delivery& d);
int read_keyvalue(EqData& out, const Delivery& d);
// The range of a channel's property as a spectrum's axis, from its property-query record;
// false when the channel has none.
struct SpectrumRange {
    float start = 0;
    float increment = 0;
    std::string units;
};
bool channel_range(const kavro::Channel& channel, SpectrumRange& range);

// A float array as the "SPECTRUM" that out asks for, from the range of the monitor's
// property; false when the monitor has no property-query record.
bool read_float_spectrum(EqData& out, const Delivery& d, kavro::Monitor& monitor);

} // namespace vask_delivery

#endif
