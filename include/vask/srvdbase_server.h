#ifndef VASK_SRVDBASE_SERVER_H
#define VASK_SRVDBASE_SERVER_H

// Server-wide services beside the module registry: table capacities, the contract signal
// function, the statistics baseline and calls to the process's own modules without network.

struct DTYPE;

typedef void (*ContractSignalFcn)(const char* module, const char* device, const char* property, int value,
                                  int signal, void* reference);

extern int MaxNumContracts;  // the contract table's size at its next creation (1000)
extern int MaxNumClients;    // the client table's size at its next creation (100)

int GetContractListCapacity();
int GetClientListCapacity();
// Values above 9 (contracts) or 4 (clients) become the size of the next table; smaller ones
// are ignored.
void SetContractListCapacity(int capacity);
void SetClientListCapacity(int capacity);
int FlushContractTable();

// A null function switches the signals off.
void SetContractSignalFunction(ContractSignalFcn fn, int mask, void* reference);
// -1 while a contract signal function is set.
int hasContractSignalFunction();
void sendContractSignal(const char* module, const char* device, const char* property, int signal, int value);
// 20, 86, or 0 with the module's baseline time now.
int ResetServerBaseline(const char* module);

// Calls property of the module named by "module/device" (or "module\device") in this process:
// the call's completion code. At most output's own length is copied into its data.
int ExecLocalLink(const char* name, const char* property, DTYPE* output, DTYPE* input, short access);

#endif
