#ifndef VASK_CLIENT_RECV_EARLY_H
#define VASK_CLIENT_RECV_EARLY_H

// Broadcast deliveries that come in before the answer naming their subscription. A server
// answers a NETWORK subscription with the subscription's id (code 119) and then sends its
// data to the group at once, repeating a changed value for a while and then waiting to hear
// from the client; the group's receiver may take the data in before the client cycle reads
// that answer, which a busy process may read seconds later, and an EVENT or DATACHANGE link
// would not see its first value again. While a NETWORK link of the sending front end awaits
// its id, a delivery that no link claims and that fits a block of such a link is kept, until
// every wait for a first data of the links of the front end that it came in has ended (each
// has its id, or timed out and asks again); the link takes it in once its id is known.
//
// A delivery whose sender could not be placed because the address tables were busy is kept
// too, whether a link awaits its id or not, and so is an answer naming a subscription (119)
// that found them busy: both are placed once the tables are free, at the next packet or client
// cycle (or when a link learns its id), and taken in as they would have been when they came.
// Used under the link-callback mutex, which the reception holds.

#include <cstdint>
#include <ctime>
#include <optional>

#include "vask/client_wirehdr.h"
#include "vask/syslib_clntbl.h"

namespace vask::recv {

struct EarlyBroadcast {
    int fecIdx = -1;  // the sending front end, -1 when it could not be placed yet
    std::int16_t subId = 0;  // the server's subscription id, as the delivery carries it
    std::int64_t block = 1;  // its block of the transfer, from 1
    std::int64_t blocks = 1;  // the transfer's count of blocks
    std::int64_t blockSize = 0;  // the transfer's block size (its mtu)
    std::int64_t payload = 0;  // its data's bytes, after its header
    std::uint64_t keptAs = 0;  // the store's mark of when it was kept, which it sets
    int level = 0;
    RspHdrStruct rsp{};  // of the packet that carried it
    SckAddr from{};
    int transport = 0;
    char label[16] = "";
    timespec arrival{};  // wall clock
    timespec stamp{};    // the kernel's receive time, {0, 0} when not known
    unsigned char* bytes = nullptr;  // the delivery, its header and payload: kept, null when not
    std::int64_t size = 0;
};

// Whether a NETWORK link of the front end (of any front end for -1) has not learnt its
// subscription id yet.
bool linkAwaitsSubscriptionId(int fecIdx);
// Keeps a copy of the delivery's what.size bytes in place of one kept before from the same
// sender for the same subscription and block; nothing when it fits no block of a link of this
// process that may claim it. The room, in bytes, is about the data of the links that may claim
// kept deliveries, with their blocks' headers, and a small spare; beyond it (a peer's flood,
// or other processes' subscriptions on the group) the oldest delivery of the sender that holds
// the most bytes goes (one that met busy tables before any of a placed front end), and what
// goes for want of room or memory is logged.
void keepEarlyBroadcast(const EarlyBroadcast& what, const unsigned char* bytes);
// Takes out the oldest kept delivery of the id from the front end (one not placed before is
// placed now, if it came from the front end; busy tables are waited for once in a walk, and
// the ones after stay unplaced): false when none is left, and then the kept deliveries that
// no link awaiting its id may claim go. A walk of such calls goes through the store once. The
// caller frees its bytes (std::free).
bool takeEarlyBroadcast(int fecIdx, std::int16_t subId, EarlyBroadcast* out);
// The link's wait for its first data is over (the watchdog timed it out; it asks again): what
// was kept before it may no longer claim, and what no other link's present wait may claim
// either goes.
void endIdWait(int linkId);
// Frees every kept delivery and answer (the client's stop, once its receivers ended).
void dropEarlyBroadcasts();
// In a forked child letting the client it came with go: the store as the parent's receptions
// may have left it, made anew without a walk (what it kept stays allocated there, once).
void abandonEarlyBroadcasts();
// What the store of deliveries holds: how many, and the bytes they take (their own and their
// bookkeeping). Read without the mutex.
struct KeptEarly {
    std::int64_t deliveries = 0;
    std::int64_t bytes = 0;
};
KeptEarly keptEarlyBroadcasts();

// An answer that asks something of the links of its sender (a subscription id, code 119, or a
// refused protocol level, 94) that came while the address tables were busy.
struct HeldAnswer {
    RspHdrSummary summary{};
    SckAddr from{};
    int transport = 0;
    unsigned char* bytes = nullptr;  // the answer's delivery, its header and payload: kept
    int size = 0;
    timespec heldAt{};  // wall time at which the sender's answer for the link was first held
};

// Keeps a copy of the answer's size bytes in place of one held before from the same sender
// with the same code for the same link. There is room for one for each link of the table
// beside a few more; beyond it the oldest held one goes, and what goes for want of room or
// memory is logged.
void holdAnswer(const RspHdrSummary& summary, const unsigned char* bytes, int size, const SckAddr& from,
                int transport);
// Takes out the oldest held answer: false when none is left. The caller frees its bytes
// (std::free).
bool takeHeldAnswer(HeldAnswer* out);
// Takes out the oldest delivery kept because the tables were busy, placed now (one from a
// sender no link knows goes): false when none is left or the tables are still busy. The
// caller frees its bytes (std::free).
bool takeUnplacedBroadcast(EarlyBroadcast* out);
// Whether answers are held.
bool answersHeld();
// When an answer naming this link (its id and start time) was first held, if one is: its
// request was answered, and the answer waits only for the tables. An answer that replaced an
// earlier one of the same sender for the link keeps the earlier one's time.
std::optional<timespec> answerHeldSince(int linkId, std::uint32_t starttime);
// An answer taken out and held again (the tables busy again) keeps the time it was first held
// at: the held answers for its link that are later take it.
void keepFirstHeldTime(const RspHdrSummary& summary, const timespec& heldAt);
// Whether answers or deliveries wait for the tables; read without the mutex.
bool waitingForTables();

} // namespace vask::recv

// The link of the front end has learnt its subscription id: the deliveries of that id kept
// for it are taken in, in the order they came.
void takeEarlyBroadcasts(int fecIdx, int serverSubId);
// The answers and deliveries kept while the address tables were busy are taken in, if they are
// free now (the client cycle's call; the reception takes them in before each packet).
void takeInHeldDeliveries();

#endif
