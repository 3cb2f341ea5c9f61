#ifndef VASK_SRVDBASE_REGISTRATION_H
#define VASK_SRVDBASE_REGISTRATION_H

// Registration of this server's modules with the equipment name server ("ENS") and their
// groups with the group name server ("GENS"), and the context decorations ("CTX.VAC").
// Finding servers and name servers on the network is declared in dblib_addr.h.

#include <sys/time.h>

struct ExportListItem;
struct FecTblEntry;
struct SrvTblEntry;
struct FecInfo;

extern int gEnsAccepted;  // -1 once the name server accepted a registration

// The registration record sizes, newest first; an older name server steps the size down.
constexpr int registrationSizeFull = 408;
constexpr int registrationSizeFecData = 376;
constexpr int registrationSizeLegacy = 310;

// One registration pass of the server cycle, at most one per second of cycleTime; the
// cycle time is refreshed when the pass did anything. Completion code of the pass.
int sndRegisteredExports(timeval* cycleTime);
// Registers one module (its export name, or its failover name once that is registered).
int sndRegExp(ExportListItem* item);
// The registration record of the size into buffer: 0, 20 without fec or server, 69 for an
// unknown size. info may be null (zero fields).
int prepOutgoingAddr(int size, unsigned char* buffer, const FecTblEntry* fec, const SrvTblEntry* server,
                     const FecInfo* info);
// Joins the module's group at the group name server: 0, 86 without module, else the code.
int joinEnsGroup(ExportListItem* item);

// -1 for "TEST", "SIM" or "EXT" (any case, with or without a leading '.'), else 0.
int isSystemContextDecoration(const char* decoration);
// The context without the decoration after its '.' (a per-thread copy); the caller's own
// pointer when the context carries another decoration.
const char* getPrimaryContext(const char* context, const char* decoration);
// Logs how a decorated context of the module will be read; changes nothing.
void validateContextAndSubsystem(const ExportListItem* item);

#endif
