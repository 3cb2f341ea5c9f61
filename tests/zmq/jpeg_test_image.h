#ifndef KAVRO_TESTS_JPEG_TEST_IMAGE_H
#define KAVRO_TESTS_JPEG_TEST_IMAGE_H

// JPEG images for the tests, made with libjpeg's compressor.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

namespace jpeg_test_image {

// The grayscale test pattern: a smooth ramp, so that a high-quality JPEG keeps it within a
// few levels.
inline std::vector<unsigned char> gray_ramp(int width, int height)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[std::size_t(y) * width + x] = static_cast<unsigned char>(2 * x + y);
    return pixels;
}

// pixels: height rows of width * components bytes (components 1: gray, 3: RGB).
inline std::vector<unsigned char> encode(int width, int height, int components, const std::vector<unsigned char>& pixels,
                                         int quality = 100)
{
    if (pixels.size() != std::size_t(width) * height * components)
        throw std::invalid_argument("pixel count does not match the extents");
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + std::size_t(info.next_scanline) * width * components;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<unsigned char> bytes(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return bytes;
}

} // namespace jpeg_test_image

#endif
