/*
 * Unpacks a reply from front to back: response header, sub-response header, then data or a status
 * text. The total size is checked against the buffer first, and the transaction number must match
 * before anything reaches the caller.
 */
#include "engine/srveng_texeclink_reply.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vask/client_wirehdr.h"
#include "vask/clnip_wirehdr.h"
#include "vask/texeclink.h"

int tExecLinkReadReply(int level, const unsigned char* reply, std::size_t capacity, int transactionId, int outBytes,
                       DTYPE* dout, int* received)
{
    RspHdrStruct header{};
    prepIncomingResponseHdr(&header, nullptr, reply, capacity, 0);
    if (header.totalSizeBytes > capacity)
        return 46;
    const int length = static_cast<int>(header.totalSizeBytes);
    // Level 7 replies start with the full response header, older levels with a short prefix.
    const int offset = level == 7 ? rspHdrSize : oldRspPrefixSize;
    SubRspHdr sub{};
    if (length < offset || prepIncomingSubResponseHdr(level, &sub, reply + offset, static_cast<std::size_t>(length - offset)) != 0)
        return 46;
    if (sub.subId != transactionId)
        return 98;
    const int headerSize = deliveryHeaderSize(level);
    // A sub-response shorter than its own header carries neither data nor a status.
    if (sub.msgSize < headerSize)
        return 46;
    const int available = length - offset - headerSize;
    const int code = sub.compCode;
    // A code with bit 0x4000 still carries data, so the data are delivered and the code is
    // returned with the bit in place.
    if (code == 0 || (code & 0x4000)) {
        const int dataLength = static_cast<std::int16_t>(sub.msgSize - headerSize);
        if (dataLength > outBytes)
            return 2;
        if (dataLength > available)
            return 46;
        if (dataLength > 0)
            std::memcpy(dout->data, reply + offset + headerSize, static_cast<std::size_t>(dataLength));
        *received = dataLength > 0 ? dataLength : 0;
        return code;
    }
    const int width = level == 5 ? 32 : 192;
    // The text may be sent shorter than its field: with 40 bytes left of 192, only 40 are read.
    const int textLength = available < width ? (available > 0 ? available : 0) : width;
    std::snprintf(tExecLinkReturnedCompletion, sizeof tExecLinkReturnedCompletion, "%.*s", textLength,
                  reinterpret_cast<const char*>(reply + offset + headerSize));
    return code;
}
