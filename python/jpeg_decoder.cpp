#include "jpeg_decoder.h"

#include <cstdio>
#include <limits>
#include <memory>

#include <jpeglib.h>

namespace pykavro {

namespace {

// libjpeg's default error exit ends the process; this one leaves the decoder by throwing.
[[noreturn]] void throw_on_error(j_common_ptr info)
{
    char message[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, message);
    throw jpeg_decode_error(message);
}

// Warnings (level -1) report corrupt data, such as a stream cut short, which libjpeg would
// otherwise fill with grey; such an image is refused rather than returned as if intact.
void throw_on_warning(j_common_ptr info, int level)
{
    if (level < 0)
        throw_on_error(info);
}

struct decompressor_release {
    void operator()(jpeg_decompress_struct* info) const noexcept { jpeg_destroy_decompress(info); }
};

} // namespace

gray_image decode_grayscale_jpeg(const unsigned char* data, std::size_t length, std::size_t max_pixels)
{
    if (data == nullptr || length == 0)
        throw jpeg_decode_error("no JPEG data");
    if (length > std::numeric_limits<unsigned long>::max())
        throw jpeg_decode_error("JPEG data too long");

    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = throw_on_error;
    errors.emit_message = throw_on_warning;
    jpeg_CreateDecompress(&info, JPEG_LIB_VERSION, sizeof info);
    const std::unique_ptr<jpeg_decompress_struct, decompressor_release> release(&info);

    jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    if (info.output_components != 1)
        throw jpeg_decode_error("JPEG is not grayscale");
    // The header comes from outside: its extents are checked before the rows are allocated.
    if (info.output_width == 0 || info.output_height > max_pixels / info.output_width)
        throw jpeg_decode_error("JPEG image too large");

    gray_image image;
    image.width = info.output_width;
    image.height = info.output_height;
    image.pixels.assign(image.width * image.height, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.pixels.data() + static_cast<std::size_t>(info.output_scanline) * image.width;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return image;
}

} // namespace pykavro
