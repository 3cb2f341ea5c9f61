#ifndef VASK_CLIENT_COERCE_H
#define VASK_CLIENT_COERCE_H

// A server may answer a request with a request of its own: another protocol level, a
// multicast group or a TCP connection, another interval or size, a structure or bitfield
// map, another server, or a multi-channel array. The reception hands the first delivery of
// every response packet here before it walks the packet.

#include "vask/iplib.h"

struct ConTblEntry;
struct RspHdrSummary;

// The payload of a redirection answer in its level-6/7 form.
struct RedirectionRecord {
    char context[32];
    char server[32];
    char device[64];
    char property[64];
};
static_assert(sizeof(RedirectionRecord) == 192, "redirection record");

// Applies the server's request carried by one delivery (summary and bytes of that delivery,
// received bytes available from there) to its link, or for code 94 to every link of the
// sending front end. -1: the delivery is consumed (for 94 the whole packet); 0: it goes to the
// walk as usual. A delivery whose code was not acted on keeps its code: 0 leaves summary and
// bytes as they came.
int requestIsCoerced(const RspHdrSummary* summary, const unsigned char* deliveries, const SckAddr* fromAddress,
                     int transport, int received);

// Fills the record from a redirection payload of payloadBytes bytes as the link's level sends
// it, completing what the server left empty from the link: 0, 94 for a level other than 5, 6
// and 7, 46 for a payload shorter than the record (the record untouched in both cases).
int prepRedirString(const ConTblEntry* link, RedirectionRecord* redirection, const unsigned char* payload,
                    int payloadBytes);

#endif
