#ifndef KAVRO_CLIENT_RPC_REPLY_H
#define KAVRO_CLIENT_RPC_REPLY_H

#include "kavro/eq_data.h"
#include "kavro/eq_types.h"

// What the client makes of the decoded reply record of an RPC call.
namespace kavro {

// A successful read (procedure 1) of an image marks its pixels in this client's byte order.
void mark_reply_byte_order(res_block* reply, int procedure);

// Copies the decoded reply into value, which then holds nothing of the record: the record
// may be freed.
void take_rpc_reply(res_block* reply, EqData* value);

} // namespace kavro

#endif
