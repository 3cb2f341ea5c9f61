#ifndef PYKAVRO_STREAM_MESSAGE_H
#define PYKAVRO_STREAM_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavro/eq_data.h"

// What a stream message says about its value besides the payload.
struct kvmsg_info {
    std::uint64_t event = 0;
    std::int64_t seconds = 0;
    std::uint32_t microseconds = 0;
    std::uint32_t status = 0;
    unsigned char extra[8] = {};
};

// One received stream message and the value decoded from it. Arrays of plain numbers, byte
// arrays and the location text of an "XYZS" are not copied: the value's payload points into
// the message, which is kept
// with the value and placed so that the payload starts 8-byte aligned.
class stream_value {
public:
    stream_value() = default;
    stream_value(const stream_value&) = delete;
    stream_value& operator=(const stream_value&) = delete;

    // Room for a message of size bytes whose first bytes are header (at least the first 4
    // bytes of the message when it has them; they give the payload's offset).
    unsigned char* prepare(std::size_t size, const unsigned char* header, std::size_t header_size);
    // Makes a used value ready for another message, keeping its storage for reuse. False
    // when it is not worth keeping: a large message, or a value that holds a copy.
    bool recycle();
    // The bytes of storage the value keeps for reuse.
    std::size_t storage_bytes() const { return storage_words_ * sizeof(std::uint64_t); }
    const unsigned char* message() const { return message_; }
    std::size_t size() const { return size_; }

    // A value that holds no copy (one in place, or one not yet decoded) reads from the
    // message's block.
    const EqData& value() const { return in_place_ || !copy_ ? view_ : *copy_; }
    EqData& value();

private:
    friend bool decode_stream_message(stream_value& message, kvmsg_info& info, std::string& error);

    std::unique_ptr<std::uint64_t[]> storage_;
    std::size_t storage_words_ = 0;
    unsigned char* message_ = nullptr;
    std::size_t size_ = 0;
    EqDataBlock block_{};
    EqData view_{&block_, true};
    // Made only for the types that are copied out of the message: an array in place
    // needs no container of its own.
    std::unique_ptr<EqData> copy_;
    bool in_place_ = false;
};

// Decodes the message (header in layout 1 or 2, then the payload of its data type) into the
// value and info. Every length, count and dimension is checked against the message size; a
// message that does not hold what it announces gives false with the reason in error, and
// the value is then to be discarded.
bool decode_stream_message(stream_value& message, kvmsg_info& info, std::string& error);

#endif
