// Replay settings of the RPC record fuzz target.

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include "fuzz_replay.h"
#include "kavro/eq_rpc_xdr.h"

namespace {

// A seed is valid when its record decodes (the first byte chooses the record).
bool is_valid_record(const fuzz_replay::Bytes& input)
{
    if (input.empty())
        return false;
    fuzz_replay::Bytes wire(input.begin() + 1, input.end());
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), u_int(wire.size()), XDR_DECODE);
    bool ok = false;
    switch (input[0] & 3) {
    case 0: {
        res_block r{};
        ok = xdr_res_block(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), reinterpret_cast<char*>(&r));
        break;
    }
    case 1: {
        res_block_old r{};
        ok = xdr_res_block_old(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block_old), reinterpret_cast<char*>(&r));
        break;
    }
    case 2: {
        param_block r{};
        ok = xdr_param_block(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_param_block), reinterpret_cast<char*>(&r));
        break;
    }
    default: {
        EqDataBlock64 r{};
        ok = xdr_EqDataBlock64(&xdrs, &r);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_EqDataBlock64), reinterpret_cast<char*>(&r));
        break;
    }
    }
    xdr_destroy(&xdrs);
    return ok;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Counts of zero, one and just past a maximum's high byte, sign bits, and type-id bytes.
    target.replacements = {0x00, 0x01, 0x02, 0x03, 0x04, 0x40, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "record";
    target.is_valid_seed = is_valid_record;
    return target;
}
