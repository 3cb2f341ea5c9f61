#ifndef VASK_SRVENG_WILDCARD_H
#define VASK_SRVENG_WILDCARD_H

// A read naming several devices or properties with '*' is expanded on the server: the module
// is called per match (or once for a run of channels) and the answers become name, value and
// status records; unless the module asked for such names unchanged.

struct Contract;
struct DTYPE;

extern int gFwdWildcardPropertyCalls;
extern int gFwdWildcardDeviceCalls;

// type 1: property names with '*' go to the module unchanged; type 2: device names.
void SetForwardWildcardCalls(int type, int value);
// -1 when names of the type go to the module unchanged for the output format.
int fwdWildCardCall(int type, int format);
// The expansions over the devices matching devicePattern, or the properties matching
// propertyPattern: a code; out's count becomes the records (or elements) written.
int EqmFcnWithWildcardDevice(Contract* contract, const char* devicePattern, const char* property, DTYPE* out,
                             DTYPE* in, short access);
int EqmFcnWithWildcardProperty(Contract* contract, const char* device, const char* propertyPattern, DTYPE* out,
                               DTYPE* in, short access);

#endif
