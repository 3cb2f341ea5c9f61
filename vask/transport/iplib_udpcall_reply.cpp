#include "transport/iplib_udpcall_reply.h"

#include <cstdint>

#include "vask/client_wirehdr.h"  // prepIncomingResponseHdr: it also reads the link table

int udpCallReplyVerdict(const unsigned char* reply, int length, int lastLinkId, int* linkId)
{
    if (length < 0)
        return 46;
    RspHdrStruct header{};
    RspHdrSummary summary{};
    const int level = prepIncomingResponseHdr(&header, &summary, reply, static_cast<std::size_t>(length), 0);
    if (level == 46)
        return 46;
    // A level word of 0-4 comes back as it is: such a reply is no level-7 one.
    if (level < 5 || level > 7)
        return 94;
    if (header.totalSizeBytes != static_cast<std::uint32_t>(length))
        return 46;
    if (summary.compCode == 94)
        return 94;
    if (summary.linkId == lastLinkId)
        return udpCallReplyRepeated;
    *linkId = summary.linkId;
    return 0;
}
