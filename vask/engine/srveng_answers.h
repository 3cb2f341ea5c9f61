#ifndef VASK_SRVENG_ANSWERS_H
#define VASK_SRVENG_ANSWERS_H

// The headers of a server's answers and the answer sent at once to a refused or coerced
// request.

#include <cstdint>

#include "vask/iplib_udpcall.h"
#include "vask/srveng_reqhdr.h"

// One item's sub-response header as the delivery or an immediate answer fills it.
struct SubResponse {
    std::uint32_t msgSize;
    std::int16_t subId, compCode;
    std::uint16_t numBlks, blkNum;
    std::int32_t mtu;
    std::uint16_t dataFormat;  // the format minus 512
    std::uint16_t counter;
    std::int16_t vaskProtocol, xferReason;
    std::uint32_t starttime;
    std::uint16_t statusSize, statusCode;
    std::int32_t tvSec, tvUsec, userStamp, sysStamp;
    std::int32_t dataSize, sizeElements;
};

// The response header of the level into out (32 bytes above level 6, else a 2-byte length):
// its size. totalBytes is the whole packet's length.
int prepOutgoingResponseHdr(int level, int totalBytes, int numberSegments, unsigned char* out);
// The sub-response header of the level into out: 0, or 94 for a level other than 5, 6 and 7.
int prepOutgoingSubResponseHdr(int level, const SubResponse& item, unsigned char* out);

// True when a redirection text (context 32, server 32, device 64, property 64; length bytes of
// it given) names a target that may be used: not this process itself.
bool redirectionUsable(const void* text, int length);
// A redirection's status block of the level into out: at level 5 and below the server's and
// the property's first 16 characters (32 bytes), else the whole 192-byte text. Bytes beyond
// length read as zeros. Its size.
int putRedirectionStatus(int level, const void* text, int length, unsigned char* out);

// Answers the request at once with code and its message (length bytes): 0, 66 without
// client, request or message, 94 below level 5 for 119, or the send's code.
int sendMessageToCaller(int level, ClnTblEntry* client, const SubReqHdr* request, int code, const void* message,
                        int length);

#endif
