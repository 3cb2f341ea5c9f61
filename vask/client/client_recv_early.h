#ifndef VASK_CLIENT_RECV_EARLY_H
#define VASK_CLIENT_RECV_EARLY_H

// Broadcast deliveries that come in before the answer naming their subscription. A server
// answers a NETWORK subscription with the subscription's id (code 119) and then sends its
// data to the group at once; the group's receiver may take the data in before the client
// cycle reads that answer, and an EVENT or DATACHANGE link would not see its first value
// again. While a NETWORK link of the sending front end awaits its id, a delivery that no link
// claims is kept for a short time; the link takes it in once its id is known.
// Used under the link-callback mutex, which the reception holds.

#include <cstdint>
#include <ctime>

#include "vask/client_wirehdr.h"
#include "vask/syslib_clntbl.h"

namespace vask::recv {

struct EarlyBroadcast {
    int fecIdx = -1;
    std::int16_t subId = 0;  // the server's subscription id, as the delivery carries it
    int level = 0;
    RspHdrStruct rsp{};  // of the packet that carried it
    SckAddr from{};
    int transport = 0;
    char label[16] = "";
    timespec arrival{};  // wall clock
    timespec keptAt{};   // monotonic clock
    unsigned char* bytes = nullptr;  // the delivery, its header and payload: kept, null when not
    std::int64_t size = 0;
    unsigned long long order = 0;
};

// Whether a NETWORK link of the front end has not learnt its subscription id yet.
bool linkAwaitsSubscriptionId(int fecIdx);
// Keeps a copy of the delivery's what.size bytes; the oldest kept one goes when there is no
// room. Nothing is kept when memory is short.
void keepEarlyBroadcast(const EarlyBroadcast& what, const unsigned char* bytes);
// Takes out the oldest kept delivery of the id from the front end that is still fresh: false
// when none is left. The caller frees its bytes (std::free).
bool takeEarlyBroadcast(int fecIdx, std::int16_t subId, EarlyBroadcast* out);
// Frees every kept delivery (the client's stop, once its receivers ended).
void dropEarlyBroadcasts();

} // namespace vask::recv

// The link of the front end has learnt its subscription id: the deliveries of that id kept
// for it are taken in, in the order they came.
void takeEarlyBroadcasts(int fecIdx, int serverSubId);

#endif
