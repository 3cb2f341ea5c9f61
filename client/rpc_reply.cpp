/*
 * Fits a decoded RPC reply to this client and copies it out for the caller.
 */
#include "rpc_reply.h"

#include "kavro/rpc_transport.h"

namespace kavro {

void mark_reply_byte_order(res_block* reply, int procedure)
{
    if (procedure == 1 && reply->error == 0 && reply->data.type == DATA_IMAGE) {
        // With get_endian() returning 0, flags of 6 become 7.
        int& flags = reply->data.payload.image.header.image_flags;
        flags = get_endian() == 0 ? (flags | 1) : (flags & ~1);
    }
}

void take_rpc_reply(res_block* reply, EqData* value)
{
    EqData received(reply, true);
    value->copy_from(&received);
}

} // namespace kavro
