// Decoded reply records through the client's taking of a reply and on to where a caller and a
// monitor's channel read it. The record is freed before the value is used, so that a value
// still pointing into the record is seen; the earlier value the caller's object held must be
// replaced whole.

#include "rpc_reply_use_fuzz.h"
#include "fuzz_check.h"

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/eq_data.h"
#include "kavro/eq_rpc_xdr.h"
#include "rpc_reply.h"

namespace {

constexpr int read_procedure = 1;
constexpr int names_procedure = 3;

using Decoder = bool_t (*)(XDR*, res_block*);

bool decode(Decoder decoder, const std::uint8_t* data, std::size_t size, res_block* record)
{
    std::vector<char> copy(data, data + size);
    XDR xdrs{};
    xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    const bool decoded = decoder(&xdrs, record) != 0;
    xdr_destroy(&xdrs);
    return decoded;
}

// A monitor's channel holds the last read: a spectrum-like array.
void earlierArray(EqData& value)
{
    for (int i = 0; i < 4; ++i)
        value.set(1.5f + static_cast<float>(i), i);
}

// What the callers read: the listing's first name, the value as text and number, and the
// monitor's channel that keeps a copy.
void use(EqData& value, int procedure)
{
    if (procedure == names_procedure) {
        // A listing's first name, as far as its count says.
        if (const USTR* first = value.get_ustr(0); first != nullptr && first->text.data != nullptr)
            (void)std::string(first->text.data, strnlen(first->text.data, first->text.count));
        if (value.error() != 0)
            value.time(1);
    }
    FUZZ_CHECK(value.array_length() >= 0);
    FUZZ_CHECK(value.length() >= 0);
    (void)value.get_string_view();
    (void)value.get_value<double>();
    char message[100];
    value.check_error(message, sizeof message);

    static EqData channel;  // a monitor's channel lives on from reply to reply
    channel.init();
    earlierArray(channel);
    channel.copy_from(&value);
    FUZZ_CHECK(channel.type() == value.type());
    (void)channel.data_equal(value);
}

} // namespace

namespace rpc_reply_use {

bool feed(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return false;
    const unsigned mode = data[0];
    const Decoder decoder = (mode & 1) != 0 ? xdr_res_block_old : xdr_res_block;
    const int procedure = (mode & 2) != 0 ? names_procedure : read_procedure;

    res_block record{};
    if (!decode(decoder, data + 1, size - 1, &record)) {
        xdr_free(reinterpret_cast<xdrproc_t>(decoder), reinterpret_cast<char*>(&record));
        return false;
    }
    kavro::mark_reply_byte_order(&record, procedure);
    // The caller's object, used again from call to call as callers do.
    static EqData value;
    value.init();
    if ((mode & 4) != 0)
        value.set("the reply of the call before");
    kavro::take_rpc_reply(&record, &value);
    xdr_free(reinterpret_cast<xdrproc_t>(decoder), reinterpret_cast<char*>(&record));
    use(value, procedure);
    return true;
}

} // namespace rpc_reply_use

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    rpc_reply_use::feed(data, size);
    return 0;
}
