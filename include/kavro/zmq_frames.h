#ifndef KAVRO_ZMQ_FRAMES_H
#define KAVRO_ZMQ_FRAMES_H

// The two structured frames of every ZeroMQ request, reply and published data message: a
// header frame (who sends what to which address) and an EqData frame (a four-field data
// header, then the payload in the layout of EqData::get_structure).

#include <cstdint>
#include <string>

#include "kavro/Owning.h"
#include "kavro/Structure.h"
#include "kavro/eq_data.h"
#include "kavro/serialization.h"

namespace zmq {
class message_t;
} // namespace zmq

namespace kavro {

// Carried as uint16. A header may also hold 0 or 6, which this system neither sends nor
// expects; values above 6 are refused.
enum class ZmqTransactionType : std::uint16_t {
    get = 1,
    set = 2,
    names = 3,
    publish = 4,
    reply = 5,
};

// The decoded header frame. The wire version is checked while reading and not kept.
//
// uid and gid are what the sending process claims to be its real user and group ids. The
// peer can put any value there: they identify, they do not authenticate, and nothing may
// grant or refuse access on their strength.
struct ZmqMessageHeader {
    ZmqTransactionType type{};
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string address;  // as EqAdr::show_adr prints it
    std::string server;   // as the name-service record names it
};

// The header frame's wire version.
constexpr std::uint16_t zmq_message_version = 3;

// The six-field header Structure: "version" (3), "type", "uid", "gid", "address", "server".
Structure make_zmq_header_structure(const ZmqMessageHeader& header);

// Reads a header Structure at the reader's position. Fields count by position only: names
// are ignored, and so are Fields after the sixth. Throws kavro::ErrorCode 125 for fewer than
// six Fields or a version other than 3, kavro::Error for a transaction type above 6, and
// the Field access errors for an empty Field or one of another kind.
ZmqMessageHeader read(Deserializer& reader, Type<ZmqMessageHeader>);

// Reads an EqData frame at the reader's position: the data header (at least four Fields:
// type, error code, time stamp, event id), then the payload Structure, imported with
// EqData::set. Throws kavro::Error for a short header, a negative time stamp or event id,
// and passes on the errors of the reader, the Field access and the import.
EqData read(Deserializer& reader, Type<EqData>);

// Reads the EqData frame held in frame as read(Deserializer&, Type<EqData>) does, to the
// same value and with the same errors, and leaves frame empty. The pixels of a large
// "IMAGE" and the elements of a large numeric array are not copied: the value takes the
// frame's memory over as its storage and frees it with its own (EqData::adopt_space).
EqData read_taking(zmq::message_t& frame);

// Appends the EqData frame of data. Only the error code (bits 0 to 15 of the error word)
// travels, 0 when the word holds a mask. Throws for data types without a structured form
// (time-stamped arrays, "KEYVAL"), before anything is appended. Over DummyStorage it
// counts exactly the bytes the VectorStorage pass appends.
template <typename Storage>
void write(Serializer<Storage>& writer, const EqData& data);

extern template void write(Serializer<VectorStorage>&, const EqData&);
extern template void write(Serializer<DummyStorage>&, const EqData&);

} // namespace kavro

#endif
