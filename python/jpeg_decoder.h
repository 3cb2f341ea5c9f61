#ifndef PYKAVRO_JPEG_DECODER_H
#define PYKAVRO_JPEG_DECODER_H

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace pykavro {

// A decoded grayscale image: height rows of width bytes, row after row.
struct gray_image {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<unsigned char> pixels;
};

// Whatever the decoder refuses: corrupt or truncated data, a colour image.
class jpeg_decode_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes a grayscale JPEG held in memory; throws jpeg_decode_error on any fault, also when
// the image would have more than max_pixels pixels.
gray_image decode_grayscale_jpeg(const unsigned char* data, std::size_t length, std::size_t max_pixels);

} // namespace pykavro

#endif
