#include <cstdio>

#include "codes.h"
#include "vask/almlib.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"

StructFieldEntry* PktHdrStructStruct = nullptr;
StructFieldEntry* ReqHdrStructStruct = nullptr;
StructFieldEntry* RspHdrStructStruct = nullptr;
StructFieldEntry* SubReqHdrStruct = nullptr;
StructFieldEntry* SubInfoPktStruct = nullptr;
StructFieldEntry* SubInfoPkt5Struct = nullptr;
StructFieldEntry* PrdrHdr5Struct = nullptr;
StructFieldEntry* PrdrHdrStruct = nullptr;
StructFieldEntry* SubRspHdrStruct = nullptr;
StructFieldEntry* RPCDataStructStruct = nullptr;
StructFieldEntry* RPCFecStructStruct = nullptr;
StructFieldEntry* ServerStateStructStruct = nullptr;
StructFieldEntry* GlbDataHdr3Struct = nullptr;
StructFieldEntry* GlbDataHdr4Struct = nullptr;
StructFieldEntry* GlbDataHdrStruct = nullptr;
StructFieldEntry* SpectrumHeaderStruct = nullptr;
StructFieldEntry* GSpectrumHeaderStruct = nullptr;
StructFieldEntry* ImageHeaderStruct = nullptr;
StructFieldEntry* MDAHeaderStruct = nullptr;
StructFieldEntry* LClientQueryStructStruct = nullptr;
StructFieldEntry* ClnInfoQueryStructStruct = nullptr;

namespace {

constexpr int DBL = 512;
constexpr int I16 = 513;
constexpr int BYTE = 514;
constexpr int I32 = 515;
constexpr int CHR = 516;
constexpr int FLT = 517;
constexpr int U16 = 576;
constexpr int U32 = 577;

// One field as registered: packed offsets follow from the order, native ones are given.
struct FieldRow {
    const char* name;
    int format;
    int count;
    int nativeOffset;
};

struct FieldRows {
    const FieldRow* rows;
    std::size_t size;
};

template <std::size_t N>
constexpr FieldRows rowsOf(const FieldRow (&rows)[N])
{
    return {rows, N};
}

// The records of the wire, in the order of their fields on the wire.
constexpr FieldRow PktHdrStruct_fields[] = {
    {"totalSize", I16, 1, 0},
    {"userName", CHR, 16, 2},
    {"payloadType", I16, 1, 18},
    {"numParts", I16, 1, 20},
};

constexpr FieldRow ReqHdrStruct_fields[] = {
    {"totalSizeBytes", U32, 1, 0},
    {"headerSizeBytes", U32, 1, 4},
    {"pid", U32, 1, 8},
    {"vaskVersion", I32, 1, 12},
    {"numberSegments", I16, 1, 16},
    {"vaskProtocol", I16, 1, 18},
    {"endianness", U16, 1, 20},
    {"encoding", U16, 1, 22},
    {"userName", CHR, 16, 24},
    {"userType", CHR, 8, 40},
};

constexpr FieldRow RspHdrStruct_fields[] = {
    {"vaskProtocol", I32, 1, 0},
    {"totalSizeBytes", U32, 1, 4},
    {"headerSizeBytes", U32, 1, 8},
    {"numberSegments", I16, 1, 12},
    {"endianness", BYTE, 1, 14},
    {"encoding", BYTE, 1, 15},
    {"fecName", CHR, 16, 16},
};

constexpr FieldRow SubReqHdr_fields[] = {
    {"msgSize", I32, 1, 0},
    {"extSize", I32, 1, 4},
    {"mtu", I32, 1, 8},
    {"blkId", I32, 1, 12},
    {"numBlks", I16, 1, 16},
    {"blkNum", I16, 1, 18},
    {"id", I16, 1, 20},
    {"mode", I16, 1, 22},
    {"interval", I32, 1, 24},
    {"startTime", I32, 1, 28},
    {"property", CHR, 64, 32},
    {"deviceName", CHR, 64, 96},
    {"eqm", CHR, 8, 160},
    {"sizeIn", I32, 1, 168},
    {"sizeOut", I32, 1, 172},
    {"handle", BYTE, 1, 176},
    {"access", BYTE, 1, 177},
    {"formatIn", BYTE, 1, 178},
    {"formatOut", BYTE, 1, 179},
    {"tagIn", CHR, 16, 180},
    {"tagOut", CHR, 16, 196},
};

constexpr FieldRow SubInfoPkt_fields[] = {
    {"msgSize", I16, 1, 0},
    {"extSize", I16, 1, 2},
    {"mtu", I16, 1, 4},
    {"numBlks", I16, 1, 6},
    {"blkNum", I16, 1, 8},
    {"id", I16, 1, 10},
    {"mode", I16, 1, 12},
    {"blkId", I16, 1, 14},
    {"pollingRate", I32, 1, 16},
    {"startTime", I32, 1, 20},
    {"property", CHR, 64, 24},
    {"deviceName", CHR, 64, 88},
    {"eqm", CHR, 8, 152},
    {"sizeIn", I32, 1, 160},
    {"sizeOut", I32, 1, 164},
    {"handle", BYTE, 1, 168},
    {"access", BYTE, 1, 169},
    {"formatIn", BYTE, 1, 170},
    {"formatOut", BYTE, 1, 171},
    {"tagIn", CHR, 16, 172},
    {"tagOut", CHR, 16, 188},
};

constexpr FieldRow SubInfoPkt5_fields[] = {
    {"msgSize", I16, 1, 0},
    {"mtu", I16, 1, 2},
    {"numBlks", BYTE, 1, 4},
    {"blkNum", BYTE, 1, 5},
    {"id", I16, 1, 6},
    {"mode", I16, 1, 8},
    {"blkId", I16, 1, 10},
    {"pollingRate", I32, 1, 12},
    {"startTime", I32, 1, 16},
    {"property", CHR, 32, 20},
    {"deviceName", CHR, 16, 52},
    {"eqm", CHR, 8, 68},
    {"sizeIn", I32, 1, 76},
    {"sizeOut", I32, 1, 80},
    {"handle", BYTE, 1, 84},
    {"access", BYTE, 1, 85},
    {"formatIn", BYTE, 1, 86},
    {"formatOut", BYTE, 1, 87},
    {"tagIn", CHR, 8, 88},
    {"tagOut", CHR, 8, 96},
};

constexpr FieldRow PrdrHdr5_fields[] = {
    {"msgSize", I16, 1, 0},
    {"subId", I16, 1, 2},
    {"compCode", I16, 1, 4},
    {"numBlks", I16, 1, 6},
    {"blkNum", I16, 1, 8},
    {"mtu", I16, 1, 10},
    {"timestampMsec", I16, 1, 12},
    {"formatOut", BYTE, 1, 14},
    {"counter", BYTE, 1, 15},
    {"timestampSec", I32, 1, 16},
    {"startTimeTag", I32, 1, 20},
};

constexpr FieldRow PrdrHdr_fields[] = {
    {"msgSize", I16, 1, 0},
    {"subId", I16, 1, 2},
    {"compCode", I16, 1, 4},
    {"numBlks", I16, 1, 6},
    {"blkNum", I16, 1, 8},
    {"mtu", I16, 1, 10},
    {"formatOut", I16, 1, 12},
    {"counter", I16, 1, 14},
    {"vaskProtocol", I16, 1, 16},
    {"xferReason", I16, 1, 18},
    {"startTimeTag", I32, 1, 20},
    {"statusSize", I16, 1, 24},
    {"statusCode", I16, 1, 26},
    {"tv_sec", I32, 1, 28},
    {"tv_usec", I32, 1, 32},
    {"userStamp", I32, 1, 36},
    {"sysStamp", I32, 1, 40},
};

constexpr FieldRow SubRspHdr_fields[] = {
    {"msgSize", I32, 1, 0},
    {"subId", I16, 1, 4},
    {"compCode", I16, 1, 6},
    {"numBlks", I16, 1, 8},
    {"blkNum", I16, 1, 10},
    {"mtu", I32, 1, 12},
    {"dataFormat", I16, 1, 16},
    {"counter", I16, 1, 18},
    {"vaskProtocol", I16, 1, 20},
    {"xferReason", I16, 1, 22},
    {"starttime", I32, 1, 24},
    {"statusSize", I16, 1, 28},
    {"statusCode", I16, 1, 30},
    {"tv_sec", I32, 1, 32},
    {"tv_usec", I32, 1, 36},
    {"userStamp", I32, 1, 40},
    {"sysStamp", I32, 1, 44},
    {"dataSize", I32, 1, 48},
    {"sizeElements", I32, 1, 52},
};

constexpr FieldRow RPCDataStruct_fields[] = {
    {"fecName", CHR, 16, 0},
    {"subSystem", CHR, 5, 16},
    {"exportName", CHR, 16, 21},
    {"eqmName", CHR, 7, 37},
    {"context", CHR, 16, 44},
    {"almSystem", I16, 1, 60},
};

constexpr FieldRow RPCFecStruct_fields[] = {
    {"fecName", CHR, 16, 0},
    {"reserved", BYTE, 5, 16},
    {"ipxNet", BYTE, 4, 21},
    {"ipxNode", BYTE, 6, 25},
    {"ipxImmAddr", BYTE, 6, 31},
    {"ipAddr", CHR, 16, 37},
    {"portOffset", BYTE, 1, 53},
    {"ip_haddr", BYTE, 4, 54},
    {"transportType", BYTE, 2, 58},
};

constexpr FieldRow ServerStateStruct_fields[] = {
    {"desc", CHR, 64, 0},
    {"dataFmt", BYTE, 1, 64},
    {"dataSiz", BYTE, 1, 65},
    {"data", BYTE, 64, 66},
    {"timeEntered", I32, 1, 132},
    {"codeNow", I32, 1, 136},
    {"codePrv", I32, 1, 140},
    {"codeNxt", I32, 1, 144},
};

constexpr FieldRow GlbDataHdr3_fields[] = {
    {"keyword", CHR, 16, 0},
    {"size", I16, 1, 16},
    {"format", I16, 1, 18},
    {"utc", I32, 1, 20},
};

constexpr FieldRow GlbDataHdr4_fields[] = {
    {"keyword", CHR, 64, 0},
    {"size", I16, 1, 64},
    {"format", I16, 1, 66},
    {"status", I16, 1, 68},
    {"timeStampUSEC", I16, 1, 70},
    {"dataStamp", I32, 1, 72},
    {"sysStamp", I32, 1, 76},
    {"timeStamp", I32, 1, 80},
    {"timeStampMSec", I32, 1, 84},
};

constexpr FieldRow GlbDataHdr_fields[] = {
    {"keyword", CHR, 64, 0},
    {"size", I16, 1, 64},
    {"format", I16, 1, 66},
    {"status", I16, 1, 68},
    {"interval", I16, 1, 70},
    {"dataStamp", I32, 1, 72},
    {"sysStamp", I32, 1, 76},
    {"timeStamp", I32, 1, 80},
    {"timeStampUSec", I32, 1, 84},
};

constexpr FieldRow SpectrumHeader_fields[] = {
    {"comment", CHR, 80, 0},
    {"tm", I32, 1, 80},
    {"start", FLT, 1, 84},
    {"inc", FLT, 1, 88},
    {"status", I32, 1, 92},
};

constexpr FieldRow GSpectrumHeader_fields[] = {
    {"comment", CHR, 80, 0},
    {"id", I32, 1, 80},
    {"tm", I32, 1, 84},
    {"start", FLT, 1, 88},
    {"inc", FLT, 1, 92},
    {"status", I32, 1, 96},
    {"groups", I32, 1, 100},
    {"group_size", I32, 1, 104},
    {"group_inc", FLT, 1, 108},
    {"stat_mask", I32, 1, 112},
    {"statistics", FLT, 24, 116},
    {"timing_param", I32, 8, 212},
};

constexpr FieldRow ImageHeader_fields[] = {
    {"baseTag", I32, 1, 0},
    {"cameraPortId", I32, 1, 4},
    {"version", I32, 1, 8},
    {"totalLength", I32, 1, 12},
    {"timestampSec", I32, 1, 16},
    {"timestampUSec", I32, 1, 20},
    {"cameraPort", CHR, 64, 24},
    {"sourceWidth", I32, 1, 88},
    {"sourceHeight", I32, 1, 92},
    {"aoiWidth", I32, 1, 96},
    {"aoiHeight", I32, 1, 100},
    {"xStart", I32, 1, 104},
    {"yStart", I32, 1, 108},
    {"bytesPerPixel", I32, 1, 112},
    {"effBitsPerPixel", I32, 1, 116},
    {"horzBinning", I32, 1, 120},
    {"vertBinning", I32, 1, 124},
    {"sourceFormat", I32, 1, 128},
    {"imageFormat", I32, 1, 132},
    {"frameNumber", I32, 1, 136},
    {"evnNum", I32, 1, 140},
    {"xScale", FLT, 1, 144},
    {"yScale", FLT, 1, 148},
    {"imageRotation", FLT, 1, 152},
    {"fspare1", FLT, 1, 156},
    {"fspare2", FLT, 1, 160},
    {"fspare3", FLT, 1, 164},
    {"imageFlags", I32, 1, 168},
    {"ispare1", I32, 1, 172},
    {"ispare2", I32, 1, 176},
    {"ispare3", I32, 1, 180},
    {"appFrameSize", I32, 1, 184},
};

constexpr FieldRow MDAHeader_fields[] = {
    {"cmt", CHR, 80, 0},
    {"ndim", I32, 1, 80},
    {"fmt", I32, 1, 84},
};

constexpr FieldRow SrvSetQy_fields[] = {
    {"srvWorkArea", I32, 1, 0},
    {"cycDeadBand", I32, 1, 4},
    {"minPollInterval", I32, 1, 8},
    {"conTblCapacity", I32, 1, 12},
    {"conRenewalLen", I32, 1, 16},
    {"clnTblCapacity", I32, 1, 20},
    {"ackOnChange", I32, 1, 24},
    {"srvBurstLimit", I32, 1, 28},
    {"srvBurstCycDly", I32, 1, 32},
    {"srvPacketMTU", I32, 1, 36},
    {"tcpMaxMsgSize", I32, 1, 40},
    {"tcpTblCapacity", I32, 1, 44},
    {"srvSendBuffers", I32, 1, 48},
    {"srvRecvBuffers", I32, 1, 52},
    {"srvLazySched", I32, 1, 56},
    {"srvBkgTskRentr", I32, 1, 60},
    {"srvCycInSepThrd", I32, 1, 64},
    {"tcpTraInSepThrd", I32, 1, 68},
    {"clnWorkArea", I32, 1, 72},
    {"lnkTblCapacity", I32, 1, 76},
    {"clnBurstLimit", I32, 1, 80},
    {"clnSendBuffers", I32, 1, 84},
    {"clnRecvBuffers", I32, 1, 88},
    {"clnRecvQueue", I32, 1, 92},
    {"useLoopbackAddr", I32, 1, 96},
    {"useWdogLinks", I32, 1, 100},
    {"allowCommonLnks", I32, 1, 104},
    {"retryOnTimeout", I32, 1, 108},
    {"srvSchedIntvl", I32, 1, 112},
    {"srvRetrdRemovl", I32, 1, 116},
    {"srvAllowRemote", I32, 1, 120},
    {"reserved4", I32, 1, 124},
};

constexpr FieldRow FDSr4_fields[] = {
    {"Name", CHR, 16, 0},
    {"IPXNetwork", BYTE, 4, 16},
    {"IPXNode", BYTE, 6, 20},
    {"IPXImmAddr", BYTE, 6, 26},
    {"IP", CHR, 16, 32},
    {"IPh_addr", CHR, 4, 48},
    {"portOffset", I32, 1, 52},
    {"TransProt", I32, 1, 56},
    {"vaskProtocol", I32, 1, 60},
};

constexpr FieldRow FASr5_fields[] = {
    {"Name", CHR, 16, 0},
    {"netAdr", BYTE, 16, 16},
    {"lclAdr", BYTE, 8, 32},
    {"strAdr", CHR, 40, 40},
    {"portOffset", I32, 1, 80},
    {"TransProt", I32, 1, 84},
    {"vaskProtocol", I32, 1, 88},
    {"addrFlags", I32, 1, 92},
};

constexpr FieldRow PQS_fields[] = {
    {"property", CHR, 32, 0},
    {"description", CHR, 32, 32},
    {"size", I16, 1, 64},
    {"format", BYTE, 1, 66},
    {"access", BYTE, 1, 67},
};

constexpr FieldRow PQSX_fields[] = {
    {"property", CHR, 32, 0},
    {"description", CHR, 64, 32},
    {"redirection", CHR, 32, 96},
    {"tagOut", CHR, 8, 128},
    {"tagIn", CHR, 8, 136},
    {"units", CHR, 16, 144},
    {"min", FLT, 1, 160},
    {"max", FLT, 1, 164},
    {"sizeOut", I32, 1, 168},
    {"sizeIn", I32, 1, 172},
    {"overloads", I32, 1, 176},
    {"historyShort", I16, 1, 180},
    {"historyLong", I16, 1, 182},
    {"formats", BYTE, 4, 184},
};

constexpr FieldRow XPQS_fields[] = {
    {"property", CHR, 32, 0},
    {"description", CHR, 64, 32},
    {"redirection", CHR, 32, 96},
    {"tagOut", CHR, 8, 128},
    {"tagIn", CHR, 8, 136},
    {"units", CHR, 16, 144},
    {"min", FLT, 1, 160},
    {"max", FLT, 1, 164},
    {"sizeOut", I32, 1, 168},
    {"sizeIn", I32, 1, 172},
    {"overloads", I32, 1, 176},
    {"historyShort", I16, 1, 180},
    {"historyLong", I16, 1, 182},
    {"formatOut", BYTE, 1, 184},
    {"formatIn", BYTE, 1, 185},
    {"access", BYTE, 1, 186},
    {"graphType", BYTE, 1, 187},
    {"rangeUnits", CHR, 16, 188},
    {"rangeMin", FLT, 1, 204},
    {"rangeMax", FLT, 1, 208},
    {"numRows", I16, 1, 212},
    {"rowSize", I16, 1, 214},
    {"arrayType", I16, 1, 216},
    {"reserved", I16, 3, 218},
};

constexpr FieldRow PRPQSr4_fields[] = {
    {"property", CHR, 64, 0},
    {"description", CHR, 64, 64},
    {"redirection", CHR, 192, 128},
    {"tagOut", CHR, 16, 320},
    {"tagIn", CHR, 16, 336},
    {"units", CHR, 16, 352},
    {"min", FLT, 1, 368},
    {"max", FLT, 1, 372},
    {"sizeOut", I32, 1, 376},
    {"sizeIn", I32, 1, 380},
    {"overloads", I32, 1, 384},
    {"historyShort", I16, 1, 388},
    {"historyLong", I16, 1, 390},
    {"formatOut", BYTE, 1, 392},
    {"formatIn", BYTE, 1, 393},
    {"access", BYTE, 1, 394},
    {"graphType", BYTE, 1, 395},
    {"rangeUnits", CHR, 16, 396},
    {"rangeMin", FLT, 1, 412},
    {"rangeMax", FLT, 1, 416},
    {"numRows", I16, 1, 420},
    {"rowSize", I16, 1, 422},
    {"arrayType", I16, 1, 424},
    {"reserved", I16, 3, 426},
};

constexpr FieldRow DEVQSr5_fields[] = {
    {"context", CHR, 32, 0},
    {"server", CHR, 32, 32},
    {"name", CHR, 64, 64},
    {"description", CHR, 64, 128},
    {"location", CHR, 64, 192},
    {"z-position", FLT, 1, 256},
    {"mask", I32, 1, 260},
    {"region", I32, 1, 264},
    {"number", I32, 1, 268},
};

constexpr FieldRow AQS_fields[] = {
    {"fecName", CHR, 16, 0},
    {"numCalls", I32, 1, 16},
    {"localtime", I32, 1, 20},
    {"starttime", I32, 1, 24},
    {"sysPollRate", I32, 1, 28},
    {"numBkgTasks", I16, 1, 32},
    {"numContracts", I16, 1, 34},
    {"numClients", I16, 1, 36},
    {"numTgtCont", I16, 1, 38},
    {"numTgtCln", I16, 1, 40},
    {"numConnections", I16, 1, 42},
    {"numTimeouts", I32, 1, 44},
    {"numArrivals", I32, 1, 48},
    {"numUDPPkts", I32, 1, 52},
    {"numTCPPkts", I32, 1, 56},
    {"numIPXPkts", I32, 1, 60},
    {"numSPSPkts", I32, 1, 64},
};

constexpr FieldRow CONQS_fields[] = {
    {"property", CHR, 32, 0},
    {"device", CHR, 16, 32},
    {"eqm", CHR, 8, 48},
    {"sizeIn", I32, 1, 56},
    {"sizeOut", I32, 1, 60},
    {"hEqm", BYTE, 1, 64},
    {"access", BYTE, 1, 65},
    {"formatIn", BYTE, 1, 66},
    {"formatOut", BYTE, 1, 67},
    {"tagIn", CHR, 8, 68},
    {"tagOut", CHR, 8, 76},
    {"pollRate", I32, 1, 84},
    {"nClients", I32, 1, 88},
};

constexpr FieldRow CTQSr4_fields[] = {
    {"property", CHR, 64, 0},
    {"device", CHR, 64, 64},
    {"eqm", CHR, 8, 128},
    {"sizeIn", I32, 1, 136},
    {"sizeOut", I32, 1, 140},
    {"hEqm", BYTE, 1, 144},
    {"access", BYTE, 1, 145},
    {"formatIn", BYTE, 1, 146},
    {"formatOut", BYTE, 1, 147},
    {"tagIn", CHR, 16, 148},
    {"tagOut", CHR, 16, 164},
    {"pollRate", I32, 1, 180},
    {"nClients", I32, 1, 184},
};

constexpr FieldRow CLNQS_fields[] = {
    {"username", CHR, 16, 0},
    {"ipxAddr", BYTE, 12, 16},
    {"ipxNode", BYTE, 6, 28},
    {"ipFamily", I16, 1, 36},
    {"ipPort", I16, 1, 38},
    {"ipAddr", BYTE, 4, 40},
    {"ipZero", BYTE, 8, 44},
    {"numContracts", I16, 1, 52},
    {"inetProtocol", I16, 1, 54},
};

constexpr FieldRow ClnInfoQS_fields[] = {
    {"username", CHR, 16, 0},
    {"address", CHR, 40, 16},
    {"appType", CHR, 8, 56},
    {"pid", I32, 1, 64},
    {"port", U16, 1, 68},
    {"numContracts", I16, 1, 70},
    {"vaskProtocol", I16, 1, 72},
    {"inetProtocol", I16, 1, 74},
};

constexpr FieldRow AMS_fields[] = {
    {"server", CHR, 16, 0},
    {"device", CHR, 16, 16},
    {"almTag", CHR, 16, 32},
    {"almCode", I32, 1, 48},
    {"almTime", I32, 1, 52},
    {"almMask", I32, 1, 56},
    {"almData", BYTE, 6, 60},
    {"almDataFormat", BYTE, 1, 66},
    {"almDataLen", BYTE, 1, 67},
    {"almSeverity", BYTE, 1, 68},
    {"almDescriptor", BYTE, 1, 69},
    {"almSystem", I16, 1, 70},
};

constexpr FieldRow AMSr4_fields[] = {
    {"server", CHR, 32, 0},
    {"device", CHR, 64, 32},
    {"almTag", CHR, 32, 96},
    {"almCode", I32, 1, 128},
    {"almTime", I32, 1, 132},
    {"almTimeUSec", I32, 1, 136},
    {"almStart", I32, 1, 140},
    {"almStartUSec", I32, 1, 144},
    {"almMask", I32, 1, 148},
    {"almData", BYTE, 64, 152},
    {"almDataFormat", BYTE, 1, 216},
    {"almDataLen", BYTE, 1, 217},
    {"almSeverity", BYTE, 1, 218},
    {"almDescriptor", BYTE, 1, 219},
    {"almSystem", I16, 1, 220},
    {"almOscWindow", BYTE, 1, 222},
    {"almOscPinned", BYTE, 1, 223},
};

constexpr FieldRow ADS_fields[] = {
    {"almTag", CHR, 16, 0},
    {"almCode", I32, 1, 16},
    {"almMask", I32, 1, 20},
    {"almSeverity", I16, 1, 24},
    {"almDataFormat", BYTE, 1, 26},
    {"almDataLen", BYTE, 1, 27},
    {"timeRes", I32, 1, 28},
    {"timeChan", I16, 1, 32},
    {"timeModule", I16, 1, 34},
    {"almText", CHR, 40, 36},
    {"devText", CHR, 38, 76},
    {"almSystem", I16, 1, 114},
    {"dataText", CHR, 40, 116},
    {"url", CHR, 40, 156},
    {"numDefs", I32, 1, 196},
};

constexpr FieldRow Filt_fields[] = {
    {"FilterIdx", I32, 1, 0},
    {"FilterLink", CHR, 256, 4},
};

constexpr FieldRow ADSr4_fields[] = {
    {"almTag", CHR, 32, 0},
    {"almCode", I32, 1, 32},
    {"almMask", I32, 1, 36},
    {"almSystem", I16, 1, 40},
    {"almSeverity", I16, 1, 42},
    {"almDataFormat", BYTE, 1, 44},
    {"almDataLen", BYTE, 1, 45},
    {"almOscWindow", BYTE, 1, 46},
    {"almOscPinned", BYTE, 1, 47},
    {"almText", CHR, 64, 48},
    {"devText", CHR, 64, 112},
    {"dataText", CHR, 64, 176},
    {"url", CHR, 128, 240},
};

constexpr FieldRow AWSr4_fields[] = {
    {"eqm", CHR, 8, 0},
    {"dev", CHR, 64, 8},
    {"prp", CHR, 64, 72},
    {"len", I32, 1, 136},
    {"fmt", I32, 1, 140},
    {"arrayType", I32, 1, 144},
    {"almSystem", I32, 1, 148},
    {"genSeverity", I32, 1, 152},
    {"hiSeverity", I32, 1, 156},
    {"hiwarnSeverity", I32, 1, 160},
    {"loSeverity", I32, 1, 164},
    {"lowarnSeverity", I32, 1, 168},
    {"valueCheck", I32, 1, 172},
    {"valueMask", I32, 1, 176},
    {"valueNormal", I32, 1, 180},
    {"cnts", I32, 1, 184},
    {"cntsThreshold", I32, 1, 188},
    {"hiThreshold", FLT, 1, 192},
    {"loThreshold", FLT, 1, 196},
    {"hiwarnThreshold", FLT, 1, 200},
    {"lowarnThreshold", FLT, 1, 204},
};

constexpr FieldRow AWSr5_fields[] = {
    {"eqm", CHR, 8, 0},
    {"dev", CHR, 64, 8},
    {"prp", CHR, 64, 72},
    {"len", I32, 1, 136},
    {"fmt", I32, 1, 140},
    {"arrayType", I32, 1, 144},
    {"almSystem", I32, 1, 148},
    {"genSeverity", I32, 1, 152},
    {"hiSeverity", I32, 1, 156},
    {"hiwarnSeverity", I32, 1, 160},
    {"loSeverity", I32, 1, 164},
    {"lowarnSeverity", I32, 1, 168},
    {"valueCheck", I32, 1, 172},
    {"valueMask", I32, 1, 176},
    {"valueNormal", I32, 1, 180},
    {"cnts", I32, 1, 184},
    {"cntsThreshold", I32, 1, 188},
    {"hiThreshold", FLT, 1, 192},
    {"loThreshold", FLT, 1, 196},
    {"hiwarnThreshold", FLT, 1, 200},
    {"lowarnThreshold", FLT, 1, 204},
    {"code", I32, 1, 208},
    {"codeHigh", I32, 1, 212},
    {"codeHighWarn", I32, 1, 216},
    {"codeLow", I32, 1, 220},
    {"codeLowWarn", I32, 1, 224},
    {"tagNormal", CHR, 32, 228},
    {"tagHigh", CHR, 32, 260},
    {"tagHighWarn", CHR, 32, 292},
    {"tagLow", CHR, 32, 324},
    {"tagLowWarn", CHR, 32, 356},
    {"filter", CHR, 256, 388},
};

constexpr FieldRow HRSr4_fields[] = {
    {"property", CHR, 64, 0},
    {"device", CHR, 64, 64},
    {"dataSize", I32, 1, 128},
    {"dataFormat", I32, 1, 132},
    {"pollingRate", I32, 1, 136},
    {"archiveRate", I32, 1, 140},
    {"depthShort", I32, 1, 144},
    {"depthLong", I32, 1, 148},
    {"heartbeat", I32, 1, 152},
    {"tolerancePct", FLT, 1, 156},
    {"toleranceAbs", FLT, 1, 160},
};

constexpr FieldRow DSUMMARY_fields[] = {
    {"average", DBL, 1, 0},
    {"deviation", DBL, 1, 8},
    {"maximum", DBL, 1, 16},
    {"minimum", DBL, 1, 24},
    {"timeAve", I32, 1, 32},
    {"timeMax", I32, 1, 36},
    {"timeMin", I32, 1, 40},
    {"counts", I32, 1, 44},
};

constexpr FieldRow CLOG_fields[] = {
    {"context", CHR, 32, 0},
    {"tag", CHR, 32, 32},
    {"logger", CHR, 32, 64},
    {"text", CHR, 256, 96},
    {"priority", I32, 1, 352},
    {"status", I32, 1, 356},
    {"timeSent", DBL, 1, 360},
    {"timeLogged", DBL, 1, 368},
};

constexpr FieldRow CONTBLr4_fields[] = {
    {"expName", CHR, 32, 0},
    {"prpName", CHR, 64, 32},
    {"devName", CHR, 64, 96},
    {"context", CHR, 32, 160},
    {"eqm", CHR, 8, 192},
    {"mode", I16, 1, 200},
    {"access", I16, 1, 202},
    {"formatIn", I16, 1, 204},
    {"formatOut", I16, 1, 206},
    {"sizeIn", I32, 1, 208},
    {"sizeOut", I32, 1, 212},
    {"strTagIn", CHR, 16, 216},
    {"strTagOut", CHR, 16, 232},
    {"pollRate", I32, 1, 248},
    {"heartbeat", I32, 1, 252},
    {"starttime", I32, 1, 256},
    {"dtimestamp", I32, 1, 260},
    {"dtimestampMSEC", I32, 1, 264},
    {"counter", I32, 1, 268},
    {"linkStatus", I16, 1, 272},
    {"reserved", I16, 1, 274},
};

constexpr FieldRow WRACCTBL_fields[] = {
    {"user", CHR, 16, 0},
    {"addr", CHR, 16, 16},
    {"prp", CHR, 64, 32},
    {"dev", CHR, 64, 96},
    {"timestamp", DBL, 1, 160},
};

constexpr FieldRow RgnRule_fields[] = {
    {"pattern", CHR, 64, 0},
    {"region", CHR, 16, 64},
    {"code", I32, 1, 80},
};

struct HeaderLayout {
    FieldRows fields;
    StructFieldEntry** handle;
};

const HeaderLayout header_layouts[] = {
    {rowsOf(PktHdrStruct_fields), &PktHdrStructStruct},
    {rowsOf(ReqHdrStruct_fields), &ReqHdrStructStruct},
    {rowsOf(RspHdrStruct_fields), &RspHdrStructStruct},
    {rowsOf(SubReqHdr_fields), &SubReqHdrStruct},
    {rowsOf(SubInfoPkt_fields), &SubInfoPktStruct},
    {rowsOf(SubInfoPkt5_fields), &SubInfoPkt5Struct},
    {rowsOf(PrdrHdr5_fields), &PrdrHdr5Struct},
    {rowsOf(PrdrHdr_fields), &PrdrHdrStruct},
    {rowsOf(SubRspHdr_fields), &SubRspHdrStruct},
    {rowsOf(RPCDataStruct_fields), &RPCDataStructStruct},
    {rowsOf(RPCFecStruct_fields), &RPCFecStructStruct},
    {rowsOf(ServerStateStruct_fields), &ServerStateStructStruct},
    {rowsOf(GlbDataHdr3_fields), &GlbDataHdr3Struct},
    {rowsOf(GlbDataHdr4_fields), &GlbDataHdr4Struct},
    {rowsOf(GlbDataHdr_fields), &GlbDataHdrStruct},
    {rowsOf(SpectrumHeader_fields), &SpectrumHeaderStruct},
    {rowsOf(GSpectrumHeader_fields), &GSpectrumHeaderStruct},
    {rowsOf(ImageHeader_fields), &ImageHeaderStruct},
    {rowsOf(MDAHeader_fields), &MDAHeaderStruct},
};

// Reserved records of the alarm message structures: the capacity at registration.
constexpr int alarm_message_capacity = -1;

struct TaggedLayout {
    const char* tag;
    FieldRows fields;
    int sealSize;
    int reservedCount;
    StructFieldEntry** handle;
    bool sealed;  // "ClnInfoQS" stays open
};

const TaggedLayout tagged_layouts[] = {
    {"SrvSetQy", rowsOf(SrvSetQy_fields), 128, 1, nullptr, true},
    {"FDSr4", rowsOf(FDSr4_fields), 64, 1, nullptr, true},
    {"FASr5", rowsOf(FASr5_fields), 96, 1, nullptr, true},
    {"PQS", rowsOf(PQS_fields), 68, 100, nullptr, true},
    {"PQSX", rowsOf(PQSX_fields), 188, 100, nullptr, true},
    {"XPQS", rowsOf(XPQS_fields), 224, 10, nullptr, true},
    {"PRPQSr4", rowsOf(PRPQSr4_fields), 432, 10, nullptr, true},
    {"DEVQSr5", rowsOf(DEVQSr5_fields), 272, 1, nullptr, true},
    {"AQS", rowsOf(AQS_fields), 68, 1, nullptr, true},
    {"CONQS", rowsOf(CONQS_fields), 92, 1, nullptr, true},
    {"CTQSr4", rowsOf(CTQSr4_fields), 188, 1, nullptr, true},
    {"CLNQS", rowsOf(CLNQS_fields), 56, 1, &LClientQueryStructStruct, true},
    {"ClnInfoQS", rowsOf(ClnInfoQS_fields), 0, 0, &ClnInfoQueryStructStruct, false},
    {"AMS", rowsOf(AMS_fields), 72, alarm_message_capacity, nullptr, true},
    {"AMSr4", rowsOf(AMSr4_fields), 224, alarm_message_capacity, nullptr, true},
    {"ADS", rowsOf(ADS_fields), 200, 100, nullptr, true},
    {"Filt", rowsOf(Filt_fields), 260, 256, nullptr, true},
    {"ADSr4", rowsOf(ADSr4_fields), 368, 256, nullptr, true},
    {"AWSr4", rowsOf(AWSr4_fields), 208, 100, nullptr, true},
    {"AWSr5", rowsOf(AWSr5_fields), 644, 100, nullptr, true},
    {"HRSr4", rowsOf(HRSr4_fields), 164, 1, nullptr, true},
    {"DSUMMARY", rowsOf(DSUMMARY_fields), 48, 1, nullptr, true},
    {"CLOG", rowsOf(CLOG_fields), 376, 1000, nullptr, true},
    {"CONTBLr4", rowsOf(CONTBLr4_fields), 276, 1000, nullptr, true},
    {"WRACCTBL", rowsOf(WRACCTBL_fields), 168, 1000, nullptr, true},
    {"RgnRule", rowsOf(RgnRule_fields), 84, 100, nullptr, true},
};

// The six dimension records of the multi-dimensional array header.
constexpr int mda_dimensions = 6;
constexpr int mda_first_dimension = 88;
constexpr int mda_dimension_size = 48;

bool gControlStructInitialized = false;

int addHeaderRows(StructFieldEntry** handle, const FieldRows& fields)
{
    for (std::size_t i = 0; i < fields.size; ++i) {
        const FieldRow& row = fields.rows[i];
        const int code = addtostruct(handle, row.nativeOffset, row.count, row.format, nullptr, row.name);
        if (code != vask::cc_success)
            return code;
    }
    return vask::cc_success;
}

int addMdaDimensions()
{
    for (int d = 0; d < mda_dimensions; ++d) {
        const int base = mda_first_dimension + mda_dimension_size * d;
        char names[6][16];
        std::snprintf(names[0], sizeof names[0], "len[%d]", d);
        std::snprintf(names[1], sizeof names[1], "reserved[%d]", d);
        std::snprintf(names[2], sizeof names[2], "label[%d]", d);
        std::snprintf(names[3], sizeof names[3], "units[%d]", d);
        std::snprintf(names[4], sizeof names[4], "min[%d]", d);
        std::snprintf(names[5], sizeof names[5], "max[%d]", d);
        const FieldRow dimension[] = {
            {names[0], I32, 1, base},      {names[1], I32, 1, base + 4},
            {names[2], CHR, 16, base + 8}, {names[3], CHR, 16, base + 24},
            {names[4], FLT, 1, base + 40}, {names[5], FLT, 1, base + 44},
        };
        const int code = addHeaderRows(&MDAHeaderStruct, rowsOf(dimension));
        if (code != vask::cc_success)
            return code;
    }
    return vask::cc_success;
}

int registerTagged(const TaggedLayout& layout)
{
    for (std::size_t i = 0; i < layout.fields.size; ++i) {
        const FieldRow& row = layout.fields.rows[i];
        const int code = AddFieldToStruct(layout.tag, row.nativeOffset, row.count, row.format, row.name);
        if (code != vask::cc_success)
            return code;
    }
    if (layout.sealed) {
        const int count = layout.reservedCount == alarm_message_capacity ? gMaxAMSCapacity
                                                                          : layout.reservedCount;
        const int code = SealTaggedStruct(layout.tag, layout.sealSize, count);
        if (code != vask::cc_success)
            return code;
    }
    const StructRegistryEntry* entry = findstruct(layout.tag);
    if (entry == nullptr)
        return vask::cc_out_of_server_memory;
    if (layout.handle != nullptr)
        *layout.handle = entry->fields;
    return vask::cc_success;
}

int registerAll()
{
    for (const HeaderLayout& layout : header_layouts) {
        int code = addHeaderRows(layout.handle, layout.fields);
        if (code == vask::cc_success && layout.handle == &MDAHeaderStruct)
            code = addMdaDimensions();
        if (code != vask::cc_success)
            return code;
    }
    for (const TaggedLayout& layout : tagged_layouts) {
        const int code = registerTagged(layout);
        if (code != vask::cc_success)
            return code;
    }
    return vask::cc_success;
}

} // namespace

int initControlStructs()
{
    // Set first: a failed registration is not tried again.
    if (gControlStructInitialized)
        return vask::cc_success;
    gControlStructInitialized = true;

    logStructureEntries = 0;
    const int code = registerAll();
    if (code == vask::cc_success) {
        markStructRegistry();
        feclog("Control Structures Swap information registered");
    }
    logStructureEntries = vask::true_flag;
    return code;
}
