/*
 * Builds one data block in memory for a type id and a seed. The constructor sets the header
 * members, then fill() chooses the payload member by type id and sets it with the help of small
 * functions for the nested records. Arrays and texts all come from make(), which keeps their
 * buffers in the sample, so a SampleBlock must outlive every EqData wrapped around its block. A
 * new type needs its id in all_type_ids() and a case in fill(); without the case its payload stays
 * as block_ was initialised, and two seeds no longer differ.
 */
#ifndef KAVRO_TESTS_EQ_SAMPLE_BLOCKS_H
#define KAVRO_TESTS_EQ_SAMPLE_BLOCKS_H

// Populated data records of every data type, built by hand and owning their arrays, for the
// tests of the wire encoding and of copying. Values depend on a seed so that two samples of
// one type with different seeds differ in their payload. Texts are stored with their zero
// and counted with it, the form that copies keep.

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kavro/eq_types.h"

namespace eq_test {

// The 60 named data-type ids.
inline const std::vector<int>& all_type_ids()
{
    // The list is built on the first call and lives until the program ends, so the returned
    // reference stays valid. The ids have gaps, such as 5 and 8 to 11, so a loop over a range
    // cannot replace it.
    static const std::vector<int> ids = {
        0,    1,    2,    3,    4,    6,    7,    12,   13,   14,   15,   16,   18,   19,   20,
        21,   22,   24,   25,   26,   27,   28,   29,   99,   100,  101,  102,  103,  105,  106,
        108,  109,  110,  111,  113,  114,  115,  116,  117,  118,  120,  1000, 1001, 1002, 1003,
        1004, 1005, 1006, 1007, 1008, 1009, 1010, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020};
    return ids;
}

class SampleBlock {
public:
    SampleBlock(int type, int seed) : seed_(seed)
    {
        // Time, microseconds and event_low follow the seed; seed 1 gives 1000001, 250001 and 17.
        // The other header members are the same for all seeds. The values differ from each other,
        // so members swapped in coding are noticed.
        block_.time = 1000000 + seed;
        block_.microseconds = 250000u + unsigned(seed);
        block_.event_low = 0x10u + unsigned(seed);
        block_.event_high = 0x2u;
        for (int i = 0; i < 4; ++i)
            block_.reserved[i] = 40 + i;
        block_.data.type = type;
        fill(block_.data.payload, type);
    }

    // A copied block_ would still point into the buffers of the first object and dangle once that
    // is gone. Declaring these also keeps the compiler from supplying a move.
    SampleBlock(const SampleBlock&) = delete;
    SampleBlock& operator=(const SampleBlock&) = delete;

    // The caller gets a view, not ownership; the pointer and all pointers inside the block end
    // with the sample.
    EqDataBlock* block() { return &block_; }

    // Element storage owned by the sample.
    template <class T>
    T* make(std::size_t n)
    {
        // The trailing parentheses zero the bytes, and the extra byte keeps the size above zero
        // for n = 0. No constructor runs, so T must be a plain type for which zeroed bytes are a
        // usable start.
        storage_.emplace_back(new unsigned char[n * sizeof(T) + 1]());
        return reinterpret_cast<T*>(storage_.back().get());
    }

    template <class T>
    Counted<T> array(std::size_t n)
    {
        return {uint32_t(n), make<T>(n)};
    }

    Counted<char> text(const std::string& s)
    {
        char* p = make<char>(s.size() + 1);
        // c_str() ends with a zero, and size() + 1 copies it along with the text.
        std::memcpy(p, s.c_str(), s.size() + 1);
        return {uint32_t(s.size() + 1), p};
    }

private:
    int s() const { return seed_; }
    // Results are multiples of one half, which a float holds exactly, so comparisons after a round
    // trip need no tolerance. With seed 1, f(7) is 4.
    float f(int k) const { return 0.5f * float(k + seed_); }

    TSH tsh(int i) const { return {uint32_t(5000 + i + seed_), uint16_t(10 + i), uint16_t(i)}; }
    TDS tds(int i) const { return {int64_t(7000 + i + seed_), f(i), (unsigned char)(i + 1)}; }
    XY xy(int i) const { return {f(i), f(i + 1)}; }
    // Only the first and last members depend on the seed; that is enough to make two samples
    // differ.
    IIII iiii(int i) const { return {i + s(), -i, 3 * i, 4 + s()}; }
    IFFF ifff(int i) const { return {i + s(), f(i), f(-i), f(2 * i)}; }
    // This one and xyzs() are not const because text() adds a buffer to storage_.
    USTR ustr(int i) { return {i + s(), f(i), f(i + 2), int64_t(8000 + i), text("ustr " + std::to_string(i + s()))}; }
    XYZS xyzs(int i) { return {i - s(), f(i), f(i + 1), f(i + 2), text("loc" + std::to_string(i + s()))}; }

    template <class Floats>
    void fill_floats(Floats& data, std::size_t n)
    {
        using Element = std::remove_pointer_t<decltype(data.data)>;
        // The element type is taken from the data pointer, so the same code serves float and
        // double arrays. With seed 1 the elements are 1.5, 3, 4.5 and so on.
        data = array<Element>(n);
        for (std::size_t i = 0; i < n; ++i)
            data.data[i] = Element(f(int(i)) * 3);
    }

    SPECTRUM spectrum()
    {
        SPECTRUM r{};
        r.comment = text("spectrum comment " + std::to_string(s()));
        r.time = 9000 + s();
        r.start = f(1);
        r.increment = f(2);
        r.status = 7u + unsigned(s());
        fill_floats(r.data, 6);
        return r;
    }

    GSPECTRUM gspectrum()
    {
        GSPECTRUM r{};
        r.comment = text("gspectrum " + std::to_string(s()));
        r.id = 11u + unsigned(s());
        r.time = 9100 + s();
        r.start = f(3);
        r.increment = f(4);
        r.status = 5;
        // Two groups of three make the 6 values that fill_floats() stores below; change these
        // numbers together.
        r.groups = 2;
        r.group_size = 3;
        r.group_increment = f(5);
        r.stat_mask = 0xf0f0u + unsigned(s());
        for (int i = 0; i < 24; ++i)
            r.statistics[i] = f(i);
        for (int i = 0; i < 8; ++i)
            r.timing[i] = i * 100 - s();
        fill_floats(r.data, 6);
        return r;
    }

    template <class Mda>
    Mda mda()
    {
        Mda r{};
        r.comment = text("mda " + std::to_string(s()));
        r.ndim = 2;
        // The dimensions multiply to the 6 elements stored below. The remaining entries of dims
        // stay zero from the initialisation of r.
        r.dims[0] = 2;
        r.dims[1] = 3;
        fill_floats(r.data, 6);
        return r;
    }

    template <class Element, class F>
    Counted<Element> elements(std::size_t n, F make_element)
    {
        // The array is allocated before its elements are made, and make_element may itself call
        // text() and grow storage_. Growth moves only the owning pointers, not the buffers, so
        // a.data stays valid.
        Counted<Element> a = array<Element>(n);
        for (std::size_t i = 0; i < n; ++i)
            a.data[i] = make_element(int(i));
        return a;
    }

    template <class Number>
    Counted<Number> numbers(std::size_t n)
    {
        // Seed 1 gives 2, 5, 8 and so on. Seed 4 starts at -1, which becomes the largest value in
        // an unsigned type, for example 255 in an unsigned char.
        return elements<Number>(n, [this](int i) { return Number((i + 1) * 3 - s()); });
    }

    void fill(EqPayload& p, int type)
    {
        switch (type) {
        case DATA_INT: p.int_value = -123456 - s(); break;
        // Only the parity of the seed counts here, so two odd seeds give the same payload.
        case DATA_BOOL: p.int_value = s() & 1; break;
        case DATA_FLOAT: p.float_value = f(7); break;
        case DATA_DOUBLE: p.double_value = 1.25e10 + s(); break;
        case DATA_SHORT: p.short_value = short(-300 - s()); break;
        // The value lies above 32767, so reading it as a signed short would turn it negative.
        case DATA_USHORT: p.ushort_value = (unsigned short)(60000 + s()); break;
        // The value needs more than 32 bits, so a coder that cut a long to 32 bits would be
        // noticed. This relies on a 64-bit long, as do the other long samples.
        case DATA_LONG: p.long_value = -0x123456789aL - s(); break;
        case DATA_ULONG: p.ulong_value = 0xfedcba9876543210UL + unsigned(s()); break;
        case DATA_UINT: p.uint_value = 0xfffffff0u + unsigned(s()); break;
        case DATA_STRING: p.text = text("abc" + std::to_string(s())); break;
        // With seed 1 the count is 152: 150 letters, one digit and the zero.
        case DATA_TEXT: p.text = text(std::string(150, 'T') + std::to_string(s())); break;
        case DATA_XML: p.xml.text = text("<xml>" + std::to_string(s()) + "</xml>"); break;
        case DATA_TDS: p.tds = tds(1); break;
        case DATA_XY: p.xy = xy(2); break;
        case DATA_IIII: p.iiii = iiii(3); break;
        case DATA_IFFF: p.ifff = ifff(4); break;
        case DATA_USTR: p.ustr = ustr(5); break;
        case DATA_TTII: p.ttii = {int64_t(100 + s()), int64_t(200 + s()), -1, s()}; break;
        case DATA_SPECTRUM: p.spectrum = spectrum(); break;
        case DATA_GSPECTRUM: p.gspectrum = gspectrum(); break;
        case DATA_XYZS: p.xyzs = xyzs(6); break;
        case DATA_IMAGE: {
            IMAGE& im = p.image;
            im.header.width = 5;
            im.header.height = 1;
            im.header.bpp = 2;
            im.header.frame = 99u + unsigned(s());
            im.header.scale_x = f(1);
            im.header.image_flags = 0x10;
            // The length must match the 11 pixels stored below.
            im.header.length = 11;
            im.seconds = 9200 + s();
            im.microseconds = 123 + s();
            im.status = -s();
            im.comment = text("image " + std::to_string(s()));
            im.pixels = numbers<unsigned char>(11);
            break;
        }
        // XDR works in units of four bytes, and 13 is not a multiple of four.
        case DATA_STRUCTURE: p.structure = numbers<char>(13); break;
        case DATA_A_FLOAT: fill_floats(p.a_float, 7); break;
        case DATA_A_DOUBLE: fill_floats(p.a_double, 7); break;
        case DATA_A_INT: p.a_int = numbers<int>(7); break;
        // The values alternate between 0 and 1, and the seed decides which comes first, so seeds 1
        // and 2 give opposite arrays.
        case DATA_A_BOOL: p.a_bool = elements<int>(7, [this](int i) { return (i + s()) & 1; }); break;
        case DATA_A_UINT: p.a_uint = numbers<unsigned int>(7); break;
        case DATA_A_SHORT: p.a_short = numbers<short>(7); break;
        case DATA_A_USHORT: p.a_ushort = numbers<unsigned short>(7); break;
        case DATA_A_LONG: p.a_long = numbers<long>(7); break;
        case DATA_A_ULONG: p.a_ulong = numbers<unsigned long>(7); break;
        case DATA_A_TDS: p.a_tds = elements<TDS>(4, [this](int i) { return tds(i); }); break;
        case DATA_A_XY: p.a_xy = elements<XY>(4, [this](int i) { return xy(i); }); break;
        case DATA_A_USTR: p.a_ustr = elements<USTR>(4, [this](int i) { return ustr(i); }); break;
        case DATA_A_XYZS: p.a_xyzs = elements<XYZS>(4, [this](int i) { return xyzs(i); }); break;
        case DATA_A_BYTE:
            // The first two numbers multiply to the 9 bytes of the array.
            p.a_byte = {3, 3, 1 + s(), 2, 4, numbers<unsigned char>(9)};
            break;
        case DATA_MDA_FLOAT: p.mda_float = mda<MDA_FLOAT>(); break;
        case DATA_MDA_DOUBLE: p.mda_double = mda<MDA_DOUBLE>(); break;
        case DATA_A_THUMBNAIL:
            p.a_thumbnail = elements<THUMBNAIL>(3, [this](int i) {
                return THUMBNAIL{f(i), f(i + 1), uint32_t(i), 10u, 20u, 30u + uint32_t(s()), -f(i), f(i + 9)};
            });
            break;
        case DATA_A_TS_BOOL: p.a_ts_bool = elements<TS_BOOL>(3, [this](int i) { return TS_BOOL{tsh(i), (i + s()) & 1}; }); break;
        case DATA_A_TS_INT: p.a_ts_int = elements<TS_INT>(3, [this](int i) { return TS_INT{tsh(i), -i - s()}; }); break;
        case DATA_A_TS_FLOAT: p.a_ts_float = elements<TS_FLOAT>(3, [this](int i) { return TS_FLOAT{tsh(i), f(i)}; }); break;
        case DATA_A_TS_DOUBLE: p.a_ts_double = elements<TS_DOUBLE>(3, [this](int i) { return TS_DOUBLE{tsh(i), f(i) * 1e10}; }); break;
        case DATA_A_TS_LONG: p.a_ts_long = elements<TS_LONG>(3, [this](int i) { return TS_LONG{tsh(i), -(1L << 40) - i - s()}; }); break;
        // The top bit is set, so the value does not fit a signed long.
        case DATA_A_TS_ULONG: p.a_ts_ulong = elements<TS_ULONG>(3, [this](int i) { return TS_ULONG{tsh(i), (1UL << 63) + unsigned(i + s())}; }); break;
        case DATA_A_TS_SHORT: p.a_ts_short = elements<TS_SHORT>(3, [this](int i) { return TS_SHORT{tsh(i), short(-i - s())}; }); break;
        case DATA_A_TS_USHORT: p.a_ts_ushort = elements<TS_USHORT>(3, [this](int i) { return TS_USHORT{tsh(i), (unsigned short)(65000 + i + s())}; }); break;
        case DATA_A_TS_UINT: p.a_ts_uint = elements<TS_UINT>(3, [this](int i) { return TS_UINT{tsh(i), 0x80000000u + unsigned(i + s())}; }); break;
        case DATA_A_TS_STRING: p.a_ts_string = elements<TS_STRING>(3, [this](int i) { return TS_STRING{tsh(i), text("ts " + std::to_string(i + s()))}; }); break;
        case DATA_A_TS_USTR: p.a_ts_ustr = elements<TS_USTR>(3, [this](int i) { return TS_USTR{tsh(i), ustr(i)}; }); break;
        case DATA_A_TS_XML: p.a_ts_xml = elements<TS_XML>(3, [this](int i) { return TS_XML{tsh(i), XML{text("<v>" + std::to_string(i + s()) + "</v>")}}; }); break;
        case DATA_A_TS_XY: p.a_ts_xy = elements<TS_XY>(3, [this](int i) { return TS_XY{tsh(i), xy(i)}; }); break;
        case DATA_A_TS_IIII: p.a_ts_iiii = elements<TS_IIII>(3, [this](int i) { return TS_IIII{tsh(i), iiii(i)}; }); break;
        case DATA_A_TS_IFFF: p.a_ts_ifff = elements<TS_IFFF>(3, [this](int i) { return TS_IFFF{tsh(i), ifff(i)}; }); break;
        case DATA_A_TS_XYZS: p.a_ts_xyzs = elements<TS_XYZS>(3, [this](int i) { return TS_XYZS{tsh(i), xyzs(i)}; }); break;
        // The spectra inside one sample are equal and only their tsh() part differs, yet each has
        // its own text and array buffers. The same holds for the gspectrum elements below.
        case DATA_A_TS_SPECTRUM: p.a_ts_spectrum = elements<TS_SPECTRUM>(2, [this](int i) { return TS_SPECTRUM{tsh(i), spectrum()}; }); break;
        case DATA_A_TS_GSPECTRUM: p.a_ts_gspectrum = elements<TS_GSPECTRUM>(2, [this](int i) { return TS_GSPECTRUM{tsh(i), gspectrum()}; }); break;
        // Key and value share one text with a colon between them, such as "key0:value1". Only the
        // value part follows the seed.
        case DATA_KEYVAL: p.keyval = elements<KEYVAL>(3, [this](int i) { return KEYVAL{text("key" + std::to_string(i) + ":value" + std::to_string(s()))}; }); break;
        // DATA_NULL ends here, with nothing to fill in.
        default: break;
        }
    }

    int seed_;
    EqDataBlock block_{};
    // Owns the buffers that block_ points to with plain pointers. They are freed as raw bytes,
    // without element destructors.
    std::vector<std::unique_ptr<unsigned char[]>> storage_;
};

} // namespace eq_test

#endif
