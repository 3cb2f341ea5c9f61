#ifndef VASK_ENGINE_SRVENG_TEXECLINK_REPLY_H
#define VASK_ENGINE_SRVENG_TEXECLINK_REPLY_H

// Reading the reply of tExecLink's call.

#include <cstddef>

#include "vask/syslib_formats.h"

// Reads the reply to the call of the level with the transaction id, which the datagram call
// has taken into reply (a buffer of capacity bytes): the server's code, 98 another call's
// reply, 2 more data than the outBytes of dout, or 46. The data go to dout and their bytes
// to *received; a failure's status text to tExecLinkReturnedCompletion.
int tExecLinkReadReply(int level, const unsigned char* reply, std::size_t capacity, int transactionId, int outBytes,
                       DTYPE* dout, int* received);

#endif
