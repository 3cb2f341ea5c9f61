#ifndef VASK_CLNIP_WIREHDR_H
#define VASK_CLNIP_WIREHDR_H

// The response headers a client receives, as the client transport frames them: a level-7
// packet opens with a 32-byte header, an older one with its 16-bit total size in front of
// the first delivery. The client reads them in full (client_wirehdr.h).

#include <cstdint>

constexpr int rspHdrSize = 32;       // level 7
constexpr int prdrHdr5Size = 24;     // level 5
constexpr int oldRspPrefixSize = 2;  // the 16-bit total size in front of an old response

// A response header as read (level 7) or made up (older levels).
struct RspHdrStruct {
    std::int32_t vaskProtocol;
    std::uint32_t totalSizeBytes;
    std::uint32_t headerSizeBytes;
    std::int16_t numberSegments;
    std::uint8_t endianness;
    std::uint8_t encoding;
    char fecName[16];
};

// What the reception checks take from the first delivery of a packet.
struct RspHdrSummary {
    std::int16_t level;
    std::int16_t linkId;
    std::int16_t compCode;
    std::int16_t dataFormat;
    std::int16_t statusSize;
    std::uint32_t starttime;
    std::uint32_t sysStamp;
    std::uint32_t userStamp;
};

#endif
