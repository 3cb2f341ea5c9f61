#ifndef KAVRO_EQ_VASK_H
#define KAVRO_EQ_VASK_H

class EqAdr;
class EqData;

// Entry points of the vask bridge that the client core calls.

// Lists the names of a vask context through the vask name service: the servers of the
// context when the device part is "*", the devices of a server when the location part is
// "*", otherwise the properties of a device; the names become A_USTR elements of out.
// 1 on success (also for an empty list), 0 with the error in out when a vask call fails.
int ens_vask_names(EqAdr* adr, EqData* out, int timeout_ms);

#endif
