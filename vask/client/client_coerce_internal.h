#ifndef VASK_CLIENT_COERCE_INTERNAL_H
#define VASK_CLIENT_COERCE_INTERNAL_H

// The coercion split by concern: the dispatch and the small requests (client_coerce.cpp),
// redirection (client_coerce_redirect.cpp) and multi-channel arrays (client_coerce_mca.cpp).

#include <ctime>

struct ConTblEntry;
struct RspHdrSummary;

namespace vask::coerce {

// The first delivery of a packet and the link it names.
struct Answer {
    const RspHdrSummary* summary;
    int linkId;
    ConTblEntry* link;
    timespec now;
    const unsigned char* payload;  // null when the delivery has none
    int payloadBytes;              // within the delivery and the bytes received
};

// A coercion was applied now.
void stampRequest(ConTblEntry* link, const timespec& now);
// Codes 121 and 130, and 140 and 180: -1 consumed, 0 walk the packet.
int redirect(const Answer& answer);
int joinChannelArray(const Answer& answer);

} // namespace vask::coerce

#endif
