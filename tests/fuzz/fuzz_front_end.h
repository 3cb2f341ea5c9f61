#ifndef FUZZ_FRONT_END_H
#define FUZZ_FRONT_END_H

// The client tables of a target that feeds link receptions: one front end "FUZZFEC" of
// protocol level 7 over transport 8, with room for linkCount links. Made once per program.

#include <cstring>

#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/syslib_mutex.h"

inline void setUpFuzzFrontEnd(FecTblEntry& fec, int linkCount)
{
    static const bool done = [&] {
        InitSystemMutexSet();
        createConnectionTable();
        std::memcpy(fec.fecName, "FUZZFEC", 7);
        fec.transport = 8;
        fec.protocolLevel = 7;
        FecTbl = &fec;
        numFecTblEntries = 1;
        nConnectionTableEntries = linkCount + 1;
        return true;
    }();
    (void)done;
}

// A link of the front end as a TIMER subscription of 1 s that has been sent (every second
// one waiting to be sent again); the caller sets its output and makes its block maps.
inline void armFuzzTimerLink(ConTblEntry* e, int id)
{
    e->starttime = 1;
    e->mode = 3;
    e->fecIdx = 0;
    e->srvIdx = -1;
    e->protocolLevel = 7;
    e->pollRate = 1000;
    e->heartbeat = id % 2 ? 0x3FFF : 1;
    e->counter = -1;
    e->transfersPerSecond = 1;
}

#endif
