#ifndef KAVRO_EQ_TYPES_H
#define KAVRO_EQ_TYPES_H

// The data records of the RPC wire. The same structures are the payload of EqData, so every
// record keeps its natural C layout: code elsewhere writes these members directly.
// Times are signed 64-bit seconds in memory; the wire carries their low 32 bits.

#include <cstdint>

// Data-type ids. Ids without a name (5, 8-11, 17, 23, 30-98, 104, 107, 112, 119, 1011,
// 1012) carry no payload.
enum KavroDataTypeId : int {
    DATA_NULL = 0,
    DATA_INT = 1,
    DATA_FLOAT = 2,
    DATA_STRING = 3,
    DATA_BOOL = 4,
    DATA_DOUBLE = 6,
    DATA_TEXT = 7,
    DATA_TDS = 12,
    DATA_XY = 13,
    DATA_IIII = 14,
    DATA_IFFF = 15,
    DATA_USTR = 16,
    DATA_TTII = 18,
    DATA_SPECTRUM = 19,
    DATA_XML = 20,
    DATA_XYZS = 21,
    DATA_IMAGE = 22,
    DATA_GSPECTRUM = 24,
    DATA_SHORT = 25,
    DATA_LONG = 26,
    DATA_USHORT = 27,
    DATA_UINT = 28,
    DATA_ULONG = 29,
    DATA_STRUCTURE = 99,
    DATA_A_FLOAT = 100,
    DATA_A_TDS = 101,
    DATA_A_XY = 102,
    DATA_A_USTR = 103,
    DATA_A_INT = 105,
    DATA_A_BYTE = 106,
    DATA_A_XYZS = 108,
    DATA_MDA_FLOAT = 109,
    DATA_A_DOUBLE = 110,
    DATA_A_BOOL = 111,
    DATA_A_SHORT = 113,
    DATA_A_LONG = 114,
    DATA_MDA_DOUBLE = 115,
    DATA_A_USHORT = 116,
    DATA_A_UINT = 117,
    DATA_A_ULONG = 118,
    DATA_A_THUMBNAIL = 120,
    DATA_A_TS_BOOL = 1000,
    DATA_A_TS_INT = 1001,
    DATA_A_TS_FLOAT = 1002,
    DATA_A_TS_DOUBLE = 1003,
    DATA_A_TS_LONG = 1004,
    DATA_A_TS_STRING = 1005,
    DATA_A_TS_USTR = 1006,
    DATA_A_TS_XML = 1007,
    DATA_A_TS_XY = 1008,
    DATA_A_TS_IIII = 1009,
    DATA_A_TS_IFFF = 1010,
    DATA_A_TS_SPECTRUM = 1013,
    DATA_A_TS_XYZS = 1014,
    DATA_A_TS_GSPECTRUM = 1015,
    DATA_KEYVAL = 1016,
    DATA_A_TS_SHORT = 1017,
    DATA_A_TS_USHORT = 1018,
    DATA_A_TS_UINT = 1019,
    DATA_A_TS_ULONG = 1020,
};

// Largest counts of the counted arrays. They are the wire maxima (a larger count fails to
// encode and decode) and the capacities of the EqData array space alike.
namespace eq_limits {
constexpr uint32_t string_bytes = 80;          // "STRING", with its zero
constexpr uint32_t text_bytes = 1048576;       // "TEXT", with its zero
constexpr uint32_t xml_bytes = 16777216;       // "XML"
constexpr uint32_t ustr_text = 80;             // text of a USTR
constexpr uint32_t xyzs_text = 64;             // location of an XYZS
constexpr uint32_t comment_bytes = 80;         // comments of spectra, images, MDA
constexpr uint32_t keyval_text = 1000;         // one "key:value" text
constexpr uint32_t name_part = 64;             // each part of an EqNameString
constexpr uint32_t spectrum_floats = 6291456;
constexpr uint32_t image_bytes = 33554432;
constexpr uint32_t structure_bytes = 33554432;
constexpr uint32_t a_byte_bytes = 33554432;
constexpr uint32_t mda_elements = 524288;
constexpr uint32_t a_float = 262144;           // also A_INT, A_UINT, A_SHORT, A_USHORT,
constexpr uint32_t a_int = 262144;             // A_LONG, A_ULONG
constexpr uint32_t a_double = 131072;
constexpr uint32_t a_bool = 8192;
constexpr uint32_t a_xy = 8192;
constexpr uint32_t a_tds = 2000;
constexpr uint32_t a_ustr = 4000;
constexpr uint32_t a_xyzs = 1000;
constexpr uint32_t a_thumbnail = 10000;
constexpr uint32_t a_ts = 8192;                // the time-stamped scalar and small records
constexpr uint32_t a_ts_ustr = 1000;
constexpr uint32_t a_ts_xml = 128;
constexpr uint32_t a_ts_spectrum = 128;
constexpr uint32_t a_ts_gspectrum = 64;
constexpr uint32_t keyval = 1000;
} // namespace eq_limits

// A counted array: the number of elements, then a pointer to them. A text counts its
// terminating zero where the writer stored one.
template <class T>
struct Counted {
    uint32_t count;
    T* data;
};

struct TDS {
    int64_t time;
    float value;
    unsigned char status;
};

struct XY {
    float x;
    float y;
};

struct IIII {
    int i1;
    int i2;
    int i3;
    int i4;
};

struct IFFF {
    int i1;
    float f1;
    float f2;
    float f3;
};

// Also the request of a history read: start, stop, increment, index.
struct TTII {
    int64_t time1;
    int64_t time2;
    int i1;
    int i2;
};

struct USTR {
    int ival;
    float f1;
    float f2;
    int64_t time;
    Counted<char> text;                 // at most ustr_text
};

struct XYZS {
    int status;                         // status or location code
    float x;
    float y;
    float z;
    Counted<char> location;             // at most xyzs_text
};

struct SPECTRUM {
    Counted<char> comment;              // at most comment_bytes
    int64_t time;
    float start;
    float increment;
    uint32_t status;
    Counted<float> data;                // at most spectrum_floats
};

struct GSPECTRUM {
    Counted<char> comment;
    uint32_t id;
    int64_t time;
    float start;
    float increment;
    uint32_t status;
    int groups;
    int group_size;
    float group_increment;
    uint32_t stat_mask;
    float statistics[24];
    int timing[8];
    Counted<float> data;
};

struct XML {
    Counted<char> text;                 // at most xml_bytes
};

// Image header.
struct IMH {
    int width;
    int height;
    int aoi_width;
    int aoi_height;
    int x_start;
    int y_start;
    int bpp;                            // bytes per pixel
    int ebitpp;
    int hbin;
    int vbin;
    int source_format;
    int image_format;
    uint32_t frame;
    uint32_t event;
    float scale_x;
    float scale_y;
    float image_rotation;
    float fspare2;
    float fspare3;
    float fspare4;
    int image_flags;
    int ispare2;
    int ispare3;
    int ispare4;
    int length;
};

struct IMAGE {
    IMH header;
    int64_t seconds;
    int64_t microseconds;               // 64-bit in memory, a time on the wire
    int status;
    Counted<char> comment;
    Counted<unsigned char> pixels;      // at most image_bytes; multi-byte pixels travel MSB first
};

struct A_BYTE {
    int x_dim;
    int y_dim;
    int x_offset;
    int y_offset;
    int option;
    Counted<unsigned char> bytes;       // at most a_byte_bytes
};

struct MDA_FLOAT {
    Counted<char> comment;
    int ndim;
    int dims[6];
    Counted<float> data;                // at most mda_elements
};

struct MDA_DOUBLE {
    Counted<char> comment;
    int ndim;
    int dims[6];
    Counted<double> data;
};

struct THUMBNAIL {
    double average;
    double deviation;
    uint32_t count;
    uint32_t time_sec_0;
    uint32_t time_sec_min;
    uint32_t time_sec_max;
    double data_min;
    double data_max;
};

// A key and a value joined by ':'.
struct KEYVAL {
    Counted<char> text;                 // at most keyval_text
};

// Head of every time-stamped element.
struct TSH {
    uint32_t seconds;
    uint16_t milliseconds;
    uint16_t status;
};

struct TS_BOOL { TSH tsh; int value; };
struct TS_SHORT { TSH tsh; short value; };
struct TS_USHORT { TSH tsh; unsigned short value; };
struct TS_INT { TSH tsh; int value; };
struct TS_UINT { TSH tsh; unsigned int value; };
struct TS_LONG { TSH tsh; long value; };
struct TS_ULONG { TSH tsh; unsigned long value; };
struct TS_FLOAT { TSH tsh; float value; };
struct TS_DOUBLE { TSH tsh; double value; };
struct TS_STRING { TSH tsh; Counted<char> value; };   // at most string_bytes
struct TS_USTR { TSH tsh; USTR value; };
struct TS_XML { TSH tsh; XML value; };
struct TS_XY { TSH tsh; XY value; };
struct TS_IIII { TSH tsh; IIII value; };
struct TS_IFFF { TSH tsh; IFFF value; };
struct TS_XYZS { TSH tsh; XYZS value; };
struct TS_SPECTRUM { TSH tsh; SPECTRUM value; };
struct TS_GSPECTRUM { TSH tsh; GSPECTRUM value; };

// The payload of one data type; the member in use is chosen by DataUnion::type.
union EqPayload {
    int int_value;                          // INT, BOOL
    float float_value;
    double double_value;
    short short_value;
    unsigned short ushort_value;
    long long_value;
    unsigned long ulong_value;
    unsigned int uint_value;
    Counted<char> text;                     // STRING, TEXT
    TDS tds;
    XY xy;
    IIII iiii;
    IFFF ifff;
    USTR ustr;
    TTII ttii;
    SPECTRUM spectrum;
    XML xml;
    XYZS xyzs;
    IMAGE image;
    GSPECTRUM gspectrum;
    Counted<char> structure;                // opaque structured-data bytes
    Counted<float> a_float;
    Counted<TDS> a_tds;
    Counted<XY> a_xy;
    Counted<USTR> a_ustr;
    Counted<int> a_int;
    A_BYTE a_byte;
    Counted<XYZS> a_xyzs;
    MDA_FLOAT mda_float;
    Counted<double> a_double;
    Counted<int> a_bool;
    Counted<short> a_short;
    Counted<long> a_long;
    MDA_DOUBLE mda_double;
    Counted<unsigned short> a_ushort;
    Counted<unsigned int> a_uint;
    Counted<unsigned long> a_ulong;
    Counted<THUMBNAIL> a_thumbnail;
    Counted<TS_BOOL> a_ts_bool;
    Counted<TS_INT> a_ts_int;
    Counted<TS_FLOAT> a_ts_float;
    Counted<TS_DOUBLE> a_ts_double;
    Counted<TS_LONG> a_ts_long;
    Counted<TS_STRING> a_ts_string;
    Counted<TS_USTR> a_ts_ustr;
    Counted<TS_XML> a_ts_xml;
    Counted<TS_XY> a_ts_xy;
    Counted<TS_IIII> a_ts_iiii;
    Counted<TS_IFFF> a_ts_ifff;
    Counted<TS_SPECTRUM> a_ts_spectrum;
    Counted<TS_XYZS> a_ts_xyzs;
    Counted<TS_GSPECTRUM> a_ts_gspectrum;
    Counted<KEYVAL> keyval;
    Counted<TS_SHORT> a_ts_short;
    Counted<TS_USHORT> a_ts_ushort;
    Counted<TS_UINT> a_ts_uint;
    Counted<TS_ULONG> a_ts_ulong;
};

struct DataUnion {
    int type;                               // a KavroDataTypeId
    EqPayload payload;
};

// The data record of protocol version 2. Version 1 (EqDataBlockOld) uses the same structure
// and leaves microseconds, event id and reserved words untouched.
struct EqDataBlock {
    int64_t time;
    int error;                              // error word, see EqData
    DataUnion data;
    uint32_t microseconds;
    uint32_t event_low;                     // event id, low 32 bits
    uint32_t event_high;
    int reserved[4];
};

using EqDataBlockOld = EqDataBlock;

// The address of a call; each count includes the terminating zero.
struct EqNameString {
    Counted<char> facility;
    Counted<char> location;
    Counted<char> device;
    Counted<char> property;
};

// Argument of every procedure: an optional address, then optional data.
struct param_block {
    EqNameString* name;
    EqDataBlock* data;
};
using param_block_old = param_block;

// Results: the data record itself, decoded in place.
using res_block = EqDataBlock;
using res_block_old = EqDataBlockOld;

// Records whose wire form carries every time as an unsigned hyper; in memory they are the
// records above.
using TDS64 = TDS;
using USTR64 = USTR;
using TTII64 = TTII;
using SPECTRUM64 = SPECTRUM;
using GSPECTRUM64 = GSPECTRUM;
using IMAGE64 = IMAGE;
using TS_USTR64 = TS_USTR;
using TS_SPECTRUM64 = TS_SPECTRUM;
using TS_GSPECTRUM64 = TS_GSPECTRUM;
using DataUnion64 = DataUnion;
using EqDataBlock64 = EqDataBlock;

#endif
