// A delivered vask data object as an EqData value: the stamp and the plain formats.

#include <cmath>
#include <string>

#include "eq_vask_convert.h"
#include "eq_vask_delivery.h"
#include "eq_vask_formats.h"
#include "kavro/Monitor.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"

namespace vask_delivery {

void set_illegal_type(EqData& out)
{
    out.error(illegal_type, get_error_string(illegal_type));
}

} // namespace vask_delivery

namespace {

using namespace vask_formats;
using vask_delivery::Delivery;
using vask_delivery::set_illegal_type;
using vask_delivery::read_at;
using vask_delivery::text_at;

// These caps limit how many elements an array read passes on, whatever count was delivered.
constexpr int double_cap = 0x20000;
constexpr int integer_cap = 0x40000;
constexpr int small_record_cap = 8192;
constexpr int ustr_cap = 4000;
constexpr int tds_cap = 2000;
constexpr int xyzs_cap = 1000;

// The time of the data object: whole seconds and microseconds; 0 (now) for a time that is
// no date.
void stamp(EqData& out, const DTYPE& dtype)
{
    const double t = dtype.timeStamp;
    long seconds = 0;
    int microseconds = 0;
    // The upper limit lies just below the largest 64-bit signed value, so the cast to long stays
    // defined. A time of 12.5 becomes 12 seconds and 500000 microseconds.
    if (std::isfinite(t) && t >= 0 && t < 9.2e18) {
        seconds = static_cast<long>(t);
        microseconds = static_cast<int>((t - static_cast<double>(seconds)) * 1000000);
    }
    out.time(seconds, microseconds);
    out.mpnum(static_cast<long>(static_cast<int32_t>(dtype.sysStamp)));
    // The error is reset here, before any reader runs, so that an illegal type reported by a
    // reader is what remains.
    out.error(0);
}

// One element per index, written by set_element(data of element i, i), after the array type.
template <class SetElement>
void read_elements(EqData& out, int type, const Delivery& d, std::size_t size, int cap, SetElement set_element)
{
    out.set_type(type);
    const int n = d.elements(size, cap);
    for (int i = 0; i < n; ++i)
        set_element(d.data + std::size_t(i) * size, i);
}

// A scalar needs one whole element.
template <class SetScalar>
int read_scalar(EqData& out, const Delivery& d, std::size_t size, SetScalar set_scalar)
{
    // When the element is missing or cut short, the setter is not called and the caller gets 1; a
    // result of 0 means the value was set.
    if (d.count < 1 || !d.holds(0, size)) {
        set_illegal_type(out);
        return 1;
    }
    set_scalar(d.data);
    return 0;
}

int read_numbers(EqData& out, const Delivery& d, int format, int count)
{
    // The requested count, not the delivered one, chooses between scalar and array. If one element
    // was asked for and none came, read_scalar reports an illegal type; an array request with
    // nothing delivered gives an array type without elements and still succeeds.
    switch (format) {
    case f_double:
        if (count == 1)
            return read_scalar(out, d, 8, [&](const unsigned char* p) { out.set(read_at<double>(p, 0)); });
        read_elements(out, DATA_A_DOUBLE, d, 8, double_cap,
                      [&](const unsigned char* p, int i) { out.set(read_at<double>(p, 0), i); });
        return 0;
    // There is no scalar branch for this format, nor for f_int64 below: even a single element is
    // set as an array.
    case f_int16:
        read_elements(out, DATA_A_SHORT, d, 2, integer_cap,
                      [&](const unsigned char* p, int i) { out.set(read_at<short>(p, 0), i); });
        return 0;
    case f_byte:
        // The byte is read as unsigned, so 0xFF becomes 255.
        if (count == 1)
            return read_scalar(out, d, 1, [&](const unsigned char* p) { out.set(int(p[0])); });
        read_elements(out, DATA_A_INT, d, 1, integer_cap, [&](const unsigned char* p, int i) { out.set(int(p[0]), i); });
        return 0;
    case f_int32:
        if (count == 1)
            return read_scalar(out, d, 4, [&](const unsigned char* p) { out.set(read_at<int32_t>(p, 0)); });
        read_elements(out, DATA_A_INT, d, 4, integer_cap,
                      [&](const unsigned char* p, int i) { out.set(int(read_at<int32_t>(p, 0)), i); });
        return 0;
    case f_float:
        if (count == 1)
            return read_scalar(out, d, 4, [&](const unsigned char* p) { out.set(read_at<float>(p, 0)); });
        read_elements(out, DATA_A_FLOAT, d, 4, integer_cap,
                      [&](const unsigned char* p, int i) { out.set(read_at<float>(p, 0), i); });
        return 0;
    case f_int64:
        read_elements(out, DATA_A_LONG, d, 8, integer_cap,
                      [&](const unsigned char* p, int i) { out.set(long(read_at<int64_t>(p, 0)), i); });
        return 0;
    case f_boolean:
        if (count == 1)
            return read_scalar(out, d, 4, [&](const unsigned char* p) { out.set(read_at<int32_t>(p, 0) != 0); });
        read_elements(out, DATA_A_BOOL, d, 4, small_record_cap,
                      [&](const unsigned char* p, int i) { out.set(int(read_at<int32_t>(p, 0)), i); });
        return 0;
    default:
        set_illegal_type(out);
        return 1;
    }
}

// "char" and "xml": at most the delivered characters, up to the first zero.
std::string delivered_text(const Delivery& d)
{
    if (d.data == nullptr)
        return std::string();
    // Both limits matter: a count of 20 in a buffer of 12 bytes lets at most 12 characters be
    // read.
    return text_at(d.data, 0, std::min<std::size_t>(std::size_t(d.count), d.bytes));
}

int read_names(EqData& out, const Delivery& d, int format, int count)
{
    const std::size_t width = std::size_t(name_width(format));
    if (count == 1)
        return read_scalar(out, d, width, [&](const unsigned char* p) { out.set(text_at(p, 0, width).c_str()); });
    // Several names become USTR elements whose number fields are all zero. Passing the delivered
    // count as the cap means that no extra limit applies to this format.
    read_elements(out, DATA_A_USTR, d, width, d.count,
                  [&](const unsigned char* p, int i) { out.set(0, 0.0f, 0.0f, 0L, text_at(p, 0, width), i); });
    return 0;
}

int read_records(EqData& out, const Delivery& d, int format, int count)
{
    switch (format) {
    case f_name16fltint:
        // The 24-byte element is a 16-character name, a float at 16 and an integer at 20; the
        // setter takes the integer first.
        read_elements(out, DATA_A_USTR, d, 24, ustr_cap, [&](const unsigned char* p, int i) {
            out.set(read_at<int32_t>(p, 20), read_at<float>(p, 16), 0.0f, 0L, text_at(p, 0, 16), i);
        });
        return 0;
    case f_fltint:
        // Only the single form of this format can be read. Leaving the switch leads to the shared
        // illegal-type exit at the end.
        if (count != 1)
            break;
        return read_scalar(out, d, 8, [&](const unsigned char* p) {
            // The integer lies behind the float in the record, as fill writes it, but goes first
            // into the four-part value; the last two parts are filled with zeros.
            out.set(read_at<int32_t>(p, 4), read_at<float>(p, 0), 0.0f, 0.0f);
        });
    case f_intint:
        if (count != 1)
            break;
        return read_scalar(out, d, 8,
                           [&](const unsigned char* p) { out.set(read_at<int32_t>(p, 0), read_at<int32_t>(p, 4), 0, 0); });
    case f_intfltint:
        if (count == 1)
            return read_scalar(out, d, 12, [&](const unsigned char* p) {
                // The status occupies a 4-byte word, of which only the first byte is taken.
                out.set(long(read_at<int32_t>(p, 0)), read_at<float>(p, 4), p[8]);
            });
        read_elements(out, DATA_A_TDS, d, 12, tds_cap, [&](const unsigned char* p, int i) {
            out.set(long(read_at<int32_t>(p, 0)), read_at<float>(p, 4), p[8], i);
        });
        return 0;
    case f_ustring:
        read_elements(out, DATA_A_USTR, d, 96, ustr_cap, [&](const unsigned char* p, int i) {
            out.set(read_at<int32_t>(p, 0), read_at<float>(p, 4), read_at<float>(p, 8), long(read_at<int32_t>(p, 12)),
                    text_at(p, 16, 80), i);
        });
        return 0;
    // The requested count is not looked at for this format or the next two: the first record is
    // read as a scalar.
    case f_filter:
        return read_scalar(out, d, 16, [&](const unsigned char* p) {
            out.set(read_at<int32_t>(p, 0), read_at<float>(p, 4), read_at<float>(p, 8), read_at<float>(p, 12));
        });
    case f_address:
        return read_scalar(out, d, 16, [&](const unsigned char* p) {
            out.set(read_at<int32_t>(p, 0), read_at<int32_t>(p, 4), read_at<int32_t>(p, 8), read_at<int32_t>(p, 12));
        });
    case f_window:
        return read_scalar(out, d, 16, [&](const unsigned char* p) {
            // The record is four 32-bit words, just like f_address. Widening the first two to long
            // is what makes this a different set call from the one with four integers.
            out.set(long(read_at<int32_t>(p, 0)), long(read_at<int32_t>(p, 4)), read_at<int32_t>(p, 8),
                    read_at<int32_t>(p, 12));
        });
    case f_point:
        if (count == 1)
            return read_scalar(out, d, 8, [&](const unsigned char* p) { out.set(read_at<float>(p, 0), read_at<float>(p, 4)); });
        read_elements(out, DATA_A_XY, d, 8, small_record_cap,
                      [&](const unsigned char* p, int i) { out.set(read_at<float>(p, 0), read_at<float>(p, 4), i); });
        return 0;
    case f_uname:
        read_elements(out, DATA_A_XYZS, d, 32, xyzs_cap, [&](const unsigned char* p, int i) {
            out.set_xyzs(read_at<int32_t>(p, 0), read_at<float>(p, 4), read_at<float>(p, 8), read_at<float>(p, 12),
                         text_at(p, 16, 16).c_str(), i);
        });
        return 0;
    default:
        break;
    }
    // Formats not listed above and single-record formats asked for with another count end here.
    set_illegal_type(out);
    return 1;
}

} // namespace

int vask2kavro(EqData& out, const DTYPE* dtype, int format, int count, kavro::Monitor* monitor,
               std::size_t buffer_bytes)
{
    using namespace vask_delivery;
    // Without a data object nothing is changed in out, not even its time, and the result is still
    // 0.
    if (dtype == nullptr)
        return 0;
    // The stamp comes before the dispatch, so even a value that is then refused carries the time
    // of the data object.
    stamp(out, *dtype);
    // The delivered count bounds every reader; a count that is no count holds nothing.
    const int delivered = static_cast<int32_t>(dtype->elemCount);
    // A requested count of 10 with 4 delivered gives 4. A delivered count of 0xFFFFFFFF turns into
    // -1 as a signed number and so gives 0.
    const Delivery d{static_cast<const unsigned char*>(dtype->data), buffer_bytes,
                     std::max(std::min(count, delivered), 0), dtype};

    switch (format) {
    case f_null: out.set_type(DATA_NULL); return 0;
    case f_double: case f_int16: case f_byte: case f_int32: case f_int64: case f_boolean:
        return read_numbers(out, d, format, count);
    case f_float:
        // Floats become a spectrum only if the caller had already set out to that type and a
        // monitor is there to supply the range. If the range cannot be found, read_float_spectrum
        // returns false with out unchanged, and the floats are read as plain numbers.
        if (count != 1 && monitor != nullptr && out.type() == DATA_SPECTRUM && read_float_spectrum(out, d, *monitor))
            return 0;
        return read_numbers(out, d, format, count);
    case f_char:
        out.set_type(DATA_TEXT);
        out.set(delivered_text(d));
        return 0;
    case f_xml:
        // With a count of 0 the previous content of out stays, whereas f_char above sets an empty
        // text.
        if (count > 0)
            out.set_xml(delivered_text(d));
        return 0;
    case f_name8: case f_name16: case f_name32: case f_name48: case f_name64:
        return read_names(out, d, format, count);
    case f_spectrum: return read_spectrum(out, d);
    case f_gspectrum: return read_gspectrum(out, d);
    case f_image: return count == 0 ? 0 : read_image(out, d);
    case f_history: return read_history(out, d);
    case f_keyvalue: return read_keyvalue(out, d);
    case f_mda: return read_mda(out, d);
    // Other formats, unknown ones included, go to read_records, which refuses what it does not
    // list.
    default: return read_records(out, d, format, count);
    }
}
