#ifndef VASK_SRVIP_REQHDR_H
#define VASK_SRVIP_REQHDR_H

// The request header that opens every request packet a server receives, as read from the
// wire. The server transport reads it to learn a packet's size; intake and the clients'
// local calls read it before the sub-requests (srveng_reqhdr.h).

#include <cstdint>

// The request header of level 7 as read from the wire (little-endian).
struct ReqHdrStruct {
    std::uint32_t totalSizeBytes;  // the whole packet, header included
    std::uint32_t headerSizeBytes;
    std::uint32_t pid;
    std::int32_t vaskVersion;
    std::int16_t numberSegments;
    std::int16_t vaskProtocol;
    std::uint16_t endianness;
    std::uint16_t encoding;
    char userName[16];
    char userType[8];
};
constexpr int requestHeaderBytes = 48;
constexpr int legacyRequestHeaderBytes = 22;

// Reads the request header at packet (received bytes there): the protocol level; a level-6
// or older header is widened into the level-7 form. -1 when a level-7 header states a header
// size below 48 or the bytes do not hold the header.
int prepIncomingRequestHdr(ReqHdrStruct* out, const unsigned char* packet, int received);
// The word that tells the sending process from an earlier one of its process id, of a packet
// whose header prepIncomingRequestHdr read: a client whose application set an encoding sends
// it behind the 48 bytes with its complement, the header's size counting them; else the
// encoding field carries it (0 from a legacy header).
std::uint16_t requestProcessWord(const ReqHdrStruct& header, const unsigned char* packet);

#endif
