#include "vask/srveng_tables.h"

// interim: the server engine's tables and statistics until the engine exists: no contracts,
// every count 0, the default settings.

Contract** ContractList = nullptr;
int ncontracts = 0;
int nExpiredContracts = 0;
int ContractListCapacity = 1000;

unsigned gContractMisses = 0, gContractDelays = 0, gClientMisses = 0, gClientReconnects = 0, gClientRetries = 0;
unsigned gSingleLinkCount = 0;
unsigned gBurstLimitReachedCount = 0;
int AveBusyTime = 0;
int gCycleCounts = 0, gMaxCycleCounts = 0;
unsigned srvWorkAreaSize = 65536;
int gTcpBurstLimit = 0;
unsigned gTransportCeiling = 65535;
