// The grayscale JPEG decoder of the module: pixels of a JPEG made with libjpeg's compressor,
// and refusal, never a crash, of everything else.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg_decoder.h"
#include "jpeg_test_image.h"

namespace {

using pykavro::decode_grayscale_jpeg;
using pykavro::jpeg_decode_error;

// The third argument of the decoder is a limit on the pixel count. At 2^30 it lies far above the
// images here, so the tests that pass it succeed or fail on the bytes alone.
constexpr std::size_t no_limit = std::size_t(1) << 30;

TEST(JpegDecoder, DecodesAGrayscaleImageToItsPixels)
{
    const std::vector<unsigned char> pixels = jpeg_test_image::gray_ramp(64, 48);
    const std::vector<unsigned char> jpeg = jpeg_test_image::encode(64, 48, 1, pixels);
    const pykavro::gray_image image = decode_grayscale_jpeg(jpeg.data(), jpeg.size(), no_limit);
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 48u);
    ASSERT_EQ(image.pixels.size(), pixels.size());
    // JPEG compression is lossy, so a decoded pixel may differ from its source by up to 2 grey
    // levels. The size check above keeps both indices in range.
    for (std::size_t k = 0; k < pixels.size(); ++k)
        ASSERT_LE(std::abs(int(image.pixels[k]) - int(pixels[k])), 2) << "pixel " << k;
}

TEST(JpegDecoder, ALimitOfExactlyThePixelCountPasses)
{
    const std::vector<unsigned char> jpeg = jpeg_test_image::encode(16, 8, 1, jpeg_test_image::gray_ramp(16, 8));
    EXPECT_EQ(decode_grayscale_jpeg(jpeg.data(), jpeg.size(), 16 * 8).pixels.size(), 128u);
    // The limit is inclusive: 16 * 8 = 128 pixels pass at 128 and are refused at 127.
    EXPECT_THROW(decode_grayscale_jpeg(jpeg.data(), jpeg.size(), 16 * 8 - 1), jpeg_decode_error);
}

TEST(JpegDecoder, RefusesWhatIsNotAnIntactGrayscaleJpeg)
{
    const std::vector<unsigned char> gray = jpeg_test_image::encode(64, 48, 1, jpeg_test_image::gray_ramp(64, 48));
    // This is a complete JPEG of 16 * 8 pixels with three components, so only its colour gives a
    // reason to refuse it.
    const std::vector<unsigned char> rgb = jpeg_test_image::encode(16, 8, 3, std::vector<unsigned char>(16 * 8 * 3, 90));
    // The cuts run from half the file down to one byte, so the data ends in the scan, in the
    // header and inside the start marker.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"colour image", rgb},
        {"cut in the middle of the scan", std::vector<unsigned char>(gray.begin(), gray.begin() + gray.size() / 2)},
        {"cut inside the header", std::vector<unsigned char>(gray.begin(), gray.begin() + 40)},
        {"only the start marker", {0xFF, 0xD8}},
        {"not a JPEG", std::vector<unsigned char>(500, 0x42)},
        {"a single byte", {0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode_grayscale_jpeg(c.bytes.data(), c.bytes.size(), no_limit), jpeg_decode_error);
    }
    // Zero length must be refused both with a null pointer and with a pointer to real data.
    EXPECT_THROW(decode_grayscale_jpeg(nullptr, 0, no_limit), jpeg_decode_error);
    EXPECT_THROW(decode_grayscale_jpeg(gray.data(), 0, no_limit), jpeg_decode_error);
}

TEST(JpegDecoder, TheErrorCarriesLibjpegsText)
{
    // Zero bytes lack the FF D8 start marker, so decoding stops at the very first check of the
    // format.
    const std::vector<unsigned char> garbage(64, 0x00);
    try {
        decode_grayscale_jpeg(garbage.data(), garbage.size(), no_limit);
        FAIL() << "garbage was decoded";
    } catch (const jpeg_decode_error& error) {
        // Only the presence of a text is required, because the wording belongs to libjpeg.
        EXPECT_NE(std::string(error.what()), "");
    }
}

} // namespace
