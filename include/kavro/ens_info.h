#ifndef KAVRO_ENS_INFO_H
#define KAVRO_ENS_INFO_H

#include <cstdint>

// A text of a name-service answer: a NUL-terminated array made with new[] and owned by the
// record, and a length that only tells an empty text (0) from a set one.
struct EnsText {
    uint32_t length;
    char* text;
};

// The name service's answer for one address. Zero it with init_ens_info before a lookup and
// release its texts with free_ens_info afterwards.
struct ENSinfo {
    int32_t ens_status;   // 0 answer, 1 no answer (host "DUMMY")
    int32_t server_mask;  // level bits: 1 facility, 2 device, 4 location, 8 property
    EnsText facility;
    EnsText device;       // "@" marks the facility-wide entry
    EnsText location;
    EnsText property;
    EnsText server;
    EnsText host;
    int64_t protocol;     // kavro::Protocol: 1 RPC, 2 vask, 3 EPICS, 5 ZeroMQ
    int64_t lib_prog;     // RPC program number
    int64_t zmq_port;
    int64_t epics_mode;   // record type in bits 8-15, monitor flag in bits 0-7
    int64_t dir_status;   // bit 31 alias entry, bit 0 server offline
    EnsText channel;
    int64_t cycle_mask;   // 15 for every answer from the directory
};

void init_ens_info(ENSinfo* info);
// Releases the seven texts; numbers stay.
void free_ens_info(ENSinfo* info);

#endif
