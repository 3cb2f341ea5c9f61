#ifndef VASK_CLIENT_RECV_LOOKUPS_H
#define VASK_CLIENT_RECV_LOOKUPS_H

// The address look-ups that servers' answers ask of the client: 80 (resolve the server's
// address again), 86 (a link that reached the wrong server's module, or that kept getting the
// answer), and the one the request pass asks for a link whose front end is still unknown once
// it timed out. A look-up reads the address files and may ask the name server or probe the network,
// for as long as these take. It runs in a thread of the library's own ("AddrLookup"), so that
// neither the reception that asked (which holds the link-callback mutex, and for datagrams is
// the client cycle) nor any other link's deliveries wait for it.

#include <cstdint>

#include "vask/addrtbl.h"

namespace vask::recv {

enum class LookupKind {
    refresh,    // 80: the address tables are filled again; no link changes
    correct,    // 86, first answer: the link takes the server found under its own export name
    reacquire,  // 86 on and on, a silent front end, a group member's "not found": the link takes
                // the front end found (takeReacquiredAddress)
    blackListed,  // the link was black-listed: it takes the front end and server found, logged
    beforeRequest,  // a timed-out link whose front end is unknown: it takes the front end and server
                    // found; none found, it is black-listed and told (unless known meanwhile)
};

// One look-up, holding a copy of everything it needs: no pointer, so that the look-up thread
// reads nothing that the reception, a link's close or the client stop may change or free
// while it waits. The link is named by its slot and start time; the thread looks the slot up
// again once it has its answer, and changes it only while it still holds the same link and no
// client stop came in between.
struct AddressLookup {
    LookupKind kind = LookupKind::refresh;
    int fecIdx = -1;             // the front end that the answer marked unresolved (or the link's)
    int linkId = -1;             // the link's slot (not used by a refresh)
    std::uint32_t starttime = 0;  // of the link as it asked: a link set up anew is left alone
    char name[32 + 1] = "";      // the export looked up
    char context[32 + 1] = "";
    char device[64 + 1] = "";
    SrvTblEntry server{};  // a correction's: the link's entries as it asked, for its log line
    FecTblEntry fec{};
};

// Hands the look-up to the look-up thread, which is started when none runs. Two look-ups for
// one link (for a refresh: of one export) do not pile up: one that is waiting or running takes
// the place of a second.
void queueAddressLookup(const AddressLookup& lookup);

// The link's address acquired again for a caller that must not wait for the look-up (the
// reception, the client cycle's watchdog, the notification walk): the first half now, waiting
// a tick at most for the address tables (busy, the address stays, and the link asks again once
// it times out anew), the look-up queued. Returns 0, or the code of a slot without a link.
int queueReacquisition(int linkId);

// A black-listed link's server looked up again: the link's front end entry is marked
// unresolved now (the tables waited for a tick at most), the look-up queued.
void queueBlackListedLookup(int linkId);

// The request pass's look-up for a link whose front end is not known (the pass holds
// hLinkTblMutex and never waits for the look-up): queued with the link's names.
void queueRequestLookup(int linkId);

// Whether a look-up of the front end's server waits or runs: a link of that front end waits for
// it rather than making the client cycle look it up as well.
bool addressLookupPending(int fecIdx);

// The client stop: the waiting look-ups are dropped, and the one running changes no link when
// it ends. Waits at most ms milliseconds for the look-up thread to end: true when none runs,
// false when one is still held in its look-up (the connection table must then stay).
bool endAddressLookups(int ms);

} // namespace vask::recv

#endif
