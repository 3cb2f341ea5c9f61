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

#endif
