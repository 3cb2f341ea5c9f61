#ifndef VASK_CLIENT_REACQUIRE_H
#define VASK_CLIENT_REACQUIRE_H

// A re-acquisition in two halves, for a caller that must not wait for the look-up (the
// reception): reAcqAddr takes both at once.

#include "vask/client_contbl.h"

// The names the server is looked up by.
struct ReacquiredServer {
    char context[32 + 1];
    char name[32 + 1];
    char device[64 + 1];
};

// The first half: the time-out counts of the front end's links start again, the front end is
// marked unresolved and, with a name server, its asynchronous question goes out (the answer
// comes to the link by itself). True when the look-up is left to the caller, with the names
// to look for in *server. The address tables are waited for tablesWaitMs at most (negative:
// without limit); not had, nothing is changed but the counts.
bool beginReacquisition(int linkId, ReacquiredServer* server, int tablesWaitMs);
// The second half: the link takes the front end and server found (nothing when not found) and,
// a NETWORK link, follows the front end's multicast group.
void takeReacquiredAddress(ConTblEntry* e, int fecIdx, int srvIdx);

#endif
