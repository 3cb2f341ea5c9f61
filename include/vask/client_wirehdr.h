#ifndef VASK_CLIENT_WIREHDR_H
#define VASK_CLIENT_WIREHDR_H

// The request headers the client writes and the response headers it reads, for protocol
// levels 5, 6 and 7: every field is written and read at its offset, little-endian.

#include <cstddef>
#include <cstdint>

#include "vask/clnip_wirehdr.h"

struct ConTblEntry;

constexpr std::int32_t vaskVersionWord = 0x00050205;
constexpr int reqHdrSize = 48;       // level 7
constexpr int processWordBytes = 4;  // behind it when an encoding is set (requestHeaderSizeWithWord)
constexpr int pktHdrSize = 22;       // levels 5 and 6
constexpr int subReqHdrSize = 212;   // level 7
constexpr int subInfoPktSize = 204;  // level 6
constexpr int subInfoPkt5Size = 104; // level 5
constexpr int subRspHdrSize = 56;    // level 7
constexpr int prdrHdrSize = 44;      // level 6

// Never set by the library (0); while 0, the request header's encoding field carries the
// process's word instead, which the server tells a restarted process by.
extern int gCharEncoding;

// A delivery header as read, in the level-7 form.
struct SubRspHdr {
    std::int32_t msgSize;
    std::int16_t subId;
    std::int16_t compCode;
    std::int16_t numBlks;
    std::int16_t blkNum;
    std::int32_t mtu;
    std::int16_t dataFormat;
    std::int16_t counter;
    std::int16_t vaskProtocol;
    std::int16_t xferReason;
    std::int32_t starttime;
    std::int16_t statusSize;
    std::int16_t statusCode;
    std::int32_t tv_sec;
    std::int32_t tv_usec;
    std::int32_t userStamp;
    std::int32_t sysStamp;
    std::int32_t dataSize;
    std::int32_t sizeElements;
};

// Header sizes by level; 0 for a level the client does not speak.
int requestHeaderSize(int level);
int subRequestHeaderSize(int level);
int deliveryHeaderSize(int level);

// Writes the request header of the level (48 bytes above level 6, else 22); userName holds
// 16 bytes, userType 8. Returns 0.
int prepOutgoingRequestHdr(int level, int totalSize, int count, const char* userName,
                           const char* userType, unsigned char* out);
// The request header of the level as the subscription pass writes it: above level 6, the 48
// bytes and, when the application set an encoding (which the header's encoding field then
// carries), the process word behind them (4 bytes, the header's size saying so).
int requestHeaderSizeWithWord(int level);
// Writes that header of headerSize bytes (requestHeaderSizeWithWord) as prepOutgoingRequestHdr
// does, and the process word behind the 48 bytes when headerSize has room for it. Returns 0.
int prepOutgoingRequestHdrWithWord(int level, int headerSize, int totalSize, int count, const char* userName,
                                   const char* userType, unsigned char* out);
// Writes the link's sub-request header; dataBytes counts the block with its pad byte. The
// device-name tail is counted only in the block at data offset 0. 0, or 94 for another
// level (nothing written). Clears the link's one-shot retry mark 0x0800.
int prepOutgoingSubRequestHdr(int level, ConTblEntry* entry, const char* eqmName, int dataBytes,
                              int linkId, unsigned char* out);
void prepOutgoingData(void* dst, const void* src, std::size_t length, int format);

// Reads a response packet of length received bytes: returns the level it names (5, 6 or 7,
// or a level word of 0 to 4 as it came, which the callers refuse with 94), or 46 when the
// packet is shorter than the headers read. summary may be null; streamLength is
// the framed length of a connection's packet (0 for datagrams).
int prepIncomingResponseHdr(RspHdrStruct* header, RspHdrSummary* summary,
                            const unsigned char* packet, std::size_t length,
                            std::size_t streamLength);
// Converts the delivery header at position (available bytes from there) into out: 0, 94 for
// another level, 46 when fewer bytes than the level's header remain (out untouched).
int prepIncomingSubResponseHdr(int level, SubRspHdr* out, const unsigned char* position,
                               std::size_t available);

#endif
