#include "client_inherited.h"

#include <unistd.h>

#include <initializer_list>

#include "client_contbl_abandon.h"
#include "client_globals_internal.h"
#include "client_mca.h"
#include "client_recv_early.h"
#include "runtime/word_access.h"
#include "transport/clnip_internal.h"
#include "transport/iplib_bucket_internal.h"
#include "transport/iplib_read_sockets.h"
#include "vask/clnip.h"

void abandonTheInheritedClient()
{
    // The connections' sockets, by the numbers their links keep (read only: an entry of the
    // current array is never freed while the array is there, and only this thread runs). Only a
    // socket that a thread of the parent still reads or writes is closed: a number a link kept
    // of a connection closed meanwhile may be another descriptor's of the process by now.
    clnip::forEachLink([](const ConTblEntry& link) {
        if (link.socket > 0)
            vask::closeCopyOfAParentsSocket(link.socket);
    });
    // The globals and multicast sockets are the client's whoever reads them.
    for (int* slot : {&mcastClnSck, &glbClnSck}) {
        const int sck = vask::exchangeWord(*slot, 0);
        if (sck > 0 && (slot != &mcastClnSck || gListenForMCasts) && !vask::closeCopyOfAParentsSocket(sck))
            close(sck);
    }
    abandonConnectionTable();
    clnip::abandonConnectionLists();
    vask::abandonBucketList();
    abandonMcaLinkList();
    vask::globals::abandonGlobalsTable();
    vask::recv::abandonEarlyBroadcasts();
}
