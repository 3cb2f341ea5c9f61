#ifndef KAVRO_EQ_DATA_H
#define KAVRO_EQ_DATA_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavro/EventId.h"
#include "kavro/PreserveTimestampAndEventId.h"
#include "kavro/Timestamp.h"
#include "kavro/UniversalString.h"
#include "kavro/eq_types.h"
#include "tovel/string_view.h"

// --- Structured form (declared in kavro/Structure.h and kavro/Owning.h) ---------------------
namespace kavro {
class Structure;
enum class Owning : std::uint8_t;
} // namespace kavro

namespace eq_text {
struct Line;
} // namespace eq_text

// The value container: one data record (EqDataBlock) and one grow-only buffer, the array
// space, that holds every variable-size part of the payload.
//
// Pointers and views into a payload stay valid only until the next setter, assign_type,
// init, copy_from or add_from of the same object.
//
// Error word: bit 31 set makes bits 0-30 an authorisation mask; else bit 30 set makes bits
// 0-29 a cycle mask; else bits 0-15 are the error code and bits 16-29 an extended code.
//
// Getters of the classic interface answer 0, false, null or an empty view for a type they
// do not serve; counts and texts above a type's capacity are cut silently.
//
// An EqData is used by one thread at a time.
class EqData {
public:
    EqData();
    EqData(const EqData& other);

    // Wraps a block the caller keeps, without copying; nothing is cleared and the block is
    // never freed here. A wrapper of a null block serves check_error only.
    //
    // A reply decoded in place by the XDR functions must only be read through such a
    // wrapper (and copied out with copy_from): never assign into it (operator=, copy_from,
    // add_from, init or any setter). Those would replace arrays that the XDR layer owns with
    // pointers into this object's array space, leaking the first and letting the later XDR
    // free release memory it does not own.
    EqData(EqDataBlock* block, bool space_not_owned);

    ~EqData();

    // Deep copy. An object wrapping a lent block copies into that block (see above).
    EqData& operator=(const EqData& other);

    // --- Block and storage ----------------------------------------------------------------

    // Forgets the array space without freeing it and makes a new zeroed owned block current.
    void create_block();
    // Frees the array space (and the per-element texts it owns) and the owned block.
    void destroy_block();
    // Makes block current; ownership does not change.
    void data_block(EqDataBlock* block);

    // Ensures a space of at least n bytes. A new space is uninitialised, and the payload of
    // the current block is zeroed (its type stays). Returns the space.
    char* alloc_space(std::size_t n);
    // Grows the space to at least n bytes keeping the current payload.
    void extend_space(std::size_t n);
    // Frees memory taken over with adopt_space.
    using SpaceRelease = void (*)(void* keeper);
    // Makes the n bytes at bytes (not null) the array space in place of the current one,
    // which is freed, and zeroes the payload (its type stays), as alloc_space does for a new
    // space. The bytes then belong to this object like a space of its own: release(keeper)
    // frees them, once, where such a space would be deleted. Lets a received buffer hold a
    // value without a copy (set_image_in_space, set_array_in_space); such a space serves only
    // the value placed in it, and alloc_space and extend_space replace it.
    void adopt_space(char* bytes, std::size_t n, SpaceRelease release, void* keeper) noexcept;
    // Releases per-element texts, clears the payload and sets the type; time-stamped types
    // and "KEYVAL" get their fixed element storage.
    void assign_type(int type);
    void alloc_array();
    void free_array();
    // Header to 0 and type "NULL".
    void init();

    void copy_from(const EqData* src);
    // The value of src, as copy_from gives it, without copying the array space when both
    // objects own their block and space: the storage changes hands and src is left "NULL".
    // Otherwise this is copy_from, and src stays as it was.
    void move_from(EqData* src);
    // Appends the elements of src to the array held here (collects several servers' answers).
    void add_from(const EqData* src);

    // --- Header ---------------------------------------------------------------------------

    long time() const;
    void time(long* seconds, int* microseconds) const;
    kavro::Timestamp get_timestamp() const;
    kavro::EventId get_event_id() const;
    long mpnum() const;
    int type() const;
    static const char* type_string(int type);

    int error() const;
    int xerror() const;
    int auth_mask() const;
    int cycle_mask() const;

    void set_type(int type);
    void set_event_id(kavro::EventId id);
    void mpnum(long id);
    void set_timestamp(kavro::Timestamp t);
    // Seconds 0 means now. Sets the microseconds to 0.
    void time(long seconds);
    // Seconds 0 takes both parts from the clock, ignoring microseconds.
    void time(long seconds, int microseconds);

    void error(int code);
    void cycle_mask(int mask);
    // The text becomes the payload ("STRING" or "TEXT").
    void error(int code, const std::string& text);
    void xerror(int code, int xcode, const std::string& text);

    // 1 with a message in buffer when an error code is set (or no block), else 0.
    int check_error(char* buffer, std::size_t buffer_size) const;

    // --- Lengths --------------------------------------------------------------------------

    // Element (or byte) count of array-like payloads, never above the type's capacity.
    int array_length() const;
    int length() const;
    int string_length(int i) const;
    // Estimated record size in wire form (xdr != 0) or memory form, for at most max_count
    // elements (no limit when negative).
    long size(int xdr, int max_count) const;
    static long conv2int(long n, int xdr);

    // --- Scalars and texts ----------------------------------------------------------------

    void set(bool value);
    int set_bool(int value);
    void set(short value);
    void set(unsigned short value);
    void set(int value);
    void set(unsigned int value);
    void set(long value);
    void set(unsigned long value);
    void set(float value);
    void set(double value);

    // "STRING" up to 79 characters, else "TEXT" (at most 0xFFFFF characters); a "TEXT"
    // payload stays "TEXT". The text may lie inside this object's own payload.
    void set(tovel::string_view text);
    void set(const char* text);

    char* get_char_array() const;
    tovel::string_view get_string_view() const;

    // The scalar, or the first element of a plain numeric array, converted to T (bool, short,
    // unsigned short, int, unsigned int, long, unsigned long, float or double); 0 otherwise.
    template <class T>
    T get_value() const;

    // --- Comparison -----------------------------------------------------------------------

    // Header (time, microseconds, error word, event id) and payload; reserved words ignored.
    bool operator==(const EqData& other) const;
    bool operator!=(const EqData& other) const;
    bool data_equal(const EqData& other) const;

    // --- Helpers --------------------------------------------------------------------------

    // Copies at most dst_size - 1 characters, stopping at a zero, and always terminates dst.
    static char* str_copy(char* dst, std::size_t dst_size, const char* src, std::size_t src_len);
    // Address of one element of a multi-dimensional array, or null.
    static float* get_pos(const int* index, int ndim, MDA_FLOAT* mda);
    static double* get_posd(const int* index, int ndim, MDA_DOUBLE* mda);
    [[noreturn]] void throw_index_out_of_range(int i) const;

    // --- Numeric arrays -------------------------------------------------------------------

    // Element i converted: i above length() - 1 reads the last element, a negative i the
    // first; the components of "IIII", "IFFF", "TTII" and of the first "A_USTR"/"A_XYZS"
    // element count as elements. Values convert as get_value does, except that get_int
    // rounds the floats of "A_FLOAT", "A_DOUBLE" (taken as float) and "IFFF", and a boolean
    // element reads as 1 or 0. Types without numeric elements, and empty arrays, give 0.
    short get_short(int i) const;
    unsigned short get_ushort(int i) const;
    int get_int(int i) const;
    unsigned int get_uint(int i) const;
    long get_long(int i) const;
    unsigned long get_ulong(int i) const;
    float get_float(int i) const;
    double get_double(int i) const;

    // The stored elements, null for types whose elements have another size; the signed and
    // unsigned arrays of one size share their getters, and "A_BOOL" those of "A_INT".
    short* get_short_array() const;
    unsigned short* get_ushort_array() const;
    int* get_int_array() const;
    unsigned int* get_uint_array() const;
    long* get_long_array() const;
    unsigned long* get_ulong_array() const;
    float* get_float_array() const;
    double* get_double_array() const;

    // One element by position (one index for arrays and spectra, one per dimension for
    // multi-dimensional arrays) converted into out: 1, or 0 with out untouched.
    int get(int* pos, int npos, float* out) const;
    int get(int* pos, int npos, double* out) const;

    // The payload becomes the numeric array type ("A_SHORT", "A_USHORT", "A_INT", "A_UINT",
    // "A_LONG", "A_ULONG", "A_FLOAT" or "A_DOUBLE") of count elements (cut to its capacity)
    // that already lie at elements in the array space, aligned for their type; nothing is
    // copied. 0 without a change for other types, a negative count, or elements that do not
    // lie so.
    int set_array_in_space(int type, void* elements, int count);

    // Sets the element count of the current array payload (cut to the type's capacity);
    // 1, or 0 for types without a settable count, a negative n, or a count the existing
    // storage cannot hold. Array elements added are zero.
    int length(int n);

    // Element i of the current array (a "NULL" payload first becomes the array type of the
    // value); the count grows to at least i + 1. Also the data of spectra, multi-dimensional
    // arrays and images, and the four components of "USTR" and of the first "A_USTR" and
    // "A_XYZS" element. Throws std::out_of_range for a bad index, kavro::Error for other types.
    template <class T>
    void set_element_in_array(T value, int i);
    void set(bool value, int i);
    void set(short value, int i);
    void set(unsigned short value, int i);
    void set(int value, int i);
    void set(unsigned int value, int i);
    void set(long value, int i);
    void set(unsigned long value, int i);
    void set(float value, int i);
    void set(double value, int i);

    // --- Records --------------------------------------------------------------------------

    // The payload record of the type, null for any other; get_ustr also gives the first
    // element of a non-empty "A_USTR".
    TDS* get_tds() const;
    XY* get_xy() const;
    IIII* get_iiii() const;
    IFFF* get_ifff() const;
    TTII* get_ttii() const;
    USTR* get_ustr() const;
    SPECTRUM* get_spectrum() const;
    GSPECTRUM* get_gspectrum() const;
    char* get_xml() const;

    // Element i of "A_TDS", "A_XY", "A_USTR" or "A_XYZS", null outside the array.
    TDS* get_tds(int i) const;
    XY* get_xy(int i) const;
    USTR* get_ustr(int i) const;
    XYZS* get_xyzs(int i) const;

    // Unpacking getters: 1 with every non-null output written, or 0 with nothing written.
    // get_iiii, get_ifff and get_ttii also read the first four elements of a numeric array
    // that has them (floats truncated to int where an int is asked).
    int get_tds(long* time, float* value, unsigned char* status) const;
    int get_tds(long* time, float* value, unsigned char* status, int i) const;
    int get_xy(float* x, float* y) const;
    int get_xy(float* x, float* y, int i) const;
    int get_iiii(int* i1, int* i2, int* i3, int* i4) const;
    int get_ifff(int* i1, float* f1, float* f2, float* f3) const;
    int get_ttii(long* time1, long* time2, int* i1, int* i2) const;
    // Element i of "A_USTR" / "A_XYZS"; text receives the element's own text. A stored text
    // count above its buffer (80 / 64) is lowered to it in the element.
    int get_ustr(int* i1, float* f1, float* f2, long* time, char** text, int i) const;
    int get_xyzs(int* integer, float* x, float* y, float* z, char** text, int i) const;
    // 1 for "SPECTRUM", 2 for "GSPECTRUM", else 0. comment_count is at most 80.
    int get_spectrum(char** comment, int* comment_count, long* time, float* start,
                     float* increment, unsigned* status, float** data, int* count) const;
    int get_byte(int* x_dim, int* y_dim, int* x_offset, int* y_offset, int* option,
                 unsigned char** bytes) const;
    int get_byte(int* count, unsigned char** bytes) const;
    // Byte i (0 to 255) of "A_BYTE", or 0.
    int get_byte(int i) const;

    // Spectrum comment copied into buffer (size - 1 characters at most, zero-filled) and
    // buffer returned; without a buffer the stored comment; null for other types.
    char* get_spec_comm(char* buffer, std::size_t size) const;
    // The id of "GSPECTRUM"; "SPECTRUM" uses its status word as id.
    int get_spec_id(unsigned* id) const;
    int set_spec_id(unsigned id);
    // "GSPECTRUM" only. which 0: the statistics mask and the 24 statistics (96 bytes);
    // otherwise the 8 timing parameters (32 bytes). A null out or in skips the copy.
    int get_spec_extras(int which, void* out, unsigned* mask) const;
    int set_spec_extras(int which, const void* in, unsigned mask);
    // Writes 32 floats: the 24 statistics, then 8 zeros. stats must hold 32 floats.
    int get_spec_statistics(unsigned* mask, float* stats) const;
    int set_spec_statistics(unsigned mask, const float* stats);
    int get_spec_groups(int* number_of_groups, int* group_size, float* group_increment) const;
    int set_spec_groups(int number_of_groups, int group_size, float group_increment);

    // "USTR", or the first element of a non-empty "A_USTR"; throws kavro::Error otherwise.
    kavro::UniversalString get_universal_string() const;
    // Element i of "A_USTR"; throws kavro::Error for another type, std::out_of_range for i.
    kavro::UniversalString get_universal_string(int i) const;

    // Single records: each replaces the payload and its type.
    void set(const TDS& tds);
    void set(long time, float value, unsigned char status);
    void set(const XY& xy);
    void set(float x, float y);
    void set(const IIII& iiii);
    void set(int i1, int i2, int i3, int i4);
    void set(const IFFF& ifff);
    void set(int i1, float f1, float f2, float f3);
    void set(const TTII& ttii);
    void set(long time1, long time2, int i1, int i2);
    // Text of at most 79 characters, up to its first zero.
    void set(const USTR& ustr);
    void set(const kavro::UniversalString& ustr);
    // At most 0x600000 floats (zeros for null data), a comment of at most 79 characters,
    // time 0 meaning now. A negative count changes nothing.
    void set(const char* comment, long time, float start, float increment, unsigned status,
             const float* data, int count);
    void set(const SPECTRUM& spectrum);
    // The same as "GSPECTRUM", statistics and timing parameters cleared.
    void set(unsigned id, int groups, int group_size, float group_increment, const char* comment,
             long time, float start, float increment, unsigned status, const float* data,
             int count);
    void set(const GSPECTRUM& spectrum);
    // At most 0xFFFFFF characters.
    void set_xml(const std::string& text);
    // x_dim × y_dim bytes (at most 0x2000000; zeros for null bytes). A negative dimension
    // changes nothing.
    void set_byte(int x_dim, int y_dim, int x_offset, int y_offset, int option,
                  const unsigned char* bytes);
    void set_byte(std::size_t count, const unsigned char* bytes);

    // Elements of record arrays; the payload becomes the array type and grows to i + 1
    // (skipped "A_USTR"/"A_XYZS" elements are cleared). Texts are cut to 79 ("A_USTR") or
    // 63 ("A_XYZS") characters. An index outside the array's capacity throws
    // std::out_of_range before anything changes.
    void set(const TDS& tds, int i);
    void set(long time, float value, unsigned char status, int i);
    void set(const XY& xy, int i);
    void set(float x, float y, int i);
    void set(const USTR& ustr, int i);
    void set(int i1, float f1, float f2, long time, const std::string& text, int i);
    void set(const kavro::UniversalString& ustr, int i);
    void set_xyzs(int integer, float x, float y, float z, const char* text, int i);
    void set(const XYZS& xyzs, int i);

    // --- Time-stamped arrays --------------------------------------------------------------

    // Element i of the current time-stamped array: 1, or 0 for another type or an index
    // outside the count. Null header outputs are skipped. value is written in the form of
    // the type's value:
    // - "A_TS_STRING": a buffer of 80 bytes receives at most 79 characters and a zero.
    // - "A_TS_USTR", "A_TS_XYZS", "A_TS_SPECTRUM", "A_TS_GSPECTRUM": a record; a non-null
    //   text pointer in it is a buffer of 80 bytes (64 for "A_TS_XYZS") that receives at
    //   most 79 (63) characters and a zero, the text count becoming their number + 1; a
    //   null one gets count 0. A non-null spectrum data pointer receives at most its data
    //   count floats and the count becomes the number copied; a null one becomes a view of
    //   the element's floats with their count.
    // - "A_TS_XML": a non-null text pointer receives at most count - 1 characters and a zero
    //   and count becomes the number copied + 1 (0 when count was 0); a null one becomes a
    //   view of the element's text with its count.
    // Views stay valid until the element is written again or the payload changes.
    int get_tsd(unsigned* seconds, unsigned short* milliseconds, unsigned short* status,
                void* value, int i) const;
    // Writes element i (0 to the type's capacity - 1), the count growing to i + 1: 1, or 0
    // for a null value, another type, a bad index, a spectrum count above 0x600000, or
    // elements held elsewhere (a wrapped reply). Texts are cut to what the wire carries: 79
    // characters, 63 for "A_TS_XYZS", 0xFFFFFF for "A_TS_XML".
    int set_tsd(unsigned seconds, unsigned short milliseconds, unsigned short status,
                void* value, int i);

    // get_tsd for the reader's own type only.
    int get_ts_bool(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, bool* value, int i) const;
    int get_ts_short(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, short* value, int i) const;
    int get_ts_ushort(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, unsigned short* value, int i) const;
    int get_ts_int(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, int* value, int i) const;
    int get_ts_uint(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, unsigned int* value, int i) const;
    int get_ts_long(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, long* value, int i) const;
    int get_ts_ulong(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, unsigned long* value, int i) const;
    int get_ts_float(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, float* value, int i) const;
    int get_ts_double(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, double* value, int i) const;
    int get_ts_str(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, char* value, int i) const;
    int get_ts_ustr(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, USTR* value, int i) const;
    int get_ts_xml(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, XML* value, int i) const;
    int get_ts_xy(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, XY* value, int i) const;
    int get_ts_iiii(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, IIII* value, int i) const;
    int get_ts_ifff(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, IFFF* value, int i) const;
    int get_ts_xyzs(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, XYZS* value, int i) const;
    int get_ts_spect(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, SPECTRUM* value, int i) const;
    int get_ts_gspect(unsigned* seconds, unsigned short* milliseconds, unsigned short* status, GSPECTRUM* value, int i) const;

    // set_tsd after making the payload the writer's type (restarting the array when it was
    // another type).
    int set_ts_bool(unsigned seconds, unsigned short milliseconds, unsigned short status, bool value, int i);
    int set_ts_short(unsigned seconds, unsigned short milliseconds, unsigned short status, short value, int i);
    int set_ts_ushort(unsigned seconds, unsigned short milliseconds, unsigned short status, unsigned short value, int i);
    int set_ts_int(unsigned seconds, unsigned short milliseconds, unsigned short status, int value, int i);
    int set_ts_uint(unsigned seconds, unsigned short milliseconds, unsigned short status, unsigned int value, int i);
    int set_ts_long(unsigned seconds, unsigned short milliseconds, unsigned short status, long value, int i);
    int set_ts_ulong(unsigned seconds, unsigned short milliseconds, unsigned short status, unsigned long value, int i);
    int set_ts_float(unsigned seconds, unsigned short milliseconds, unsigned short status, float value, int i);
    int set_ts_double(unsigned seconds, unsigned short milliseconds, unsigned short status, double value, int i);
    int set_ts_str(unsigned seconds, unsigned short milliseconds, unsigned short status, const char* value, int i);
    int set_ts_ustr(unsigned seconds, unsigned short milliseconds, unsigned short status, USTR* value, int i);
    int set_ts_xml(unsigned seconds, unsigned short milliseconds, unsigned short status, XML* value, int i);
    int set_ts_xy(unsigned seconds, unsigned short milliseconds, unsigned short status, XY* value, int i);
    int set_ts_iiii(unsigned seconds, unsigned short milliseconds, unsigned short status, IIII* value, int i);
    int set_ts_ifff(unsigned seconds, unsigned short milliseconds, unsigned short status, IFFF* value, int i);
    int set_ts_xyzs(unsigned seconds, unsigned short milliseconds, unsigned short status, XYZS* value, int i);
    int set_ts_spect(unsigned seconds, unsigned short milliseconds, unsigned short status, SPECTRUM* value, int i);
    int set_ts_gspect(unsigned seconds, unsigned short milliseconds, unsigned short status, GSPECTRUM* value, int i);

    // --- Images, thumbnails and multi-dimensional arrays ----------------------------------

    // For an "IMAGE" with pixels: 1 with the pixels, their count and (when header is not
    // null) the header; otherwise 0, pixels null and count 0.
    int get_image(unsigned char** pixels, int* count, IMH* header) const;
    int get_image_header(IMH* header) const;
    int set_image_header(const IMH& header);
    // Throw kavro::Error for other types.
    int get_image_status() const;
    kavro::Timestamp get_image_timestamp() const;
    int get_image_timestamp_and_status(long* seconds, long* microseconds, int* status) const;
    // Also sets the record's time and microseconds.
    int set_image_timestamp_and_status(kavro::Timestamp t, int status);
    // At most min(comment count, size) - 1 characters into buffer.
    int get_image_comm(char* buffer, std::size_t size) const;
    // At most 79 characters.
    int set_image_comm(const char* text);
    // Copies count pixels (at most 0x2000000) over the existing ones when they fit, keeping
    // header (unless one is given), time, status and comment. Otherwise the image is rebuilt
    // from header, keeping its comment, and with PreserveTimestampAndEventId::no also its
    // image time and status. 0 when a rebuild needs a header that is null, for a negative
    // count or for null pixels.
    int set_image(const unsigned char* pixels, int count, IMH* header,
                  kavro::PreserveTimestampAndEventId flag);
    // An "IMAGE" of count pixel bytes (at most 0x2000000) that already lie at pixels in the
    // array space, at least 80 bytes after its start: the first 80 bytes become the empty
    // comment, image time and status are 0, nothing is copied. 0 without a change when the
    // pixels do not lie so, for a negative count or null pixels.
    int set_image_in_space(unsigned char* pixels, int count, const IMH& header);

    int get_thumbnail(THUMBNAIL* out, int i) const;
    // Element i (0 to 9999) of "A_THUMBNAIL", any other payload replaced by an empty one.
    int set_thumbnail(const THUMBNAIL& thumbnail, int i);
    int set_thumbnail(const THUMBNAIL* thumbnail, int i);

    MDA_FLOAT* get_mda() const;
    MDA_DOUBLE* get_mdad() const;
    // Makes the payload "MDA_FLOAT" ("MDA_DOUBLE") of the given shape (ndim 1 to 6, at most
    // 524288 elements, else kavro::Error; other ndim keep the shape), reusing such a payload.
    // Every element becomes fill unless fill is the largest finite value.
    void set_dims(const int* dims, int ndim, const char* comment, float fill);
    void set_dimsd(const int* dims, int ndim, const char* comment, double fill);
    // One element of a multi-dimensional array; throws kavro::Error or std::out_of_range.
    void set(const int* index, int nindex, float value);
    void set(const int* index, int nindex, double value);
    // Shape of an array-like payload; ndim 0 for other types. Always 1.
    int get_dims(int* dims, int* ndim, char* comment, int comment_size) const;

    // --- Key-value lists ("KEYVAL") ---------------------------------------------------------

    // Entries are "key:value" texts of at most 999 characters; the key ends at the first ':'
    // and is matched whole. Entries in use fill slots 0 to count - 1.

    // Slot of the entry with key, or -1 (also for a null or empty key and other types).
    int find_key(const char* key) const;
    // The value of key, at most size - 1 characters, into buffer: 1, or 0 (buffer empty when
    // the key is missing; untouched for a null argument, size <= 0 or another type).
    int get_val(const char* key, char* buffer, int size) const;
    // The keys in slot order as new texts in a new array, both freed by the caller with
    // delete[]; null and 0 with count 0. Other types: null, 0 and the result 0.
    int get_keys(char*** keys, int* n) const;
    // Stores or replaces the entry of key, or deletes it for a null value (the last entry
    // then moves into its slot). Another type is replaced by an empty list first. 0, with
    // nothing changed, for a null or empty key or one holding ':'; 0 also for a new key on a
    // full list (1000 entries), deleting a missing key, or a list this object does not own
    // (a wrapped reply).
    int set_val(const char* key, const char* value);
    // Empties the list: 1, or 0 for another type or a list this object does not own.
    int clear_keys();

    // --- Text forms -----------------------------------------------------------------------

    // Buffer forms write at most size - 1 characters and always terminate; a null buffer
    // or a size of 0 is left untouched. Except where noted, an error in the value puts its
    // message (check_error) in place of the text. Lines hold at most 239 characters, apart
    // from stored texts copied whole. Nothing here throws apart from allocation failure.
    // Times are local time in the form "%H:%M.%S %e. %h. %Y"; a time the conversion rejects
    // gives an empty text.

    // The line of the whole value.
    char* get_string(char* buffer, std::size_t size) const;
    // The line of element (or component) i.
    char* get_string(int i, char* buffer, std::size_t size) const;
    // The whole text of "STRING", "TEXT" and "XML" (no error check); else the line of the
    // whole value, at most 511 characters.
    std::string get_string() const;
    // The text argument: the text, comment, or text of the first (element i's) record.
    char* get_string_arg(char* buffer, std::size_t size) const;
    char* get_string_arg(int i, char* buffer, std::size_t size) const;
    // "A_TDS": the line of element i - 1 at one second before element i.
    char* get_string_extra(int i, char* buffer, std::size_t size) const;
    // The block's time; no error check.
    char* time_string(char* buffer, std::size_t size) const;
    // Leaves out unchanged for a rejected time.
    std::string& time_string(std::string& out) const;
    // The payload's own time (both times of "TTII").
    char* get_time_string(char* buffer, std::size_t size) const;
    char* get_time_string(int i, char* buffer, std::size_t size) const;
    // No error check; out is emptied first.
    std::string& get_time_string(int i, std::string& out) const;

    // --- Values from text -----------------------------------------------------------------

    // Fills the payload of the current type from a line in the form get_string writes:
    // 1 when the text was taken, 0 otherwise (also for a null text and types without a text
    // form). Numbers take the platform's scanf conversions; a refused number keeps the old
    // value. Plain arrays take numbers separated by white space through the indexed setters.
    int set_from_string(const char* text);

    // --- Structured form ------------------------------------------------------------------

    // The payload as a Structure of named Fields in the layout of its data type. With
    // Owning::no arrays, pixels and texts are viewed in place, valid until the payload
    // changes; with Owning::yes the result owns everything. Throws kavro::Error for the
    // time-stamped arrays, "KEYVAL", unknown ids and inconsistent payloads.
    kavro::Structure get_structure(kavro::Owning owning) const;
    // The inverse: Fields read by position, checked against type before anything changes,
    // then stored through the setters. Throws kavro::Error "Deserialization: ..." for a
    // Structure that does not fit the type, and for "XYZS" and types without a layout.
    void set(const kavro::Structure& structure, KavroDataTypeId type);

private:
    EqDataBlock& block() const { return *current_block_; }
    EqPayload& payload() const { return current_block_->data.payload; }
    void copy_header_from(const EqDataBlock& src);
    void store_text(tovel::string_view text);
    void append_from(const EqData& src, uint32_t pos);

    // True when the "KEYVAL" elements lie in this object's array space at full capacity.
    bool owns_keyval_storage() const;
    // The line of the whole value without the error check; stored texts are cut to the line.
    void whole_value_line(eq_text::Line& line) const;
    int set_ustr_from_text(const char* text);
    int set_xyzs_from_text(const char* text);
    int set_numbers_from_text(const char* text);

    // --- Typed access helpers -------------------------------------------------------------
    // Bytes of the array space from p to its end; 0 when p does not point into it.
    std::size_t space_room(const void* p) const;
    // Makes a member array of the payload hold its elements in this object's array space
    // with at least full_bytes from its start, keeping the elements it has.
    template <class Element>
    void own_array_storage(Counted<Element>& array, std::size_t full_bytes);
    template <class T>
    T converted_element(int i) const;

    // Frees the array space unless it is not owned; the space is then empty.
    void release_space() noexcept;

    char* space_ = nullptr;
    EqDataBlock* current_block_ = nullptr;
    EqDataBlock* owned_block_ = nullptr;
    bool space_not_owned_ = false;
    uint64_t capacity_ = 0;
    // Set when the space was taken over with adopt_space; otherwise it is deleted.
    SpaceRelease space_release_ = nullptr;
    void* space_keeper_ = nullptr;
};

extern template bool EqData::get_value<bool>() const;
extern template short EqData::get_value<short>() const;
extern template unsigned short EqData::get_value<unsigned short>() const;
extern template int EqData::get_value<int>() const;
extern template unsigned int EqData::get_value<unsigned int>() const;
extern template long EqData::get_value<long>() const;
extern template unsigned long EqData::get_value<unsigned long>() const;
extern template float EqData::get_value<float>() const;
extern template double EqData::get_value<double>() const;

extern template void EqData::set_element_in_array<bool>(bool, int);
extern template void EqData::set_element_in_array<short>(short, int);
extern template void EqData::set_element_in_array<unsigned short>(unsigned short, int);
extern template void EqData::set_element_in_array<int>(int, int);
extern template void EqData::set_element_in_array<unsigned int>(unsigned int, int);
extern template void EqData::set_element_in_array<long>(long, int);
extern template void EqData::set_element_in_array<unsigned long>(unsigned long, int);
extern template void EqData::set_element_in_array<float>(float, int);
extern template void EqData::set_element_in_array<double>(double, int);

#endif
