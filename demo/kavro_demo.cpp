// A tour of the client library on local defaults: addresses, values, the RPC wire form and
// the ZeroMQ frames, all without a server.
#include <rpc/xdr.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "kavro/Timestamp.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_rpc_xdr.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace {

void show_addresses()
{
    std::cout << "addresses:\n";
    for (const char* text : {"TEST.FAC/DEVICE/LOC/PROP", "kavro://localhost/FAC/DEV/LOC/PROP:^2",
                             "kavrozmq://localhost/FAC/DEV/LOC/PROP", "vask:/CONTEXT/SERVER/DEV/PROP"}) {
        EqAdr adr(text);
        // Strings returned by value live until the end of this statement, so the pointers stay
        // valid while it prints.
        std::printf("  %-40s protocol '%s' host '%s' facility '%s' device '%s' property '%s'\n",
                    adr.show_adr().c_str(), adr.protocol().c_str(), adr.host().c_str(),
                    adr.facility(), adr.device(), adr.property());
    }
}

EqData sample_array()
{
    // The elements run from 0 to 3.5 in halves, which are exact in binary, so element 3 prints as
    // 1.5.
    EqData value;
    for (int i = 0; i < 8; ++i)
        value.set(0.5f * float(i), i);
    value.set_event_id(kavro::EventId(4711));
    return value;
}

void show_xdr_round_trip(const EqData& value)
{
    // The RPC layer encodes the data record in place; decoding fills a fresh record.
    EqDataBlock block{};
    EqData sent(&block, false);
    // Copying into the wrapper fills the block beneath it, which is what gets encoded.
    sent.copy_from(&value);
    // A memory stream cannot grow: a record that needs more than these 65536 bytes makes the
    // encoding fail.
    std::vector<char> wire(1 << 16);
    XDR out;
    xdrmem_create(&out, wire.data(), unsigned(wire.size()), XDR_ENCODE);
    if (!xdr_EqDataBlock(&out, &block)) {
        std::cout << "XDR encoding failed\n";
        return;
    }
    // The position is the number of bytes really used; giving the decoder just these keeps it from
    // reading on into the unused rest of the buffer.
    const unsigned length = xdr_getpos(&out);

    // Must start zeroed: XDR decoding allocates where it finds a null pointer and writes through
    // one that is set.
    EqDataBlock received{};
    XDR in;
    xdrmem_create(&in, wire.data(), length, XDR_DECODE);
    const bool decoded = xdr_EqDataBlock(&in, &received);
    EqData wrapped(&received, true);
    EqData copy;
    // The values have to be taken out before the next step frees the memory that decoding
    // allocated, because the comparison comes after it.
    copy.copy_from(&wrapped);
    // Runs after a failed decoding too, to release what was allocated up to the failure.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_EqDataBlock), reinterpret_cast<char*>(&received));
    std::printf("RPC record: %u bytes on the wire, decoded %s, equal %s\n", length,
                decoded ? "yes" : "no", copy == value ? "yes" : "no");
}

void show_zmq_frames(const EqData& value)
{
    kavro::Serializer<kavro::VectorStorage> header_writer;
    kavro::ZmqMessageHeader header{kavro::ZmqTransactionType::get, 1000, 1000,
                                   "FAC/DEV/LOC/PROP", "SERVER"};
    header_writer.write(kavro::make_zmq_header_structure(header));

    kavro::Serializer<kavro::VectorStorage> data_writer;
    kavro::write(data_writer, value);
    const auto& bytes = data_writer.storage().bytes();

    // The reader works on the writer's own bytes through a span, so the writer must outlive the
    // reading and stay unchanged meanwhile.
    kavro::Deserializer reader(tovel::span<const char>(bytes.data(), bytes.size()));
    EqData back = kavro::read(reader, kavro::Type<EqData>{});
    std::printf("ZeroMQ frames: header %zu bytes, data %zu bytes, equal %s\n",
                header_writer.storage().size(), bytes.size(), back == value ? "yes" : "no");
}

} // namespace

int main()
{
    std::cout << "kavro client library demo\n";
    show_addresses();

    // Both round trips take this value by const reference, so the second starts from the same data
    // as the first.
    EqData value = sample_array();
    std::printf("value: type %s, %d elements, element 3 = %g, event %lld\n",
                EqData::type_string(value.type()), value.length(), value.get_float(3),
                static_cast<long long>(value.get_event_id().value()));
    show_xdr_round_trip(value);
    show_zmq_frames(value);

    std::cout << "error texts:\n";
    for (int code : {0, 104, 119, 1008, 12})
        std::printf("  %4d: %s\n", code, get_error_string(code));

    auto [seconds, micros] = kavro::Timestamp::now().get_seconds_and_microseconds_since_epoch();
    std::printf("now: %lld s + %d us since 1970\n", static_cast<long long>(seconds), micros);
    return 0;
}
