/*
 * Gives the handlers one shared signature, so that one type of function pointer can hold any of
 * them; the compiler therefore cannot notice two that are swapped. Contract is only forward
 * declared: including this needs no contract layout, but a body that reads the contract needs the
 * full definition. The two data pointers carry neither length nor format, so a handler has to
 * learn both from elsewhere, such as the contract.
 */
#ifndef VASK_SRVENG_HANDLERS_H
#define VASK_SRVENG_HANDLERS_H

// The handlers that answer the stock properties and the meta modifiers (StockHandler form:
// the contract, its input data, its output buffer; a completion code).

struct Contract;

// Devices, structures, aliases and the name servers.
int deviceQuery(Contract* contract, void* dataIn, void* dataOut);
// Names in a contract header fill fixed fields: 6 bytes for eqm, 64 each for property and device.
// A name of full length has no terminator, so copy it into a buffer one byte larger before using
// string functions, as IsPropertyCalledInSeparateThread does.
int ndeviceQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceDescQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceLocQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceMaskQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceOnlineQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceRegionQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceZPosQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceGroupQuery(Contract* contract, void* dataIn, void* dataOut);
int deviceGroupsQuery(Contract* contract, void* dataIn, void* dataOut);
int taggedStructQuery(Contract* contract, void* dataIn, void* dataOut);
int structListQuery(Contract* contract, void* dataIn, void* dataOut);
int nstructListQuery(Contract* contract, void* dataIn, void* dataOut);
int bitfieldStructQuery(Contract* contract, void* dataIn, void* dataOut);
int getEnsList(Contract* contract, void* dataIn, void* dataOut);
int getServerAliasList(Contract* contract, void* dataIn, void* dataOut);
// Intake replaces an alias by its real name while it reads a sub-request, so a change to the alias
// table acts on requests read after it.
int addAlias(Contract* contract, void* dataIn, void* dataOut);

// Properties, stock properties, the server's address and last accesses, failover.
int propsQuery(Contract* contract, void* dataIn, void* dataOut);
int npropsQuery(Contract* contract, void* dataIn, void* dataOut);
// IsMetaProperty numbers the modifiers from 1, with 0 for none: a result of 3 means
// StockModifier[2].
int metapropsQuery(Contract* contract, void* dataIn, void* dataOut);
int propStatsQuery(Contract* contract, void* dataIn, void* dataOut);
// Whether a call gets a thread of its own is looked up in a fixed order: registered property,
// stock property, then modifier. A registered property of the same name thus hides the ownThread
// setting of the stock one.
int stockpropsQuery(Contract* contract, void* dataIn, void* dataOut);
int nstockpropsQuery(Contract* contract, void* dataIn, void* dataOut);
int getSrvAddressParams(Contract* contract, void* dataIn, void* dataOut);
int getLastAccessList(Contract* contract, void* dataIn, void* dataOut);
int failoverStateQuery(Contract* contract, void* dataIn, void* dataOut);

// Alarms, watch tables, filters, annotations and messages.
int alarmsQuery(Contract* contract, void* dataIn, void* dataOut);
int nalarmsQuery(Contract* contract, void* dataIn, void* dataOut);
int alarmDefsQuery(Contract* contract, void* dataIn, void* dataOut);
int nalarmDefsQuery(Contract* contract, void* dataIn, void* dataOut);
int alarmWindowQuery(Contract* contract, void* dataIn, void* dataOut);
int alarmFlush(Contract* contract, void* dataIn, void* dataOut);
int almFilterOuery(Contract* contract, void* dataIn, void* dataOut);
int hstFilterQuery(Contract* contract, void* dataIn, void* dataOut);
int nalarmWatchQuery(Contract* contract, void* dataIn, void* dataOut);
int alarmWatchQuery(Contract* contract, void* dataIn, void* dataOut);
int localAnnotatedCMTQuery(Contract* contract, void* dataIn, void* dataOut);
int localAnnotatedCMTSQuery(Contract* contract, void* dataIn, void* dataOut);
int msgDisplay(Contract* contract, void* dataIn, void* dataOut);

// Server information, statistics, logs and files.
int activityQuery(Contract* contract, void* dataIn, void* dataOut);
// flushContractTable deletes the contracts and empties their slots under hSystemKernelMutex. Walk
// ContractList only under that mutex, skip null slots, and keep no Contract pointer beyond the
// call.
int contractsQuery(Contract* contract, void* dataIn, void* dataOut);
int contblQuery(Contract* contract, void* dataIn, void* dataOut);
// The client table has its own mutex, hClientTableMutex. The flush takes it while holding the
// kernel mutex, so code that needs both must take them in that order or risk a deadlock.
int clientsQuery(Contract* contract, void* dataIn, void* dataOut);
int getServerSettings(Contract* contract, void* dataIn, void* dataOut);
int getServerStats(Contract* contract, void* dataIn, void* dataOut);
int getServerSckErrors(Contract* contract, void* dataIn, void* dataOut);
int getErrorDescription(Contract* contract, void* dataIn, void* dataOut);
int getAppVersion(Contract* contract, void* dataIn, void* dataOut);
int getVASKVersion(Contract* contract, void* dataIn, void* dataOut);
int getServerOS(Contract* contract, void* dataIn, void* dataOut);
int getServerDescription(Contract* contract, void* dataIn, void* dataOut);
int getServerLocation(Contract* contract, void* dataIn, void* dataOut);
int getServerSubsystem(Contract* contract, void* dataIn, void* dataOut);
int getServerStarttime(Contract* contract, void* dataIn, void* dataOut);
int getServerBaseline(Contract* contract, void* dataIn, void* dataOut);
int getAppDate(Contract* contract, void* dataIn, void* dataOut);
int getSrvManifestPath(Contract* contract, void* dataIn, void* dataOut);
int getSrvCmdLine(Contract* contract, void* dataIn, void* dataOut);
int getSrvCwd(Contract* contract, void* dataIn, void* dataOut);
int getSrvPid(Contract* contract, void* dataIn, void* dataOut);
int getManifest(Contract* contract, void* dataIn, void* dataOut);
int getFecLog(Contract* contract, void* dataIn, void* dataOut);
int getFecLogFile(Contract* contract, void* dataIn, void* dataOut);
int getFecFile(Contract* contract, void* dataIn, void* dataOut);
int getSelfTestFile(Contract* contract, void* dataIn, void* dataOut);
int getFecLogFileList(Contract* contract, void* dataIn, void* dataOut);
int setLogDepth(Contract* contract, void* dataIn, void* dataOut);
int setLogCommands(Contract* contract, void* dataIn, void* dataOut);
int setDebugLevel(Contract* contract, void* dataIn, void* dataOut);

// Access lists, followers, the access lock and remote administration.
int getRegisteredUserList(Contract* contract, void* dataIn, void* dataOut);
int getNumRegisteredUsers(Contract* contract, void* dataIn, void* dataOut);
int addRegisteredUser(Contract* contract, void* dataIn, void* dataOut);
int rmvRegisteredUser(Contract* contract, void* dataIn, void* dataOut);
// Intake checks for denied users before it sizes or looks up anything: each sub-request of such a
// user is refused with 105.
int getDeniedUserList(Contract* contract, void* dataIn, void* dataOut);
int getAdminsUserList(Contract* contract, void* dataIn, void* dataOut);
int getRegisteredIPNetList(Contract* contract, void* dataIn, void* dataOut);
int getNumRegisteredIPNets(Contract* contract, void* dataIn, void* dataOut);
int addRegisteredIPNet(Contract* contract, void* dataIn, void* dataOut);
int rmvRegisteredIPNet(Contract* contract, void* dataIn, void* dataOut);
int getRegisteredIPXNetList(Contract* contract, void* dataIn, void* dataOut);
int getNumRegisteredIPXNets(Contract* contract, void* dataIn, void* dataOut);
int followersQuery(Contract* contract, void* dataIn, void* dataOut);
int lockAccess(Contract* contract, void* dataIn, void* dataOut);
int srvExit(Contract* contract, void* dataIn, void* dataOut);
int srvReset(Contract* contract, void* dataIn, void* dataOut);
int srvInit(Contract* contract, void* dataIn, void* dataOut);
int srvReex(Contract* contract, void* dataIn, void* dataOut);
int srvIdle(Contract* contract, void* dataIn, void* dataOut);

// History records and server globals.
int nhistoryRecordsQuery(Contract* contract, void* dataIn, void* dataOut);
int historyRecordsQuery(Contract* contract, void* dataIn, void* dataOut);
// Input may arrive in several blocks. While sizeInput reports that it is still waiting, intake
// stops short of takeContract and sends no answer.
int historyRecordsAppend(Contract* contract, void* dataIn, void* dataOut);
// gcastTbl is guarded by gcastTblMutex, which doGCast takes after the kernel mutex. Code holding
// the table's mutex must not then wait for the kernel mutex.
int globalsRecordsQuery(Contract* contract, void* dataIn, void* dataOut);

// Meta properties: units and limits, history, history read-back, names, descriptions, links and gates.
int EGUQueryFunction(Contract* contract, void* dataIn, void* dataOut);
int HISTQueryFunction(Contract* contract, void* dataIn, void* dataOut);
int HRBQueryFunction(Contract* contract, void* dataIn, void* dataOut);
// For a property such as X.DMASK.0x5.NAM, IsGatedModifier returns 0, which leaves the request to
// the names' modifier.
int NAMQueryFunction(Contract* contract, void* dataIn, void* dataOut);
int DESCQueryFunction(Contract* contract, void* dataIn, void* dataOut);
int URLQueryFunction(Contract* contract, void* dataIn, void* dataOut);
// IsGatedModifier splits a gated property into base name and 32-bit mask. On an integer output,
// X.BIT.5 gives X and 1 << 5 = 32, and X.MASK.0x30 gives X and 48. Channel gates need a registered
// channel array without a device list instead.
int gateFunction(Contract* contract, void* dataIn, void* dataOut);

#endif
