#ifndef VASK_SRVENG_REQHDR_H
#define VASK_SRVENG_REQHDR_H

// The sub-request headers of protocol levels 5 to 7 as a server reads them: each is turned
// into the level-7 form. The request header before them is in srvip_reqhdr.h.

#include <cstdint>

// A sub-request header in the level-7 form; the tail from property on is a ContractHeader.
struct SubReqHdr {
    std::int32_t msgSize;  // header, extension and the data in this datagram
    std::int32_t extSize;
    std::int32_t mtu;
    std::int32_t blkId;
    std::uint16_t numBlks;
    std::uint16_t blkNum;  // from 1
    std::int16_t id;       // the caller's link id
    std::int16_t mode;     // TransferMode
    std::int32_t interval;  // ms
    std::int32_t startTime;
    char property[64];
    char deviceName[64];
    char eqm[8];
    std::int32_t sizeIn;
    std::int32_t sizeOut;
    std::uint8_t handle;
    std::uint8_t access;
    std::uint8_t formatIn;   // the format minus 512
    std::uint8_t formatOut;
    char tagIn[16];
    char tagOut[16];
};
static_assert(sizeof(SubReqHdr) == 212, "the level-7 sub-request header");

// Reads the sub-request header of the level at data (length bytes there) into hdr: 0; 30 when
// the header is not inside the bytes (nothing copied); 94 for level 8, and for a level below
// 5 or above 8 also -1 in *noReply (the request is dropped unanswered).
int prepIncomingSubRequestHdr(int level, SubReqHdr* hdr, const unsigned char* data, int length, int* noReply);

#endif
