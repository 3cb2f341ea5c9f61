#ifndef VASK_CLIENT_RECV_INTERNAL_H
#define VASK_CLIENT_RECV_INTERNAL_H

// What the steps of the reception share about the delivery in hand.

#include <cstdint>

#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"

namespace vask::recv {

constexpr int statusArea = 192;  // bytes of a link's status text
constexpr int dataWithStatus = 0x4000;

// Whether a link's status comes with data that its dependents get: none, or one marked so.
inline bool goodData(int status)
{
    return status == 0 || (status & dataWithStatus) != 0;
}
constexpr int sendMark = 0x3FFF;
constexpr int renewalMark = 0x7FFF;

// How a delivery left its step.
enum class Outcome {
    rejected,  // discarded; the link is as the step left it
    pending,   // a block of a transfer that is not complete yet
    skipped,   // handled without completion (a reacquired address)
    complete,  // complete with data or a status: the link is stamped and marked
    queued,    // kept in the link's queue
};

struct Delivery {
    SubRspHdr hdr{};
    int linkId = -1;
    ConTblEntry* link = nullptr;
    int mode = 0;  // the link's mode as the walk found it
    int level = 7;
    int endianness = 0;
    const char* label = "";
    const unsigned char* payload = nullptr;  // behind the delivery header
    std::int64_t payloadLength = 0;          // less the status text once it is taken
    int headerSize = 0;                      // of the delivery header
    std::int64_t elementSize = 0;
    std::int64_t expected = 0;  // bytes of the link's output as it travels
    std::int64_t aligned = 0;   // rounded up to even
    int status = 0;             // what the link and its callback get
    bool isStatic = false;
    bool volatileSize = false;
    bool redirectionError = false;
    bool badPacket = false;
    std::uint32_t nowSeconds = 0;
    std::uint32_t nowMicroseconds = 0;
    timespec stamp{};  // the kernel's receive time of its datagram, {0, 0} when not known
};

// Rejects with the discard line.
Outcome reject(Delivery& d, const char* reason);
// The status text and what follows it; the data path of deliveries carrying data.
Outcome statusPath(Delivery& d);
Outcome dataPath(Delivery& d);
// A synchronous call's DEFAULT output that the data answering it would overrun.
bool outgrowsDefault(const Delivery& d);
// The data of a complete transfer into the caller's buffer now, or into the link's queue.
Outcome deliverOrQueue(Delivery& d, const unsigned char* data, std::uint32_t dataSize);
// Stamps and marks a link whose delivery is complete; the renewal marks after completion
// and after queueing.
void completeDelivery(Delivery& d);
void setRenewalMarks(const Delivery& d);

int tick();

} // namespace vask::recv

#endif
