#ifndef KAVRO_CLIENT_EQ_VASK_CONVERT_H
#define KAVRO_CLIENT_EQ_VASK_CONVERT_H

// The vask bridge's translation between EqData and the vask data object: type of a vask
// property, size of its receive buffer, values both ways and the error of a vask call.
// None of these takes a lock; the bridge's callers hold the bridge mutex where they call
// the vask library.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vask/syslib_formats.h"

class EqData;

namespace kavro {
class Monitor;
struct svr_con;
} // namespace kavro

// Data of one vask call: up to stack_bytes live inside the object (on the caller's stack),
// more take one heap block that goes with the object.
class VaskBuffer {
public:
    static constexpr std::size_t stack_bytes = 128;

    VaskBuffer() = default;
    VaskBuffer(const VaskBuffer&) = delete;
    VaskBuffer& operator=(const VaskBuffer&) = delete;

    // n zeroed bytes; an earlier room is given up.
    unsigned char* room(std::size_t n);
    std::size_t size() const { return size_; }
    bool on_heap() const { return heap_ != nullptr; }

private:
    alignas(std::max_align_t) unsigned char inline_[stack_bytes] = {};
    std::unique_ptr<unsigned char[]> heap_;
    std::size_t size_ = stack_bytes;
};

// Kinds of record that vask_get_type reads.
enum VaskRecordForm : int {
    vask_record_dtype = -1,     // a DTYPE
    vask_record_prpqs = 0,      // a "PRPQSr4" property-query record
    vask_record_xpqs = 1,       // an "XPQS" property-query record
};

// The EqData type id of a vask property: 0 for "NULL", -1 unsupported. Writes the vask format,
// the element count capped for the format and a pointer to the record's 16-character tag
// (not terminated when full); an unknown form writes 0 to both numbers and gives -1.
int vask_get_type(const void* record, int form, int* format, int* count, const char** tag);

// Bytes of the receive buffer for the record's vask format, count, type and tag; 0 for a
// format the bridge does not read.
std::uint64_t vask_buf_len(const kavro::svr_con& con);

// Clears out and stores the vask completion code of a call in it: error 0 for code 0, else
// error 123 with the code as extended code and the text "<call>: <code's short text>".
// True when the code means that the connection is lost.
bool vask_link_error(EqData& out, int code, const char* call);

// Fills dtype from in, its data in buffer. 0 filled; 1 not converted (an "A_USTR" or
// "A_XYZS" of more than one element: dtype carries no format and is not to be sent);
// -1 a type the bridge cannot send.
int kavro2vask(const EqData& in, DTYPE& dtype, VaskBuffer& buffer);

// Fills out from a delivered dtype read as count elements of format. dtype's element count
// is the delivered count, buffer_bytes the size of the buffer its data points into; no
// element beyond either is read. monitor (may be null) serves a float array asked for as
// "SPECTRUM". 0 done (also for a null dtype, out untouched); 1 the data cannot be converted
// (error 3 in out).
int vask2kavro(EqData& out, const DTYPE* dtype, int format, int count, kavro::Monitor* monitor,
               std::size_t buffer_bytes);

#endif
