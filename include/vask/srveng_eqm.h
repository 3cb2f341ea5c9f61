#ifndef VASK_SRVENG_EQM_H
#define VASK_SRVENG_EQM_H

// Every call the server makes into an equipment module, and the modules' background tasks.

struct Contract;
struct DTYPE;

// One call into the contract's module (eqmEntry; prpEntry chooses the property's own
// handler) with the names the module sees: the module's code, cleaned of reserved ones; 66
// without contract, 86 without module, 29 or 97 while another write holds the module, 139
// without a function to call.
int callEqm(Contract* contract, const char* device, const char* property, DTYPE* out, DTYPE* in, int access);
// The contract whose module call runs in this thread, or null.
Contract* callingContract();
// callEqm with a contract of the caller's own making for the module and its property entry
// (the property's name is the one the module sees), as the server's own reads and writes do.
int callEqmFor(struct ExportListItem* item, struct PropertyListStruct* entry, const char* device, DTYPE* out, DTYPE* in,
               int access);
// 164 for the codes a module must not answer, else the code.
int validateReturnCode(int code);
// -1 when the module registered the property with WRITE and INDEPENDENT.
int isIndependentWriteProperty(const struct ExportListItem* item, const char* property);
// One pass over the modules' due background tasks.
void checkTasklist();

#endif
