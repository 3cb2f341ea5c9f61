// The header frame and the EqData frame of ZeroMQ messages.

#include "kavro/zmq_frames.h"

#include <memory>
#include <utility>

#include <zmq.hpp>

#include "eq_data_import.h"
#include "kavro/Error.h"
#include "kavro/EventId.h"
#include "kavro/Field.h"
#include "kavro/Timestamp.h"
#include "tovel/cat.h"

namespace kavro {

namespace {

constexpr int zmq_error = 125;
constexpr std::uint16_t largest_transaction_type = 6;

// Frames below this size are copied out: such a copy costs little, and a small value then
// holds no frame.
constexpr std::size_t frame_taken_from = 64 * 1024;

// The EqData frame at the reader's position, its payload Structure (which views the
// reader's bytes) handed to import(data, payload, type).
template <class Import>
EqData read_eq_data(Deserializer& reader, Import import)
{
    const Structure header = reader.read(Owning::no, Type<Structure>{});
    if (header.size() < 4)
        throw Error(tovel::cat("Deserialization: EqData header should have at least 4 fields (found ",
                               header.size(), ")"));
    const std::int32_t type = header[0].front<std::int32_t>();
    const std::int32_t error = header[1].front<std::int32_t>();
    const Timestamp time = header[2].front<Timestamp>();
    const EventId event = header[3].front<EventId>();
    if (time.nanoseconds_since_epoch() < 0)
        throw Error(
            tovel::cat("Deserialization: Invalid timestamp: ", long(time.nanoseconds_since_epoch()), " ns"));
    if (event.value() < 0)
        throw Error(tovel::cat("Deserialization: Invalid event ID: ", long(event.value())));

    EqData data;
    data.set_timestamp(time);
    data.set_event_id(event);
    data.error(error);
    import(data, reader.read(Owning::no, Type<Structure>{}), static_cast<KavroDataTypeId>(type));
    // Importing "NULL" clears the whole value, header included; an error reply usually
    // carries no data, and must not arrive as a success.
    if (data.type() == DATA_NULL) {
        data.set_timestamp(time);
        data.set_event_id(event);
        data.error(error);
    }
    return data;
}

void release_frame(void* frame)
{
    delete static_cast<zmq::message_t*>(frame);
}

} // namespace

Structure make_zmq_header_structure(const ZmqMessageHeader& header)
{
    return Structure{
        Field("version", zmq_message_version),
        Field("type", static_cast<std::uint16_t>(header.type)),
        Field("uid", header.uid),
        Field("gid", header.gid),
        Field("address", header.address),
        Field("server", header.server),
    };
}

// Checked in this order, so a bad version is reported before a bad type.
ZmqMessageHeader read(Deserializer& reader, Type<ZmqMessageHeader>)
{
    const Structure fields = reader.read(Owning::no, Type<Structure>{});
    if (fields.size() < 6)
        throw ErrorCode(
            zmq_error, tovel::cat("Deserialization: ZMQ message header should have at least 6 fields (found ",
                                  fields.size(), ")"));
    const std::uint16_t version = fields[0].front<std::uint16_t>();
    if (version != zmq_message_version)
        throw ErrorCode(zmq_error,
                        tovel::cat("Deserialization: Unsupported ZMQ message version ", unsigned(version)));
    const std::uint16_t type = fields[1].front<std::uint16_t>();
    if (type > largest_transaction_type)
        throw Error(tovel::cat("Invalid ZmqTransactionType value ", unsigned(type)));

    ZmqMessageHeader header;
    header.type = static_cast<ZmqTransactionType>(type);
    header.uid = fields[2].front<std::uint32_t>();
    header.gid = fields[3].front<std::uint32_t>();
    const tovel::string_view address = fields[4].front<tovel::string_view>();
    const tovel::string_view server = fields[5].front<tovel::string_view>();
    header.address.assign(address.data(), address.size());
    header.server.assign(server.data(), server.size());
    return header;
}

EqData read(Deserializer& reader, Type<EqData>)
{
    // The import copies what it keeps, so the payload's views into the frame end here.
    return read_eq_data(reader, [](EqData& data, const Structure& payload, KavroDataTypeId type) {
        data.set(payload, type);
    });
}

EqData read_taking(zmq::message_t& frame)
{
    if (frame.size() < frame_taken_from) {
        Deserializer reader(tovel::span<const char>(frame.data<char>(), frame.size()));
        EqData data = read(reader, Type<EqData>{});
        frame.rebuild();
        return data;
    }
    // Moved first: the views of the payload point into the message that may be kept.
    auto kept = std::make_unique<zmq::message_t>(std::move(frame));
    Deserializer reader(tovel::span<const char>(kept->data<char>(), kept->size()));
    return read_eq_data(reader, [&kept](EqData& data, const Structure& payload, KavroDataTypeId type) {
        const eq_import::FrameSpace space{kept->data<char>(), kept->size(), release_frame, kept.get()};
        if (eq_import::set_in_frame(data, payload, type, space))
            kept.release();
    });
}

template <typename Storage>
void write(Serializer<Storage>& writer, const EqData& data)
{
    // The payload first: a refused data type must leave the storage as it was.
    const Structure payload = data.get_structure(Owning::no);
    const Structure header{
        Field("type", std::int32_t(data.type())),
        Field("error", std::int32_t(data.error())),
        Field("time", data.get_timestamp()),
        Field("event", data.get_event_id()),
    };
    writer.write(header);
    writer.write(payload);
}

template void write(Serializer<VectorStorage>&, const EqData&);
template void write(Serializer<DummyStorage>&, const EqData&);

} // namespace kavro
