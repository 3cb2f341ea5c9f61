/*
 * Checks the field layouts that initControlStructs registers against two hand-written tables, one
 * for packet headers reached through global pointers and one for structures looked up by tag. The
 * table text is parsed into Field records, the registered linked lists are turned into the same
 * records in order of addition, and the two vectors are compared whole. The tests share one
 * process-wide registry: the fixture fills it once before the first test and flushes application
 * structures after each one, so the counts and the list head that the tests expect depend on that
 * cleanup. Further tests cover a repeated initialization, the format query and flushing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vask/almlib.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"

// The wire layouts as the protocol documents them, field by field: "name FORMAT[*count] at
// packedOffset[ (native at nativeOffset)]". Peers rely on these bytes.

namespace {

// A marker and not a real count: the tagged-structure test replaces it with 1000 when it compares
// reservedCount. Being negative, it cannot be confused with the literal counts in the table, which
// start at 0.
constexpr int alarm_capacity = -1;  // the alarm message capacity at registration

// Expected layout of a header that has no tag and is reached through a global pointer instead of
// findstruct.
struct HeaderLayout {
    const char* name;
    // Address of the global pointer, not its value. The table is built before initControlStructs
    // runs, so the test has to dereference this later to see the registered list.
    StructFieldEntry** handle;
    // Stated separately from the text so that a field dropped from or doubled in the string is
    // noticed. For MDAHeader it also counts the generated dimension fields: 3 in the text plus 6 *
    // 6 makes 39.
    int fieldCount;
    // Offset just past the last field in packed form, compared with that field's offset plus its
    // count times its element size.
    int packedSize;
    const char* fields;
};

// Expected layout and registry state of a structure found by tag. Packed size and sealed size are
// kept apart because alignment padding can make them differ, as it does for CLNQS.
struct TaggedLayout {
    const char* tag;
    int fieldCount;
    // Compared with both entry->size and GetStructSize, neither of which includes native padding.
    int packedSize;
    // Expected recordSize. Zero also switches the test to the unsealed expectations: status 152,
    // no reserved space and no owner on the fields.
    int sealSize;  // 0: never sealed
    int reserved;
    // Set where a global pointer must refer to the same field list as the registry entry; null
    // where there is none to check.
    StructFieldEntry** handle;
    const char* fields;
};

// A native offset is written only where it differs from the packed one. In ServerStateStruct, data
// starts at 66 and takes 64 bytes, so timeEntered is packed at 130, but a 4-byte integer aligns
// natively at 132; the three fields after it stay shifted by the same 2 bytes. MDAHeader lists
// just its first three fields here, since mdaDimensionFields generates the rest. Fields must stand
// in order of addition, because the comparison is by position.
const HeaderLayout header_layouts[] = {
    {"PktHdrStruct", &PktHdrStructStruct, 4, 22,
     "totalSize INT16 at 0; userName char*16 at 2; payloadType INT16 at 18; "
     "numParts INT16 at 20"},
    {"ReqHdrStruct", &ReqHdrStructStruct, 10, 48,
     "totalSizeBytes UINT32 at 0; headerSizeBytes UINT32 at 4; pid UINT32 at 8; "
     "vaskVersion INT32 at 12; numberSegments INT16 at 16; vaskProtocol INT16 at 18; "
     "endianness UINT16 at 20; encoding UINT16 at 22; userName char*16 at 24; "
     "userType char*8 at 40"},
    {"RspHdrStruct", &RspHdrStructStruct, 7, 32,
     "vaskProtocol INT32 at 0; totalSizeBytes UINT32 at 4; headerSizeBytes UINT32 at 8; "
     "numberSegments INT16 at 12; endianness BYTE at 14; encoding BYTE at 15; "
     "fecName char*16 at 16"},
    {"SubReqHdr", &SubReqHdrStruct, 21, 212,
     "msgSize INT32 at 0; extSize INT32 at 4; mtu INT32 at 8; blkId INT32 at 12; "
     "numBlks INT16 at 16; blkNum INT16 at 18; id INT16 at 20; mode INT16 at 22; "
     "interval INT32 at 24; startTime INT32 at 28; property char*64 at 32; "
     "deviceName char*64 at 96; eqm char*8 at 160; sizeIn INT32 at 168; "
     "sizeOut INT32 at 172; handle BYTE at 176; access BYTE at 177; formatIn BYTE at 178; "
     "formatOut BYTE at 179; tagIn char*16 at 180; tagOut char*16 at 196"},
    {"SubInfoPkt", &SubInfoPktStruct, 21, 204,
     "msgSize INT16 at 0; extSize INT16 at 2; mtu INT16 at 4; numBlks INT16 at 6; "
     "blkNum INT16 at 8; id INT16 at 10; mode INT16 at 12; blkId INT16 at 14; "
     "pollingRate INT32 at 16; startTime INT32 at 20; property char*64 at 24; "
     "deviceName char*64 at 88; eqm char*8 at 152; sizeIn INT32 at 160; "
     "sizeOut INT32 at 164; handle BYTE at 168; access BYTE at 169; formatIn BYTE at 170; "
     "formatOut BYTE at 171; tagIn char*16 at 172; tagOut char*16 at 188"},
    {"SubInfoPkt5", &SubInfoPkt5Struct, 20, 104,
     "msgSize INT16 at 0; mtu INT16 at 2; numBlks BYTE at 4; blkNum BYTE at 5; "
     "id INT16 at 6; mode INT16 at 8; blkId INT16 at 10; pollingRate INT32 at 12; "
     "startTime INT32 at 16; property char*32 at 20; deviceName char*16 at 52; "
     "eqm char*8 at 68; sizeIn INT32 at 76; sizeOut INT32 at 80; handle BYTE at 84; "
     "access BYTE at 85; formatIn BYTE at 86; formatOut BYTE at 87; tagIn char*8 at 88; "
     "tagOut char*8 at 96"},
    {"PrdrHdr5", &PrdrHdr5Struct, 11, 24,
     "msgSize INT16 at 0; subId INT16 at 2; compCode INT16 at 4; numBlks INT16 at 6; "
     "blkNum INT16 at 8; mtu INT16 at 10; timestampMsec INT16 at 12; "
     "formatOut BYTE at 14; counter BYTE at 15; timestampSec INT32 at 16; "
     "startTimeTag INT32 at 20"},
    {"PrdrHdr", &PrdrHdrStruct, 17, 44,
     "msgSize INT16 at 0; subId INT16 at 2; compCode INT16 at 4; numBlks INT16 at 6; "
     "blkNum INT16 at 8; mtu INT16 at 10; formatOut INT16 at 12; counter INT16 at 14; "
     "vaskProtocol INT16 at 16; xferReason INT16 at 18; startTimeTag INT32 at 20; "
     "statusSize INT16 at 24; statusCode INT16 at 26; tv_sec INT32 at 28; "
     "tv_usec INT32 at 32; userStamp INT32 at 36; sysStamp INT32 at 40"},
    {"SubRspHdr", &SubRspHdrStruct, 19, 56,
     "msgSize INT32 at 0; subId INT16 at 4; compCode INT16 at 6; numBlks INT16 at 8; "
     "blkNum INT16 at 10; mtu INT32 at 12; dataFormat INT16 at 16; counter INT16 at 18; "
     "vaskProtocol INT16 at 20; xferReason INT16 at 22; starttime INT32 at 24; "
     "statusSize INT16 at 28; statusCode INT16 at 30; tv_sec INT32 at 32; "
     "tv_usec INT32 at 36; userStamp INT32 at 40; sysStamp INT32 at 44; "
     "dataSize INT32 at 48; sizeElements INT32 at 52"},
    {"RPCDataStruct", &RPCDataStructStruct, 6, 62,
     "fecName char*16 at 0; subSystem char*5 at 16; exportName char*16 at 21; "
     "eqmName char*7 at 37; context char*16 at 44; almSystem INT16 at 60"},
    {"RPCFecStruct", &RPCFecStructStruct, 9, 60,
     "fecName char*16 at 0; reserved BYTE*5 at 16; ipxNet BYTE*4 at 21; "
     "ipxNode BYTE*6 at 25; ipxImmAddr BYTE*6 at 31; ipAddr char*16 at 37; "
     "portOffset BYTE at 53; ip_haddr BYTE*4 at 54; transportType BYTE*2 at 58"},
    {"ServerStateStruct", &ServerStateStructStruct, 8, 146,
     "desc char*64 at 0; dataFmt BYTE at 64; dataSiz BYTE at 65; data BYTE*64 at 66; "
     "timeEntered INT32 at 130 (native at 132); codeNow INT32 at 134 (native at 136); "
     "codePrv INT32 at 138 (native at 140); codeNxt INT32 at 142 (native at 144)"},
    {"GlbDataHdr3", &GlbDataHdr3Struct, 4, 24,
     "keyword char*16 at 0; size INT16 at 16; format INT16 at 18; utc INT32 at 20"},
    {"GlbDataHdr4", &GlbDataHdr4Struct, 9, 88,
     "keyword char*64 at 0; size INT16 at 64; format INT16 at 66; status INT16 at 68; "
     "timeStampUSEC INT16 at 70; dataStamp INT32 at 72; sysStamp INT32 at 76; "
     "timeStamp INT32 at 80; timeStampMSec INT32 at 84"},
    {"GlbDataHdr", &GlbDataHdrStruct, 9, 88,
     "keyword char*64 at 0; size INT16 at 64; format INT16 at 66; status INT16 at 68; "
     "interval INT16 at 70; dataStamp INT32 at 72; sysStamp INT32 at 76; "
     "timeStamp INT32 at 80; timeStampUSec INT32 at 84"},
    {"SpectrumHeader", &SpectrumHeaderStruct, 5, 96,
     "comment char*80 at 0; tm INT32 at 80; start float at 84; inc float at 88; "
     "status INT32 at 92"},
    {"GSpectrumHeader", &GSpectrumHeaderStruct, 12, 244,
     "comment char*80 at 0; id INT32 at 80; tm INT32 at 84; start float at 88; "
     "inc float at 92; status INT32 at 96; groups INT32 at 100; group_size INT32 at 104; "
     "group_inc float at 108; stat_mask INT32 at 112; statistics float*24 at 116; "
     "timing_param INT32*8 at 212"},
    {"ImageHeader", &ImageHeaderStruct, 32, 188,
     "baseTag INT32 at 0; cameraPortId INT32 at 4; version INT32 at 8; "
     "totalLength INT32 at 12; timestampSec INT32 at 16; timestampUSec INT32 at 20; "
     "cameraPort char*64 at 24; sourceWidth INT32 at 88; sourceHeight INT32 at 92; "
     "aoiWidth INT32 at 96; aoiHeight INT32 at 100; xStart INT32 at 104; "
     "yStart INT32 at 108; bytesPerPixel INT32 at 112; effBitsPerPixel INT32 at 116; "
     "horzBinning INT32 at 120; vertBinning INT32 at 124; sourceFormat INT32 at 128; "
     "imageFormat INT32 at 132; frameNumber INT32 at 136; evnNum INT32 at 140; "
     "xScale float at 144; yScale float at 148; imageRotation float at 152; "
     "fspare1 float at 156; fspare2 float at 160; fspare3 float at 164; "
     "imageFlags INT32 at 168; ispare1 INT32 at 172; ispare2 INT32 at 176; "
     "ispare3 INT32 at 180; appFrameSize INT32 at 184"},
    {"MDAHeader", &MDAHeaderStruct, 39, 376,
     "cmt char*80 at 0; ndim INT32 at 80; fmt INT32 at 84"},
};

// The order of the rows matters: RegisteredInOrderBehindTheSystemMark compares it with the order
// of registration, so a new structure belongs at its registration position and not simply at the
// end. The number of rows, 26, is also written out in FlushingKeepsTheSystemStructures. In CLNQS,
// ipxNode ends at 34 and the fields from ipFamily on are natively 2 bytes later, which is why it
// packs to 54 bytes but seals at 56.
const TaggedLayout tagged_layouts[] = {
    {"SrvSetQy", 32, 128, 128, 1, nullptr,
     "srvWorkArea INT32 at 0; cycDeadBand INT32 at 4; minPollInterval INT32 at 8; "
     "conTblCapacity INT32 at 12; conRenewalLen INT32 at 16; clnTblCapacity INT32 at 20; "
     "ackOnChange INT32 at 24; srvBurstLimit INT32 at 28; srvBurstCycDly INT32 at 32; "
     "srvPacketMTU INT32 at 36; tcpMaxMsgSize INT32 at 40; tcpTblCapacity INT32 at 44; "
     "srvSendBuffers INT32 at 48; srvRecvBuffers INT32 at 52; srvLazySched INT32 at 56; "
     "srvBkgTskRentr INT32 at 60; srvCycInSepThrd INT32 at 64; "
     "tcpTraInSepThrd INT32 at 68; clnWorkArea INT32 at 72; lnkTblCapacity INT32 at 76; "
     "clnBurstLimit INT32 at 80; clnSendBuffers INT32 at 84; clnRecvBuffers INT32 at 88; "
     "clnRecvQueue INT32 at 92; useLoopbackAddr INT32 at 96; useWdogLinks INT32 at 100; "
     "allowCommonLnks INT32 at 104; retryOnTimeout INT32 at 108; "
     "srvSchedIntvl INT32 at 112; srvRetrdRemovl INT32 at 116; "
     "srvAllowRemote INT32 at 120; reserved4 INT32 at 124"},
    {"FDSr4", 9, 64, 64, 1, nullptr,
     "Name char*16 at 0; IPXNetwork BYTE*4 at 16; IPXNode BYTE*6 at 20; "
     "IPXImmAddr BYTE*6 at 26; IP char*16 at 32; IPh_addr char*4 at 48; "
     "portOffset INT32 at 52; TransProt INT32 at 56; vaskProtocol INT32 at 60"},
    {"FASr5", 8, 96, 96, 1, nullptr,
     "Name char*16 at 0; netAdr BYTE*16 at 16; lclAdr BYTE*8 at 32; strAdr char*40 at 40; "
     "portOffset INT32 at 80; TransProt INT32 at 84; vaskProtocol INT32 at 88; "
     "addrFlags INT32 at 92"},
    {"PQS", 5, 68, 68, 100, nullptr,
     "property char*32 at 0; description char*32 at 32; size INT16 at 64; "
     "format BYTE at 66; access BYTE at 67"},
    {"PQSX", 14, 188, 188, 100, nullptr,
     "property char*32 at 0; description char*64 at 32; redirection char*32 at 96; "
     "tagOut char*8 at 128; tagIn char*8 at 136; units char*16 at 144; min float at 160; "
     "max float at 164; sizeOut INT32 at 168; sizeIn INT32 at 172; "
     "overloads INT32 at 176; historyShort INT16 at 180; historyLong INT16 at 182; "
     "formats BYTE*4 at 184"},
    {"XPQS", 24, 224, 224, 10, nullptr,
     "property char*32 at 0; description char*64 at 32; redirection char*32 at 96; "
     "tagOut char*8 at 128; tagIn char*8 at 136; units char*16 at 144; min float at 160; "
     "max float at 164; sizeOut INT32 at 168; sizeIn INT32 at 172; "
     "overloads INT32 at 176; historyShort INT16 at 180; historyLong INT16 at 182; "
     "formatOut BYTE at 184; formatIn BYTE at 185; access BYTE at 186; "
     "graphType BYTE at 187; rangeUnits char*16 at 188; rangeMin float at 204; "
     "rangeMax float at 208; numRows INT16 at 212; rowSize INT16 at 214; "
     "arrayType INT16 at 216; reserved INT16*3 at 218"},
    {"PRPQSr4", 24, 432, 432, 10, nullptr,
     "property char*64 at 0; description char*64 at 64; redirection char*192 at 128; "
     "tagOut char*16 at 320; tagIn char*16 at 336; units char*16 at 352; "
     "min float at 368; max float at 372; sizeOut INT32 at 376; sizeIn INT32 at 380; "
     "overloads INT32 at 384; historyShort INT16 at 388; historyLong INT16 at 390; "
     "formatOut BYTE at 392; formatIn BYTE at 393; access BYTE at 394; "
     "graphType BYTE at 395; rangeUnits char*16 at 396; rangeMin float at 412; "
     "rangeMax float at 416; numRows INT16 at 420; rowSize INT16 at 422; "
     "arrayType INT16 at 424; reserved INT16*3 at 426"},
    {"DEVQSr5", 9, 272, 272, 1, nullptr,
     "context char*32 at 0; server char*32 at 32; name char*64 at 64; "
     "description char*64 at 128; location char*64 at 192; z-position float at 256; "
     "mask INT32 at 260; region INT32 at 264; number INT32 at 268"},
    {"AQS", 17, 68, 68, 1, nullptr,
     "fecName char*16 at 0; numCalls INT32 at 16; localtime INT32 at 20; "
     "starttime INT32 at 24; sysPollRate INT32 at 28; numBkgTasks INT16 at 32; "
     "numContracts INT16 at 34; numClients INT16 at 36; numTgtCont INT16 at 38; "
     "numTgtCln INT16 at 40; numConnections INT16 at 42; numTimeouts INT32 at 44; "
     "numArrivals INT32 at 48; numUDPPkts INT32 at 52; numTCPPkts INT32 at 56; "
     "numIPXPkts INT32 at 60; numSPSPkts INT32 at 64"},
    {"CONQS", 13, 92, 92, 1, nullptr,
     "property char*32 at 0; device char*16 at 32; eqm char*8 at 48; sizeIn INT32 at 56; "
     "sizeOut INT32 at 60; hEqm BYTE at 64; access BYTE at 65; formatIn BYTE at 66; "
     "formatOut BYTE at 67; tagIn char*8 at 68; tagOut char*8 at 76; "
     "pollRate INT32 at 84; nClients INT32 at 88"},
    {"CTQSr4", 13, 188, 188, 1, nullptr,
     "property char*64 at 0; device char*64 at 64; eqm char*8 at 128; "
     "sizeIn INT32 at 136; sizeOut INT32 at 140; hEqm BYTE at 144; access BYTE at 145; "
     "formatIn BYTE at 146; formatOut BYTE at 147; tagIn char*16 at 148; "
     "tagOut char*16 at 164; pollRate INT32 at 180; nClients INT32 at 184"},
    {"CLNQS", 9, 54, 56, 1, &LClientQueryStructStruct,
     "username char*16 at 0; ipxAddr BYTE*12 at 16; ipxNode BYTE*6 at 28; "
     "ipFamily INT16 at 34 (native at 36); ipPort INT16 at 36 (native at 38); "
     "ipAddr BYTE*4 at 38 (native at 40); ipZero BYTE*8 at 42 (native at 44); "
     "numContracts INT16 at 50 (native at 52); inetProtocol INT16 at 52 (native at 54)"},
    {"ClnInfoQS", 8, 76, 0, 0, &ClnInfoQueryStructStruct,
     "username char*16 at 0; address char*40 at 16; appType char*8 at 56; "
     "pid INT32 at 64; port UINT16 at 68; numContracts INT16 at 70; "
     "vaskProtocol INT16 at 72; inetProtocol INT16 at 74"},
    {"AMS", 12, 72, 72, alarm_capacity, nullptr,
     "server char*16 at 0; device char*16 at 16; almTag char*16 at 32; "
     "almCode INT32 at 48; almTime INT32 at 52; almMask INT32 at 56; "
     "almData BYTE*6 at 60; almDataFormat BYTE at 66; almDataLen BYTE at 67; "
     "almSeverity BYTE at 68; almDescriptor BYTE at 69; almSystem INT16 at 70"},
    {"AMSr4", 17, 224, 224, alarm_capacity, nullptr,
     "server char*32 at 0; device char*64 at 32; almTag char*32 at 96; "
     "almCode INT32 at 128; almTime INT32 at 132; almTimeUSec INT32 at 136; "
     "almStart INT32 at 140; almStartUSec INT32 at 144; almMask INT32 at 148; "
     "almData BYTE*64 at 152; almDataFormat BYTE at 216; almDataLen BYTE at 217; "
     "almSeverity BYTE at 218; almDescriptor BYTE at 219; almSystem INT16 at 220; "
     "almOscWindow BYTE at 222; almOscPinned BYTE at 223"},
    {"ADS", 15, 200, 200, 100, nullptr,
     "almTag char*16 at 0; almCode INT32 at 16; almMask INT32 at 20; "
     "almSeverity INT16 at 24; almDataFormat BYTE at 26; almDataLen BYTE at 27; "
     "timeRes INT32 at 28; timeChan INT16 at 32; timeModule INT16 at 34; "
     "almText char*40 at 36; devText char*38 at 76; almSystem INT16 at 114; "
     "dataText char*40 at 116; url char*40 at 156; numDefs INT32 at 196"},
    {"Filt", 2, 260, 260, 256, nullptr,
     "FilterIdx INT32 at 0; FilterLink char*256 at 4"},
    {"ADSr4", 13, 368, 368, 256, nullptr,
     "almTag char*32 at 0; almCode INT32 at 32; almMask INT32 at 36; "
     "almSystem INT16 at 40; almSeverity INT16 at 42; almDataFormat BYTE at 44; "
     "almDataLen BYTE at 45; almOscWindow BYTE at 46; almOscPinned BYTE at 47; "
     "almText char*64 at 48; devText char*64 at 112; dataText char*64 at 176; "
     "url char*128 at 240"},
    {"AWSr4", 21, 208, 208, 100, nullptr,
     "eqm char*8 at 0; dev char*64 at 8; prp char*64 at 72; len INT32 at 136; "
     "fmt INT32 at 140; arrayType INT32 at 144; almSystem INT32 at 148; "
     "genSeverity INT32 at 152; hiSeverity INT32 at 156; hiwarnSeverity INT32 at 160; "
     "loSeverity INT32 at 164; lowarnSeverity INT32 at 168; valueCheck INT32 at 172; "
     "valueMask INT32 at 176; valueNormal INT32 at 180; cnts INT32 at 184; "
     "cntsThreshold INT32 at 188; hiThreshold float at 192; loThreshold float at 196; "
     "hiwarnThreshold float at 200; lowarnThreshold float at 204"},
    {"AWSr5", 32, 644, 644, 100, nullptr,
     "eqm char*8 at 0; dev char*64 at 8; prp char*64 at 72; len INT32 at 136; "
     "fmt INT32 at 140; arrayType INT32 at 144; almSystem INT32 at 148; "
     "genSeverity INT32 at 152; hiSeverity INT32 at 156; hiwarnSeverity INT32 at 160; "
     "loSeverity INT32 at 164; lowarnSeverity INT32 at 168; valueCheck INT32 at 172; "
     "valueMask INT32 at 176; valueNormal INT32 at 180; cnts INT32 at 184; "
     "cntsThreshold INT32 at 188; hiThreshold float at 192; loThreshold float at 196; "
     "hiwarnThreshold float at 200; lowarnThreshold float at 204; code INT32 at 208; "
     "codeHigh INT32 at 212; codeHighWarn INT32 at 216; codeLow INT32 at 220; "
     "codeLowWarn INT32 at 224; tagNormal char*32 at 228; tagHigh char*32 at 260; "
     "tagHighWarn char*32 at 292; tagLow char*32 at 324; tagLowWarn char*32 at 356; "
     "filter char*256 at 388"},
    {"HRSr4", 11, 164, 164, 1, nullptr,
     "property char*64 at 0; device char*64 at 64; dataSize INT32 at 128; "
     "dataFormat INT32 at 132; pollingRate INT32 at 136; archiveRate INT32 at 140; "
     "depthShort INT32 at 144; depthLong INT32 at 148; heartbeat INT32 at 152; "
     "tolerancePct float at 156; toleranceAbs float at 160"},
    {"DSUMMARY", 8, 48, 48, 1, nullptr,
     "average double at 0; deviation double at 8; maximum double at 16; "
     "minimum double at 24; timeAve INT32 at 32; timeMax INT32 at 36; "
     "timeMin INT32 at 40; counts INT32 at 44"},
    {"CLOG", 8, 376, 376, 1000, nullptr,
     "context char*32 at 0; tag char*32 at 32; logger char*32 at 64; text char*256 at 96; "
     "priority INT32 at 352; status INT32 at 356; timeSent double at 360; "
     "timeLogged double at 368"},
    {"CONTBLr4", 21, 276, 276, 1000, nullptr,
     "expName char*32 at 0; prpName char*64 at 32; devName char*64 at 96; "
     "context char*32 at 160; eqm char*8 at 192; mode INT16 at 200; access INT16 at 202; "
     "formatIn INT16 at 204; formatOut INT16 at 206; sizeIn INT32 at 208; "
     "sizeOut INT32 at 212; strTagIn char*16 at 216; strTagOut char*16 at 232; "
     "pollRate INT32 at 248; heartbeat INT32 at 252; starttime INT32 at 256; "
     "dtimestamp INT32 at 260; dtimestampMSEC INT32 at 264; counter INT32 at 268; "
     "linkStatus INT16 at 272; reserved INT16 at 274"},
    {"WRACCTBL", 5, 168, 168, 1000, nullptr,
     "user char*16 at 0; addr char*16 at 16; prp char*64 at 32; dev char*64 at 96; "
     "timestamp double at 160"},
    {"RgnRule", 3, 84, 84, 100, nullptr,
     "pattern char*64 at 0; region char*16 at 64; code INT32 at 80"},
};

// Common form for a parsed table item and a registered list entry, so that whole layouts can be
// compared as vectors.
struct Field {
    std::string name;
    // Numeric code as in format_codes, not the name used in the tables.
    int format;
    int count;
    int packedOffset;
    int nativeOffset;
};

// Comparing two vectors of Field in EXPECT_EQ needs this. A member added to Field has to be added
// here too, or differences in it pass unnoticed.
bool operator==(const Field& a, const Field& b)
{
    return a.name == b.name && a.format == b.format && a.count == b.count &&
           a.packedOffset == b.packedOffset && a.nativeOffset == b.nativeOffset;
}

// GoogleTest uses this to print mismatching vectors readably. The format appears as its number: an
// INT16 at 18 is shown as "513*1 at 18 (native at 18)" after its name.
std::ostream& operator<<(std::ostream& out, const Field& f)
{
    return out << f.name << " " << f.format << "*" << f.count << " at " << f.packedOffset
               << " (native at " << f.nativeOffset << ")";
}

// Translates the format names of the tables into the codes stored in StructFieldEntry. A format
// used in a table must be listed here, and elementSize must know its width.
const std::map<std::string, int> format_codes = {
    {"double", 512}, {"INT16", 513}, {"BYTE", 514}, {"INT32", 515},
    {"char", 516},   {"float", 517}, {"UINT16", 576}, {"UINT32", 577},
};

// Splits the text at semicolons and reads each item as name, format with optional count, the word
// "at", and the packed offset. For example, "codeNow INT32 at 134 (native at 136)" becomes
// codeNow, 515, count 1, packed 134, native 136, while "data BYTE*64 at 66" becomes data, 514,
// count 64 and 66 for both offsets.
std::vector<Field> parseFields(const std::string& text)
{
    std::vector<Field> fields;
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, ';')) {
        // Names are read up to the next blank, so a name in the tables cannot contain one, and it
        // has to fit here together with its terminating zero.
        char name[32] = {};
        char format[16] = {};
        int packed = -1;
        int native = -1;
        // Stays 1 for a format without a star, which is how the tables write a single element.
        int count = 1;
        std::istringstream in(item);
        std::string formatAndCount;
        std::string at;
        in >> name >> formatAndCount >> at >> packed;
        // Without a star, find returns npos and substr(0, npos) yields the whole word, so plain
        // "INT32" and "BYTE*64" go through the same line.
        const std::size_t star = formatAndCount.find('*');
        std::snprintf(format, sizeof format, "%s", formatAndCount.substr(0, star).c_str());
        if (star != std::string::npos)
            count = std::stoi(formatAndCount.substr(star + 1));
        // Whatever follows the packed offset is either empty or the native note. On an empty rest
        // sscanf returns EOF rather than 1, and the native offset then falls back to the packed
        // one.
        std::string rest;
        std::getline(in, rest);
        if (std::sscanf(rest.c_str(), " (native at %d)", &native) != 1)
            native = packed;
        // These have to be EXPECT and not ASSERT, because a fatal assertion returns without a
        // value and so does not compile in a function that returns a vector.
        EXPECT_EQ(at, "at") << item;
        EXPECT_EQ(format_codes.count(format), 1u) << item;
        // The format is looked up again before at(), which would throw for an unknown name. Such a
        // field gets code 0 instead, and parsing goes on after the failure reported above.
        fields.push_back({name, format_codes.count(format) ? format_codes.at(format) : 0, count,
                          packed, native});
    }
    return fields;
}

// A registered list in the order of addition (the list keeps the newest first).
std::vector<Field> registeredFields(const StructFieldEntry* list)
{
    std::vector<Field> fields;
    // Inserting at the front undoes the newest-first order of the list. The strnlen bound matters
    // for a name that fills its array without a terminating zero, which is then still read whole
    // and not beyond.
    for (; list != nullptr; list = list->next)
        fields.insert(fields.begin(), {std::string(list->name, strnlen(list->name, sizeof list->name)),
                                       list->format, list->count, list->packedOffset,
                                       list->nativeOffset});
    return fields;
}

// Bytes per element for a format code, needed to find where a header's last field ends.
int elementSize(int format)
{
    switch (format) {
    case 512: return 8;
    case 513: case 576: return 2;
    case 514: case 516: return 1;
    // Covers INT32 (515), float (517) and UINT32 (577). A new format of another width needs its
    // own case, since it would silently count as 4 bytes here.
    default: return 4;
    }
}

// The six dimension records of the multi-dimensional array header, dimension d at
// 88 + 48 d: len INT32, reserved INT32, label char*16, units char*16, min float, max float.
std::vector<Field> mdaDimensionFields()
{
    std::vector<Field> fields;
    // Six records of 48 bytes follow the 88 bytes of leading fields. For d = 1 the base is 136,
    // which puts len at 136, label at 144, units at 160 and max at 180. The last record starts at
    // 328 and its max ends at 376, the packed size given for MDAHeader.
    for (int d = 0; d < 6; ++d) {
        const int b = 88 + 48 * d;
        const std::string n = "[" + std::to_string(d) + "]";
        fields.push_back({"len" + n, 515, 1, b, b});
        fields.push_back({"reserved" + n, 515, 1, b + 4, b + 4});
        fields.push_back({"label" + n, 516, 16, b + 8, b + 8});
        fields.push_back({"units" + n, 516, 16, b + 24, b + 24});
        fields.push_back({"min" + n, 517, 1, b + 40, b + 40});
        fields.push_back({"max" + n, 517, 1, b + 44, b + 44});
    }
    return fields;
}

// Counts by walking from structList, so application structures that have not been flushed are
// included.
int entryCount()
{
    int n = 0;
    for (const StructRegistryEntry* e = structList; e != nullptr; e = e->next)
        ++n;
    return n;
}

// Registration happens once for the whole suite, since the system structures stay in the registry
// between tests.
class ControlStructs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initControlStructs(), 0); }
    // Removes what a test has added, also after a failed assertion. Tests that expect structList
    // to equal structHdrMark, or a certain entry count, rely on it.
    void TearDown() override { flushStructCache(); }
};

TEST_F(ControlStructs, HeaderLayoutsAreTheWireFormats)
{
    for (const HeaderLayout& layout : header_layouts) {
        SCOPED_TRACE(layout.name);
        // Fatal on purpose: a null handle would give an empty vector, and fields.back() below
        // needs at least one element.
        ASSERT_NE(*layout.handle, nullptr);
        std::vector<Field> expected = parseFields(layout.fields);
        // The dimension fields go behind the three parsed ones, matching their order of addition.
        if (std::strcmp(layout.name, "MDAHeader") == 0)
            for (const Field& f : mdaDimensionFields())
                expected.push_back(f);
        const std::vector<Field> fields = registeredFields(*layout.handle);
        // Tests the table against itself: the parsed text must have the stated number of fields
        // before it is used as the expectation.
        ASSERT_EQ(static_cast<int>(expected.size()), layout.fieldCount);
        EXPECT_EQ(fields, expected);
        // Works because the last field added is also the one at the highest offset. For
        // PktHdrStruct that is numParts, at 20 with one 2-byte element, giving 22.
        const Field& last = fields.back();
        EXPECT_EQ(last.packedOffset + last.count * elementSize(last.format), layout.packedSize);
        // Header lists hang on their global pointers and not on a registry entry, so no field may
        // name an owner.
        for (const StructFieldEntry* f = *layout.handle; f != nullptr; f = f->next)
            EXPECT_EQ(f->owner, nullptr);
    }
}

TEST_F(ControlStructs, TaggedStructuresAreTheWireFormats)
{
    for (const TaggedLayout& layout : tagged_layouts) {
        SCOPED_TRACE(layout.tag);
        const StructRegistryEntry* entry = findstruct(layout.tag);
        // Stops here if the tag is unknown, as the lines below dereference the entry.
        ASSERT_NE(entry, nullptr);
        const std::vector<Field> expected = parseFields(layout.fields);
        ASSERT_EQ(static_cast<int>(expected.size()), layout.fieldCount);
        EXPECT_EQ(registeredFields(entry->fields), expected);
        EXPECT_EQ(entry->size, layout.packedSize);
        EXPECT_EQ(GetStructSize(layout.tag), layout.packedSize);
        EXPECT_EQ(entry->variableLength, 0);
        EXPECT_EQ(entry->keys, nullptr);
        // Compares pointers, not contents: the global must refer to the registry's own list and
        // not to an equal copy.
        if (layout.handle != nullptr) {
            EXPECT_EQ(*layout.handle, entry->fields);
        }
        // In a sealed structure the fields point back to their entry; in an unsealed one,
        // ClnInfoQS in this table, they have no owner.
        const StructRegistryEntry* owner = layout.sealSize > 0 ? entry : nullptr;
        for (const StructFieldEntry* f = entry->fields; f != nullptr; f = f->next)
            EXPECT_EQ(f->owner, owner) << f->name;
        // Unsealed structures have no record size, reserved rows or blittable flag to compare, so
        // the loop moves on after the two checks that apply to them.
        if (layout.sealSize == 0) {
            EXPECT_EQ(GetStructStatus(layout.tag), 152);
            EXPECT_EQ(entry->reservedSpace, nullptr);
            continue;
        }
        EXPECT_EQ(GetStructStatus(layout.tag), 0);
        EXPECT_EQ(entry->recordSize, layout.sealSize);
        // The 1000 holds as long as nothing in this process calls SetAMSCapacity before
        // registration. That is why the test of a changed capacity is a separate program.
        EXPECT_EQ(entry->reservedCount, layout.reserved == alarm_capacity ? 1000 : layout.reserved);
        EXPECT_NE(entry->reservedSpace, nullptr);
        // Expected for each sealed structure, including CLNQS, whose packed and native offsets
        // differ.
        EXPECT_EQ(StructIsBlittable(layout.tag), 1);
    }
}

TEST_F(ControlStructs, RegisteredInOrderBehindTheSystemMark)
{
    // The list keeps its newest entry first, so with no application structures present its head is
    // the last system structure, and that is where the mark has to stand.
    EXPECT_EQ(structList, structHdrMark);
    std::vector<std::string> tags;
    // Walks from the mark to the oldest entry and inserts at the front, which turns the tags back
    // into registration order. The strnlen bound allows for a tag that fills its array.
    for (const StructRegistryEntry* e = structHdrMark; e != nullptr; e = e->next)
        tags.insert(tags.begin(), std::string(e->tag, strnlen(e->tag, sizeof e->tag)));
    std::vector<std::string> expected;
    for (const TaggedLayout& layout : tagged_layouts)
        expected.push_back(layout.tag);
    EXPECT_EQ(tags, expected);
}

TEST_F(ControlStructs, SizesAndStatusOfTheClientQueries)
{
    // GetStructSize reports the packed 54 bytes, while recordSize holds the 56 with the padding
    // before ipFamily. Code that steps through native records must not mix the two up.
    EXPECT_EQ(GetStructSize("CLNQS"), 54);
    EXPECT_EQ(findstruct("CLNQS")->recordSize, 56);
    EXPECT_EQ(GetStructSize("AWSr5"), 644);
    EXPECT_EQ(GetStructStatus("ClnInfoQS"), 152);
    EXPECT_EQ(findstruct("AMS")->reservedCount, 1000);
    EXPECT_EQ(findstruct("AMSr4")->reservedCount, 1000);
}

TEST_F(ControlStructs, ASecondCallRegistersNothing)
{
    // Taken before the repeated call. New entries go to the front, so a second registration would
    // show up as a changed head as well as a higher count.
    const StructRegistryEntry* head = structList;
    const StructFieldEntry* header = PktHdrStructStruct;
    const int entries = entryCount();
    EXPECT_EQ(initControlStructs(), 0);
    EXPECT_EQ(structList, head);
    EXPECT_EQ(entryCount(), entries);
    EXPECT_EQ(PktHdrStructStruct, header);
    // Header lists are not in the registry, so entryCount would miss fields added to them twice;
    // the size must still be the 4 of the first registration.
    EXPECT_EQ(registeredFields(PktHdrStructStruct).size(), 4u);
}

TEST_F(ControlStructs, SummaryFormatAnswer)
{
    // Room for ten rows of 24 bytes, although nine are expected. The spare row keeps its fill
    // byte, which shows at the end whether the answer ran past the stated capacity.
    std::vector<char> rows(10 * 24, '\x55');
    // Passed by address and read back: 8 fields plus one closing row for the structure itself make
    // 9.
    int capacity = 9;
    ASSERT_EQ(queryStructFormat("DSUMMARY", rows.data(), 554, &capacity), 0);
    EXPECT_EQ(capacity, 9);
    // The closing row carries the tag, the total size in bytes and code 767. The size follows from
    // the fields: four doubles of 8 and four INT32 of 4 give 48.
    const struct { const char* name; int count; int format; } expected[] = {
        {"average", 1, 512}, {"deviation", 1, 512}, {"maximum", 1, 512}, {"minimum", 1, 512},
        {"timeAve", 1, 515}, {"timeMax", 1, 515},   {"timeMin", 1, 515}, {"counts", 1, 515},
        {"DSUMMARY", 48, 767},
    };
    for (int r = 0; r < 9; ++r) {
        // A row is a 16-byte name followed by two 32-bit integers, the count at 16 and the format
        // at 20. They are copied out with memcpy because a char buffer promises no integer
        // alignment.
        const char* row = rows.data() + 24 * r;
        std::int32_t numbers[2];
        std::memcpy(numbers, row + 16, sizeof numbers);
        EXPECT_EQ(std::string(row, strnlen(row, 16)), expected[r].name) << r;
        EXPECT_EQ(numbers[0], expected[r].count) << r;
        EXPECT_EQ(numbers[1], expected[r].format) << r;
    }
    EXPECT_EQ(rows[9 * 24], '\x55');
}

TEST_F(ControlStructs, FlushingKeepsTheSystemStructures)
{
    ASSERT_EQ(AddFieldToStruct("AppOne", 0, 1, 515, "value"), 0);
    ASSERT_EQ(SealTaggedStruct("AppOne", 4, 1), 0);
    // Left unsealed on purpose, unlike AppOne, so that flushing is tried on both states.
    ASSERT_EQ(AddFieldToStruct("AppTwo", 0, 4, 516, "text"), 0);
    // The 26 system structures plus the two added here.
    EXPECT_EQ(entryCount(), 28);

    flushStructCache();
    // The count alone would not show which entries went, so the lines below also check the list
    // head, the two application tags and each system tag.
    EXPECT_EQ(entryCount(), 26);
    EXPECT_EQ(structList, structHdrMark);
    EXPECT_EQ(findstruct("AppOne"), nullptr);
    EXPECT_EQ(findstruct("AppTwo"), nullptr);
    for (const TaggedLayout& layout : tagged_layouts)
        EXPECT_NE(findstruct(layout.tag), nullptr) << layout.tag;
}

} // namespace
