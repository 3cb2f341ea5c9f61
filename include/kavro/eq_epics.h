#ifndef KAVRO_EQ_EPICS_H
#define KAVRO_EQ_EPICS_H

#include <cstdint>

class EqData;

namespace kavro {
class Monitor;
struct svr_con;
} // namespace kavro

// EPICS stub: servers of the EPICS protocol resolve like any other, but every operation
// answers error 108 "no epics". The operations clear the record's EPICS words.

// 0 after epics_init: EPICS is not available.
extern int32_t epics_global_avail;

void epics_init();
void epics_fini();
void epics_cycle(int);
int epics_available();

// Each stores error 108 "no epics" in the reply and returns 0.
int epics_connect(EqData* reply, int channel, kavro::svr_con* record);
int epics_refresh(EqData* reply, kavro::Monitor* monitor, kavro::svr_con* record);
int epics_get(EqData* reply, kavro::svr_con* record, long request_time);
int epics_set(EqData* input, EqData* reply, kavro::svr_con* record);

// Clears the record's EPICS words; returns 0.
int epics_disconnect(kavro::svr_con* record);

#endif
