/*
 * Builds a list of key and EqData pairs whose contents are fixed, so a test on the other side can
 * compute what it should read back. array_properties creates the list and passes it by reference
 * through the add_ functions, which append to it in turn. Each entry goes through put, directly or
 * by way of put_array: a callable fills a fresh value, which is then moved into the list. Apart
 * from that list the functions share no state. Several image and spectrum entries deliberately
 * carry headers and data that disagree.
 */
#include "kavro_rep_peer_arrays.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpeg_test_image.h"
#include "kavro/PreserveTimestampAndEventId.h"
#include "kavro/Timestamp.h"

namespace {

using Properties = std::vector<std::pair<std::string, EqData>>;

// The callable runs before this returns, so lambdas may capture locals of the caller by reference.
// A key used twice gives two entries; nothing is replaced.
template <class Fill>
void put(Properties& properties, const std::string& key, Fill fill)
{
    EqData value;
    fill(value);
    properties.emplace_back(key, std::move(value));
}

template <class Fill>
void put_array(Properties& properties, const std::string& property, Fill fill)
{
    put(properties, "TEST/ARRAYS/LOC/" + property, fill);
}

// T is spelled out by the callers because it selects the EqData::set overload: plain literals such
// as -3 would otherwise be deduced as int.
template <class T>
void set_all(EqData& value, std::initializer_list<T> elements)
{
    int i = 0;
    for (T element : elements)
        value.set(element, i++);
}

// The length is taken as given and not checked against the extents, so callers can describe data
// that is missing. ebitpp follows from bpp: 2 gives 12, 1 gives 4.
IMH image_header(int width, int height, int bpp, int image_format, int length)
{
    IMH h{};
    h.width = width;
    h.height = height;
    h.aoi_width = width;
    h.aoi_height = height;
    h.x_start = 1;
    h.y_start = 2;
    h.bpp = bpp;
    h.ebitpp = 8 * bpp - 4;
    h.hbin = 3;
    h.vbin = 4;
    h.source_format = 6;
    h.image_format = image_format;
    h.frame = 77;
    h.event = 99;
    h.scale_x = 0.5f;
    h.scale_y = 0.25f;
    h.image_rotation = 90.0f;
    h.fspare2 = 1.5f;
    h.fspare3 = 2.5f;
    h.fspare4 = 3.5f;
    h.image_flags = 1;
    h.ispare2 = 5;
    h.ispare3 = 6;
    h.ispare4 = 7;
    h.length = length;
    return h;
}

// The size passed on is that of the pixels, whatever header.length says. The header is a by-value
// copy, so its address can be handed over without touching the caller's.
void set_image(EqData& value, IMH header, const std::vector<unsigned char>& pixels)
{
    value.set_image(pixels.data(), static_cast<int>(pixels.size()), &header, kavro::PreserveTimestampAndEventId::no);
    value.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(1700000000000000000), 3);
}

// 16-bit pixels counting up row by row (modulo 2^16), in the host's byte order.
std::vector<unsigned char> counting_pixels(int width, int height)
{
    std::vector<unsigned char> bytes(std::size_t(width) * height * 2);
    for (std::size_t k = 0; k < bytes.size() / 2; ++k) {
        // The first wrap comes at k = 65536, which in a 640-wide image is row 102, column 256.
        const auto pixel = static_cast<std::uint16_t>(k);
        std::memcpy(&bytes[2 * k], &pixel, 2);
    }
    return bytes;
}

void add_plain_arrays(Properties& p)
{
    put_array(p, "A_SHORT", [](EqData& v) { set_all<short>(v, {-3, 0, 300}); });
    put_array(p, "A_USHORT", [](EqData& v) { set_all<unsigned short>(v, {0, 65535}); });
    put_array(p, "A_BOOL", [](EqData& v) { set_all<bool>(v, {true, false, true}); });
    put_array(p, "A_INT", [](EqData& v) {
        for (int i = 0; i < 10; ++i)
            v.set(i * i - 5, i);
    });
    put_array(p, "A_UINT", [](EqData& v) { set_all<unsigned int>(v, {4000000000u, 1}); });
    // Both this value and the largest A_ULONG one need a 64-bit long; with 32 bits the braces
    // would reject them as narrowing.
    put_array(p, "A_LONG", [](EqData& v) { set_all<long>(v, {5000000000L, -1}); });
    put_array(p, "A_ULONG", [](EqData& v) { set_all<unsigned long>(v, {18446744073709551615UL, 2}); });
    put_array(p, "A_FLOAT", [](EqData& v) {
        for (int i = 0; i < 10; ++i)
            v.set(0.5f * float(i), i);
    });
    put_array(p, "A_DOUBLE", [](EqData& v) {
        for (int i = 0; i < 10; ++i)
            v.set(1.0 / 3.0 + i, i);
    });
    put_array(p, "A_DOUBLE.EMPTY", [](EqData& v) { v.assign_type(DATA_A_DOUBLE); });
    // Large enough that its reply frame becomes the storage of the value read.
    put_array(p, "A_FLOAT.LARGE", [](EqData& v) {
        // Counting down makes the first call ask for the highest index, so the later ones stay
        // within an extent already reached.
        for (int i = 99999; i >= 0; --i)
            v.set(0.25f * float(i), i);
    });
    put_array(p, "A_BYTE", [](EqData& v) {
        // No byte count is passed, so these eight bytes have to agree with the leading 4 and 2.
        const unsigned char bytes[] = {0, 1, 2, 127, 128, 200, 254, 255};
        v.set_byte(4, 2, 7, 9, 1, bytes);
    });
}

void add_record_arrays(Properties& p)
{
    put_array(p, "A_TDS", [](EqData& v) {
        v.set(TDS{1700000000, 1.5f, 3}, 0);
        v.set(TDS{1700000001, -2.5f, 255}, 1);
    });
    put_array(p, "A_USTR", [](EqData& v) {
        v.set(7, 1.5f, -2.5f, 1700000000L, "first", 0);
        v.set(-8, 0.25f, 4.0f, 1700000001L, "second", 1);
        v.set(0, 0.0f, 0.0f, 0L, "", 2);
    });
    put_array(p, "A_XY", [](EqData& v) {
        for (int i = 0; i < 3; ++i)
            v.set(XY{float(i), 10.0f * float(i)}, i);
    });
    put_array(p, "A_XYZS", [](EqData& v) {
        v.set_xyzs(1, 1.0f, 2.0f, 3.0f, "here", 0);
        v.set_xyzs(2, -1.0f, -2.0f, -3.0f, "there", 1);
    });
}

void add_multi_dimensional(Properties& p)
{
    put_array(p, "MDA_DOUBLE", [](EqData& v) {
        // The shape must be set before get_mdad, whose buffer the loop then fills directly. The
        // bound 12 is 3 x 4 and has to change with dims.
        const int dims[] = {3, 4};
        v.set_dimsd(dims, 2, "grid", 0.0);
        MDA_DOUBLE* mda = v.get_mdad();
        for (int k = 0; k < 12; ++k)
            mda->data.data[k] = 0.5 * k;
    });
    put_array(p, "MDA_FLOAT", [](EqData& v) {
        const int dims[] = {2, 3, 2};
        v.set_dims(dims, 3, "cube", 0.0f);
        MDA_FLOAT* mda = v.get_mda();
        for (int k = 0; k < 12; ++k)
            mda->data.data[k] = float(k);
    });
}

void add_images(Properties& p)
{
    put_array(p, "IMAGE", [](EqData& v) { set_image(v, image_header(640, 480, 2, 0, 614400), counting_pixels(640, 480)); });
    put_array(p, "IMAGE.8BIT", [](EqData& v) {
        set_image(v, image_header(4, 2, 1, 0, 8), {0, 1, 2, 3, 250, 251, 252, 253});
    });
    // The header promises 640 x 480 x 2 bytes; only 1000 are there.
    put_array(p, "IMAGE.SHORT", [](EqData& v) {
        std::vector<unsigned char> bytes = counting_pixels(640, 480);
        // That is 500 pixels, not even the first row of 640.
        bytes.resize(1000);
        set_image(v, image_header(640, 480, 2, 0, 614400), bytes);
    });
    put_array(p, "IMAGE.EMPTY", [](EqData& v) { set_image(v, image_header(640, 480, 2, 0, 0), {}); });
    // Four bytes would suit a raw 2 x 2 image, so only the format number sets this apart from the
    // raw cases.
    put_array(p, "IMAGE.FORMAT3", [](EqData& v) { set_image(v, image_header(2, 2, 1, 3, 4), {1, 2, 3, 4}); });
    const std::vector<unsigned char> gray = jpeg_test_image::encode(64, 48, 1, jpeg_test_image::gray_ramp(64, 48));
    // The decoded extents count, not the header's area of interest.
    put_array(p, "IMAGE.JPEG", [&](EqData& v) {
        IMH h = image_header(10, 10, 1, 5, int(gray.size()));
        set_image(v, h, gray);
    });
    put_array(p, "IMAGE.JPEG.CUT", [&](EqData& v) {
        // The header length is that of the cut data, so the loss shows only when the stream is
        // decoded.
        const std::vector<unsigned char> cut(gray.begin(), gray.begin() + gray.size() / 2);
        set_image(v, image_header(64, 48, 1, 5, int(cut.size())), cut);
    });
    put_array(p, "IMAGE.JPEG.RGB", [](EqData& v) {
        // Three components per pixel, while the header still says one byte per pixel.
        const std::vector<unsigned char> rgb = jpeg_test_image::encode(16, 8, 3, std::vector<unsigned char>(16 * 8 * 3, 90));
        set_image(v, image_header(16, 8, 1, 5, int(rgb.size())), rgb);
    });
}

void add_spectra(Properties& p)
{
    put_array(p, "SPECTRUM", [](EqData& v) {
        const float samples[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
        v.set("spectrum comment", 1700000123L, 10.0f, 0.5f, 7u, samples, 5);
    });
    put_array(p, "SPECTRUM.EMPTY", [](EqData& v) { v.set("empty", 1700000123L, 0.0f, 1.0f, 0u, nullptr, 0); });
    put_array(p, "GSPECTRUM", [](EqData& v) {
        const float samples[] = {1, 2, 3, 4, 5, 6};
        v.set(9u, 2, 3, 10.0f, "grouped", 1700000123L, 0.0f, 1.0f, 4u, samples, 6);
        float statistics[24] = {};
        statistics[0] = 1.5f;
        statistics[4] = 9.0f;   // announced by no bit: must not appear
        int timing[8] = {};
        timing[0] = 42;
        // Bit 0 announces statistics[0]. With 24 statistics ahead of the timings, bit 24 falls on
        // timing[0].
        v.set_spec_extras(0, statistics, (1u << 0) | (1u << 24));
        v.set_spec_extras(1, timing, 0);
    });
    put_array(p, "GSPECTRUM.NOSIZE", [](EqData& v) {
        const float samples[] = {1, 2, 3};
        // Three samples with a group size of 0, so the number of groups cannot be found by
        // division.
        v.set(9u, 2, 0, 10.0f, "no group size", 1700000123L, 0.0f, 1.0f, 4u, samples, 3);
    });
}

void add_bench_values(Properties& p)
{
    put(p, "TEST/BENCH/LOC/IMAGE", [](EqData& v) {
        set_image(v, image_header(2048, 2048, 2, 0, 8388608), counting_pixels(2048, 2048));
    });
    put(p, "TEST/BENCH/LOC/A_FLOAT", [](EqData& v) {
        const int count = int(eq_limits::a_float);
        // Setting the last element first stretches the array to its full count; without it the raw
        // writes below would run past its elements.
        v.set(0.0f, count - 1);
        float* elements = v.get_float_array();
        for (int i = 0; i < count; ++i)
            elements[i] = 0.25f * float(i);
    });
}

} // namespace

// Every call builds all values anew. The benchmark entries come last, so the positions of the
// others do not depend on the environment.
std::vector<std::pair<std::string, EqData>> array_properties()
{
    Properties properties;
    add_plain_arrays(properties);
    add_record_arrays(properties);
    add_multi_dimensional(properties);
    add_images(properties);
    add_spectra(properties);
    // Only the benchmark pays for building its large values.
    const char* bench = std::getenv("KAVRO_REP_PEER_BENCH");
    // Only the exact text "1" counts. The null test must come first, since strcmp may not be given
    // a null pointer.
    if (bench != nullptr && std::strcmp(bench, "1") == 0)
        add_bench_values(properties);
    return properties;
}
