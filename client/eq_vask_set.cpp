// The bridge's write: the value laid out in the property's own vask format.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "eq_vask_convert.h"
#include "eq_vask_formats.h"
#include "eq_vask_library.h"
#include "eq_vask_lock.h"
#include "eq_vask_set_headed.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "kavro/svr_con.h"
#include "resolver_nodes.h"

namespace {

using namespace vask_formats;

constexpr int access_read_write = 3;
// This is also the width of the text field in a ustring element. The text starts at byte 16 and 16
// + 80 gives the 96-byte stride used in fill, so a change made for the scratch buffers would also
// change the record layout.
constexpr std::size_t scratch_text = 80;
constexpr std::size_t ustring_text_at = 16;
constexpr std::size_t uname_text_at = 16;
constexpr std::size_t uname_text_width = 16;
// The header is an 80-character comment followed by four 4-byte fields at 80, 84, 88 and 92, which
// puts the first float at byte 96.
constexpr std::size_t spectrum_header = 96;

// Text into a zero-filled field of width bytes, at most width - 1 characters.
void put_text(unsigned char* field, std::size_t width, const char* text)
{
    // The zero test has to come before the copy because width is unsigned and width - 1 would wrap
    // around to a huge bound.
    if (width == 0 || text == nullptr)
        return;
    // No terminator is written. The last byte of the field stays untouched and ends the text
    // because the field was zeroed beforehand; a width of 8 takes at most 7 characters.
    std::memcpy(field, text, strnlen(text, width - 1));
}

// A DATA_TEXT value is taken through get_string without the scratch limit. Any other type is
// turned into text in an 80-byte buffer, which starts zeroed so that it reads as an empty text if
// nothing is put there.
std::string text_argument(const EqData& in)
{
    if (in.type() == DATA_TEXT)
        return in.get_string();
    char scratch[scratch_text] = {};
    in.get_string_arg(scratch, sizeof scratch);
    return scratch;
}

std::string element_text(const EqData& in, int i)
{
    char scratch[scratch_text] = {};
    in.get_string_arg(i, scratch, sizeof scratch);
    return scratch;
}

// T picks both the getter and the stride. Types without a getter of their own here go through
// get_int and are narrowed by the cast, so 300 written as int8_t becomes 44.
template <class T>
void put_numbers(const EqData& in, int n, unsigned char* data)
{
    for (int i = 0; i < n; ++i) {
        T value;
        if constexpr (std::is_same_v<T, double>)
            value = in.get_double(i);
        else if constexpr (std::is_same_v<T, float>)
            value = in.get_float(i);
        else if constexpr (std::is_same_v<T, int64_t>)
            value = in.get_long(i);
        else
            value = static_cast<T>(in.get_int(i));
        vask_put(data, std::size_t(i) * sizeof(T), value);
    }
}

// The buffer (bytes long, zeroed) filled from in for n elements of format; input gets the
// count and data. False when the value cannot be written in this format.
bool fill(const EqData& in, int format, int n, unsigned char* data, std::size_t bytes, DTYPE& input)
{
    // Formats that hold a single record accept exactly one element, so a count of 0 is refused
    // just like a count of 2.
    const bool one = n == 1;
    switch (format) {
    case f_double: put_numbers<double>(in, n, data); return true;
    case f_int16: put_numbers<int16_t>(in, n, data); return true;
    case f_byte: put_numbers<int8_t>(in, n, data); return true;
    case f_int32: case f_boolean: put_numbers<int32_t>(in, n, data); return true;
    case f_float: put_numbers<float>(in, n, data); return true;
    case f_int64: put_numbers<int64_t>(in, n, data); return true;
    case f_char: {
        // The buffer keeps one spare byte for the terminator.
        const std::string text = text_argument(in);
        // The copy stops at n characters and adds no terminator: with n = 5, "abcdefg" leaves
        // "abcde", and the zeroed byte after it ends the text.
        std::memcpy(data, text.data(), std::min<std::size_t>(text.size(), std::size_t(n)));
        return true;
    }
    case f_name8: case f_name16: case f_name32: case f_name48: case f_name64:
        // The field is cut to the room in the buffer, so put_text keeps its final zero byte inside
        // that room and writes nothing when the room is 0.
        put_text(data, std::min<std::size_t>(std::size_t(name_width(format)), bytes), text_argument(in).c_str());
        return true;
    case f_fltint: case f_filter: case f_intint: case f_address: case f_window: {
        if (!one)
            return false;
        if (format == f_fltint || format == f_filter) {
            int i = 0;
            float f1 = 0, f2 = 0, f3 = 0;
            in.get_ifff(&i, &f1, &f2, &f3);
            // Both formats are read with the integer first, but f_fltint stores its float at byte
            // 0 and the integer at byte 4, while f_filter keeps the integer in front.
            if (format == f_fltint) {
                vask_put(data, 0, f1);
                vask_put(data, 4, int32_t(i));
            } else {
                vask_put(data, 0, int32_t(i));
                vask_put(data, 4, f1);
                vask_put(data, 8, f2);
                vask_put(data, 12, f3);
            }
        } else if (format == f_window) {
            long t1 = 0, t2 = 0;
            int i1 = 0, i2 = 0;
            in.get_ttii(&t1, &t2, &i1, &i2);
            // The two times arrive as long and are narrowed here, since the record holds four
            // 32-bit words.
            const int32_t words[4] = {static_cast<int32_t>(t1), static_cast<int32_t>(t2), i1, i2};
            std::memcpy(data, words, sizeof words);
        } else {
            int w[4] = {};
            in.get_iiii(&w[0], &w[1], &w[2], &w[3]);
            const int32_t words[4] = {w[0], w[1], w[2], w[3]};
            // An f_intint record is only the first two words, 8 bytes. The other two are fetched
            // by get_iiii and dropped.
            std::memcpy(data, words, format == f_intint ? 8 : sizeof words);
        }
        return true;
    }
    case f_intfltint:
        for (int i = 0; i < n; ++i) {
            long time = 0;
            float value = 0;
            unsigned char status = 0;
            in.get_tds(&time, &value, &status, i);
            vask_put(data, std::size_t(i) * 12, static_cast<int32_t>(time));
            vask_put(data, std::size_t(i) * 12 + 4, value);
            // The one-byte status is widened to a full 32-bit word, which makes the element 12
            // bytes long.
            vask_put(data, std::size_t(i) * 12 + 8, int32_t(status));
        }
        return true;
    case f_point:
        for (int i = 0; i < n; ++i) {
            float x = 0, y = 0;
            in.get_xy(&x, &y, i);
            vask_put(data, std::size_t(i) * 8, x);
            vask_put(data, std::size_t(i) * 8 + 4, y);
        }
        return true;
    case f_ustring:
        for (int i = 0; i < n; ++i) {
            int i1 = 0;
            float f1 = 0, f2 = 0;
            long time = 0;
            // The text pointer from get_ustr is not used; element_text fetches the text as a
            // bounded copy instead.
            char* ignored = nullptr;
            in.get_ustr(&i1, &f1, &f2, &time, &ignored, i);
            // Element 2 starts at byte 192 and its text at 208, with at most 79 characters before
            // the closing zero.
            unsigned char* at = data + std::size_t(i) * 96;
            vask_put(at, 0, int32_t(i1));
            vask_put(at, 4, f1);
            vask_put(at, 8, f2);
            vask_put(at, 12, static_cast<int32_t>(time));
            put_text(at + ustring_text_at, scratch_text, element_text(in, i).c_str());
        }
        return true;
    case f_uname:
        for (int i = 0; i < n; ++i) {
            int integer = 0;
            float x = 0, y = 0, z = 0;
            char* ignored = nullptr;
            in.get_xyzs(&integer, &x, &y, &z, &ignored, i);
            unsigned char* at = data + std::size_t(i) * 32;
            vask_put(at, 0, int32_t(integer));
            vask_put(at, 4, x);
            vask_put(at, 8, y);
            vask_put(at, 12, z);
            put_text(at + uname_text_at, uname_text_width, element_text(in, i).c_str());
        }
        return true;
    case f_spectrum: {
        const SPECTRUM* spectrum = in.get_spectrum();
        if (spectrum == nullptr)
            return false;
        vask_put_comment(data, spectrum->comment);
        vask_put(data, 80, static_cast<int32_t>(spectrum->time));
        vask_put(data, 84, spectrum->start);
        vask_put(data, 88, spectrum->increment);
        vask_put(data, 92, spectrum->status);
        // Here n counts floats, not spectra. With n = 100 and 60 floats in the value, 60 are
        // copied behind the header and the rest of the body stays zero.
        const std::size_t floats = std::min<std::size_t>(std::size_t(n), spectrum->data.count);
        if (spectrum->data.data != nullptr && floats > 0)
            std::memcpy(data + spectrum_header, spectrum->data.data, floats * sizeof(float));
        return true;
    }
    case f_xml: {
        // The text is not copied into data: the input object is pointed straight at it, and its
        // count becomes the length without the terminator. A null text is still a valid write,
        // with a count of 0.
        char* text = in.get_xml();
        input.data = text;
        input.elemCount = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
        return true;
    }
    case f_null: return true;
    default: return false;
    }
}

} // namespace

// The value is laid into a local buffer, the property is executed with it, and the output object
// is converted into reply. A request refused before the call returns 0 with an error in reply;
// after the call the result follows vask_link_error or the conversion.
int vask_set(EqAdr* address, EqData* input, EqData* reply, kavro::Monitor* monitor, kavro::svr_con* record,
             int write_timeout)
{
    if (kavro::is_loc_multi(*address)) {
        reply->error(illegal_service, get_error_string(illegal_service));
        return 0;
    }
    if (record->vask_format == f_image) {
        reply->error(device_timeout, get_error_string(device_timeout));
        return 0;
    }
    const std::string device = vask_device_name(*address);
    // A record count of 10 and a value of length 4 give n = 4. A missing input or a negative count
    // gives 0.
    const int n = std::max(0, std::min(record->vask_count, input != nullptr ? input->length() : 0));
    // This copy of the record carries n instead of the record's own count, so that vask_buf_len
    // measures the data actually sent.
    kavro::svr_con sized;
    sized.vask_format = record->vask_format;
    sized.vask_count = n;
    sized.vask_type = record->vask_type;
    std::memcpy(sized.vask_tag, record->vask_tag, sizeof sized.vask_tag);
    // One spare byte for the terminator of a "char" text.
    const std::size_t bytes = static_cast<std::size_t>(vask_buf_len(sized)) + 1;
    VaskBuffer buffer;
    unsigned char* data = buffer.room(bytes);

    DTYPE sent{};
    sent.elemCount = static_cast<uint32_t>(n);
    sent.format = static_cast<int16_t>(record->vask_format);
    sent.data = data;
    // The copy is taken before the value is filled in, so later changes to sent do not reach
    // output. Both start on the same buffer, so whatever the call writes through output replaces
    // the value that was sent.
    DTYPE output = sent;
    // "GSPECTRUM" and "MDA" go as one element record pointing at the buffer, with no output
    // object; "KEYVALUE" as pointers to texts, in storage sized from the texts.
    VaskHeadedRecord element;
    std::vector<unsigned char> keyvalues;
    bool with_output = true;

    // The lock object lives until the function returns, so it covers the filling, the call and the
    // conversion of the output.
    const auto lock = vask_bridge_lock();
    static const EqData none;
    const EqData& value = input != nullptr ? *input : none;
    bool filled = false;
    switch (record->vask_format) {
    case f_gspectrum:
        filled = vask_fill_gspectrum(value, n, data, element, sent);
        with_output = false;
        break;
    case f_mda:
        filled = vask_fill_mda(value, n, data, element, sent);
        with_output = false;
        break;
    case f_keyvalue:
        vask_fill_keyvalues(value, n, keyvalues, sent);
        // The storage exists only after the fill, so output, copied earlier, has to be pointed at
        // it by hand.
        output.elemCount = sent.elemCount;
        output.data = sent.data;
        filled = true;
        break;
    // The spare terminator byte is left out of the size passed on, so that no field can claim it.
    default: filled = fill(value, record->vask_format, n, data, bytes - 1, sent); break;
    }
    if (!filled) {
        reply->error(illegal_type, get_error_string(illegal_type));
        return 0;
    }
    const int code = vask_exec(device.c_str(), address->property(), with_output ? &output : nullptr, &sent,
                               access_read_write, write_timeout);
    if (code != 0)
        return vask_link_error(*reply, code, "set") ? 0 : 1;
    // Without an output object the reply keeps what the caller put in it.
    if (!with_output)
        return 1;
    // The count is unsigned and is capped at INT32_MAX first, so the cast cannot turn it negative.
    const int delivered = static_cast<int>(std::min<uint32_t>(output.elemCount, INT32_MAX));
    // The converter bounds its reads by this size, so it must belong to the memory that output
    // points at: the key-value storage or the plain buffer.
    const std::size_t output_bytes = record->vask_format == f_keyvalue ? keyvalues.size() : buffer.size();
    return vask2kavro(*reply, &output, record->vask_format, delivered, monitor, output_bytes) == 0 ? 1 : 0;
}
