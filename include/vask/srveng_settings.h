#ifndef VASK_SRVENG_SETTINGS_H
#define VASK_SRVENG_SETTINGS_H

// The server engine's process-wide settings.

// The largest output a request may ask for beyond MaxSystemTransportSize; a smaller value is
// raised to it.
void SetServerTransportCeiling(int bytes);
int GetServerTransportCeiling();
// Output buffers per contract: always 2, whatever is asked.
int SetNumberDataOutputBuffers(int count);
int GetNumberDataOutputBuffers();
// 16-KB blocks a TCP client is sent in one burst; 0: no limit.
void SetTcpBurstLimit(int blocks);
int GetTcpBurstLimit();
// The user type of every network-globals packet (8 characters; a null text is ignored).
void SetGlobalsType(const char* type);
const char* GetGlobalsType();
// Whether the first server pass starts the cycle trigger (on).
void SetUseCycleTrigger(int flag);
extern int useCycleTrigger;  // -1 on; the start-up also takes it from the environment
int GetUseCycleTrigger();

#endif
