#ifndef VASK_SRVDBASE_DEADBAND_H
#define VASK_SRVDBASE_DEADBAND_H

// Access deadbands: repeated accesses to a property held back for a while, and accesses by
// another caller refused shortly after the last one (the request check reads the items).

#include <cstdint>

#include "vask/iplib.h"

struct PrpDbaItem {
    char module[8];  // local name, 6 characters used
    char property[64];
    char lastUser[16];
    std::int64_t lastAccessSeconds, lastAccessMicroseconds;
    SckAddr lastAddress;
    std::int32_t deadband;  // ms
    std::uint32_t accessMode;  // the access bits the deadband applies to
    PrpDbaItem* next;
};

extern PrpDbaItem* prpDbaLst;  // newest first

// Sets the deadband of every entry of the property and of its item (a deadband of 0 makes no
// item): 0, 161 not registered, 74.
int RegisterPropertyAccessDeadband(const char* localName, const char* property, int accessMode, int deadband);
// Pushes a new item (access mode 0: WRITE): 0 or 74.
int addPrpDbaItem(const char* localName, const char* property, int accessMode, int deadband);
PrpDbaItem* getPrpDbaItem(const char* localName, const char* property);
struct ClnTblEntry;
// Whether the access may pass the property's deadband at the cycle time: 0; 97 within the
// deadband of the last access; 165 another caller within a minute of it.
int isPastDeadband(const char* localName, const char* property, int access, const ClnTblEntry* client);
// The items on the console: 0.
int dumpPrpDbaList();

#endif
