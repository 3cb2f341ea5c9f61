// A decoded RPC reply record as the client uses it. The first byte chooses the record
// (bit 0: version 1, else version 2), the procedure (bit 1: a listing, else a read) and the
// caller's value (bit 2: one holding an earlier reply, else a fresh one); the rest is the
// wire form of the reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rpc_reply_use {

// Whether the record decoded and was taken.
bool feed(const std::uint8_t* data, std::size_t size);

} // namespace rpc_reply_use
