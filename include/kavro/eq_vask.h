#ifndef KAVRO_EQ_VASK_H
#define KAVRO_EQ_VASK_H

#include <cstdint>

class EqAdr;
class EqData;

namespace kavro {
class Monitor;
struct svr_con;
} // namespace kavro

// Entry points of the vask bridge that the client core calls.

// Start and stop of the bridge's vask client, run by the client state's protocol-module
// start-up and shut-down.
void vask_init();
void vask_fini();

// Lists the names of a vask context through the vask name service: the servers of the
// context when the device part is "*", the devices of a server when the location part is
// "*", otherwise the properties of a device; the names become A_USTR elements of out.
// 1 on success (also for an empty list), 0 with the error in out when a vask call fails.
int ens_vask_names(EqAdr* adr, EqData* out, int timeout_ms);

// The server client's calls of a vask record. Results: non-zero success, 0 failure with
// the error in reply; vask_refresh gives 1 for a failure, 2 when it started a new monitor
// link, anything else for success. Time-outs in ms.
int vask_connect(EqAdr* address, EqData* reply, kavro::Monitor* monitor, int channel,
                 kavro::svr_con* record, int read_timeout);
int vask_get(EqAdr* address, EqData* input, EqData* reply, kavro::Monitor* monitor,
             kavro::svr_con* record, int read_timeout, int long_timeout);
int vask_set(EqAdr* address, EqData* input, EqData* reply, kavro::Monitor* monitor,
             kavro::svr_con* record, int write_timeout);
int vask_names(EqAdr* address, EqData* reply, int64_t server_mask, int long_timeout);
int vask_refresh(EqAdr* address, EqData* input, EqData* reply, kavro::Monitor* monitor,
                 kavro::svr_con* record, int channel, float interval);
// Closes the record's monitor link and frees its buffer; always 0. caller_in_library 1 when
// the caller runs inside a vask library callback: the bridge mutex is then not taken.
int vask_disconnect(kavro::svr_con* record, int caller_in_library);

// A monitored vask float array asked for as "SPECTRUM" re-packed into output: 1, or 0 with
// output untouched.
int vask_conv(kavro::Monitor* monitor, EqData* output);

// Settings of the vask library behind the resolver's options. vask_vers writes the version
// text (snprintf rules) and gives its length, 0 for a null buffer; vask_maxcons gives the
// connection-table capacity, or raises it to n when n is 10000 or more; vask_debug opens
// (non-zero flag) or closes the debug console pipe: 1 opened, 0 closed, -1 failure;
// vask_cycle_start starts the library's cycle thread (it inherits the caller's signal mask),
// vask_cycle_stop stops it.
int vask_vers(char* buffer, int size);
int vask_maxcons();
void vask_maxcons(int n);
int vask_debug(int flag);
void vask_cycle_start();
void vask_cycle_stop();

#endif
