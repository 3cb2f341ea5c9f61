/*
 * Prints the priorities recorded when threads were started, not the current settings, so a later
 * change by a setter does not show. Several lines share one recorded value: the receivers show the
 * client's, the senders and handlers the server's.
 */
#include <initializer_list>

#include "syslib_neighbours.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_thread.h"
#include "vask/ttycmd.h"

int dumpThreadPriorities()
{
    ttyoutput("globals       : %d", clnRunningPriority);
    ttyoutput("multicast     : %d", clnRunningPriority);
    ttyoutput("tcp recv      : %d", clnRunningPriority);
    ttyoutput("stream recv   : %d", clnRunningPriority);
    if (gRunServerCycleInSeparateThread) {
        ttyoutput("server cycle  : %d", srvRunningPriority);
        ttyoutput("client cycle  : %d", clnRunningPriority);
    } else {
        // One thread runs both cycles here, and fixSystemCyclePriority records its priority as the
        // client's.
        ttyoutput("system cycle  : %d", clnRunningPriority);
    }
    if (gEqmListSize > 0) {
        for (const char* label : {"tcp send      : ", "stream send   : ", "scheduler     : ",
                                  "stock handler : ", "eqm handler   : "})
            ttyoutput("%s%d", label, srvRunningPriority);
        ttyoutput("background io : %d", bkgRunningPriority);
    }
    return 0;
}
