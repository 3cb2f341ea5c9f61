#ifndef VASK_CLIENT_RECV_H
#define VASK_CLIENT_RECV_H

// The client's reception: every response packet of every receive path ends in doProcessData,
// which lets the first delivery coerce its link, then matches each delivery to its link,
// checks it, assembles multi-block transfers, converts or queues the data and marks the link
// for notification and renewal.

#include <atomic>
#include <cstdint>

#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"
#include "vask/iplib.h"

// One delivery kept while the link's previous one waits for its callback.
struct QueuedDelivery {
    void* data;  // the converted data, owned by the record
    std::int32_t dataSize;  // bytes
    std::int32_t dataStatus;
    std::int32_t compCode;
    std::uint32_t tvSec;
    std::uint32_t tvUsec;
    std::uint32_t dataStamp;
    std::uint32_t sysStamp;
    std::int32_t xferReason;
    QueuedDelivery* next;
};

// The sender of the last packet and the transport bit of the socket it came in on.
struct IncomingSender {
    SckAddr address;  // zero when the transport carries no address
    int transport;
};

namespace vask {

// What the reception hands to code that comes with other parts of the client. Each hook
// points at its owner's function; tests may point one elsewhere and must restore it.
struct ClientRecvHooks {
    // The server's request carried by a delivery of a packet (its summary, its bytes and those
    // after it, the sender, the bytes received from there): -1 when it was applied and the
    // delivery is consumed, 0 when the delivery is processed as usual.
    int (*requestIsCoerced)(const RspHdrSummary* summary, const unsigned char* deliveries, const SckAddr* fromAddress,
                            int transport, int received);
    // -1 when the data of the link lie outside its notification tolerance (changed), else 0.
    int (*isOOT)(ConTblEntry* link);
    // -1 for the callback of a multi-channel array's parent, else 0.
    int (*isMcaCallback)(LinkCallback callback);
    // -1 for the callback of a wildcard link's group, else 0.
    int (*isWildcardCallback)(LinkCallback callback);
    // Completes a synchronous caller waiting for the link.
    void (*completeSyncCall)(int linkId, int status);
    // Counts a time-out against a front end's address (0 clears its count).
    void (*checkAddressAcquisition)(int fecIdx, int code);
    void (*clearFecLinkErrorAlarm)(int linkId);
    // -1 when every subscription of the front end is past its time-out threshold and no
    // address query runs, so that an address re-acquisition may start.
    int (*mayReacquireAddress)(int fecIdx);
    // -1 for a call to the name server.
    int (*isENSCall)(const char* name);
};

extern ClientRecvHooks clientRecvHooks;

} // namespace vask

// Process-wide reception state.
extern std::atomic<unsigned> nArrivals;         // packets received
extern std::atomic<unsigned> nPartialTransfers; // blocks out of sequence
extern std::atomic<int> needToAcknowledge;      // renewals to send in this pass
extern IncomingSender gInAdr;
extern int SystemLocalDataTimeSynchronization;  // 0
extern int gAutoLinkErrorAlarms;                // -1

// Takes in one response packet of `received` bytes; length non-zero makes the whole packet
// one delivery (a stream message). label names the receiver in debug lines (null: the
// transport's name). Returns the delivery bytes consumed (0 when ignored or coerced).
int doProcessData(int length, unsigned char* data, SckAddr* fromAddress, int transport, const char* label,
                  int received);
// The debug line of a discarded delivery.
void dbgbowout(const char* reason, int linkId, const ConTblEntry* link, std::uint32_t timeSeconds);

// Frees the link's queued deliveries.
void freeDeliveryQueue(ConTblEntry* link);

#endif
