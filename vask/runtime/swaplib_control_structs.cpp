/*
 * Describes the protocol headers and the query, alarm and history records field by field in
 * constant tables, and registers them once with the structure registry. initControlStructs is the
 * entry. It first walks the headers, whose rows go through addtostruct into the global handles,
 * then the tagged records, which are added under their tag, sealed with a size and a record count,
 * and looked up again. Row order gives the packed layout and the last column the native one, so a
 * table must agree with its C structure in both. The first failing call ends the registration and
 * its code is returned.
 */
#include <cstdio>

#include "codes.h"
#include "vask/almlib.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "formats.h"

// These handles are null until initControlStructs has run. Those for the headers are filled by
// addtostruct as rows are added; the last two, for client queries, are set by registerTagged from
// the registry entry of their tag.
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

namespace fmt = vask::fmt;

// One field as registered: packed offsets follow from the order, native ones are given.
struct FieldRow {
    const char* name;
    // The whole format, 512 and up, not the single byte that a contract header carries.
    int format;
    // Counts elements, not bytes: 24 of float_ cover 96 bytes, while 24 of char_ cover 24.
    int count;
    // Byte offset in the native structure. It is larger than the sum of the preceding fields where
    // the structure has padding: timeEntered in ServerStateStruct_fields follows 130 bytes of
    // fields but stands at 132.
    int nativeOffset;
};

// Pointer and length of a row table, so that tables of different lengths fit in one layout array.
// It does not own the rows, which must live as long as it is used.
struct FieldRows {
    const FieldRow* rows;
    std::size_t size;
};

// The length is deduced from the array, so a row added to a table is registered without a count to
// keep in step.
template <std::size_t N>
constexpr FieldRows rowsOf(const FieldRow (&rows)[N])
{
    return {rows, N};
}

// The records of the wire, in the order of their fields on the wire.
constexpr FieldRow PktHdrStruct_fields[] = {
    {"totalSize", fmt::int16, 1, 0},
    {"userName", fmt::char_, 16, 2},
    {"payloadType", fmt::int16, 1, 18},
    {"numParts", fmt::int16, 1, 20},
};

// Fields follow each other without gaps and end at 48: four 32-bit values, four 16-bit ones from
// 16 to 24, then 16 and 8 characters. A row put in the middle moves the packed offset of every
// later one.
constexpr FieldRow ReqHdrStruct_fields[] = {
    {"totalSizeBytes", fmt::uint32, 1, 0},
    {"headerSizeBytes", fmt::uint32, 1, 4},
    {"pid", fmt::uint32, 1, 8},
    {"vaskVersion", fmt::int32, 1, 12},
    {"numberSegments", fmt::int16, 1, 16},
    {"vaskProtocol", fmt::int16, 1, 18},
    {"endianness", fmt::uint16, 1, 20},
    {"encoding", fmt::uint16, 1, 22},
    {"userName", fmt::char_, 16, 24},
    {"userType", fmt::char_, 8, 40},
};

// Ends at 32. It is not a shortened request header: vaskProtocol comes first and has 32 bits here
// against 16 there, and endianness and encoding are single bytes at 14 and 15 instead of 16-bit
// values.
constexpr FieldRow RspHdrStruct_fields[] = {
    {"vaskProtocol", fmt::int32, 1, 0},
    {"totalSizeBytes", fmt::uint32, 1, 4},
    {"headerSizeBytes", fmt::uint32, 1, 8},
    {"numberSegments", fmt::int16, 1, 12},
    {"endianness", fmt::byte, 1, 14},
    {"encoding", fmt::byte, 1, 15},
    {"fecName", fmt::char_, 16, 16},
};

// Ends at 212. The three sizes and blkId at the front have 32 bits, which puts interval at 24; in
// SubInfoPkt_fields the same four have 16 bits, so that everything from pollingRate on lies 8
// bytes earlier.
constexpr FieldRow SubReqHdr_fields[] = {
    {"msgSize", fmt::int32, 1, 0},
    {"extSize", fmt::int32, 1, 4},
    {"mtu", fmt::int32, 1, 8},
    {"blkId", fmt::int32, 1, 12},
    {"numBlks", fmt::int16, 1, 16},
    {"blkNum", fmt::int16, 1, 18},
    {"id", fmt::int16, 1, 20},
    {"mode", fmt::int16, 1, 22},
    {"interval", fmt::int32, 1, 24},
    {"startTime", fmt::int32, 1, 28},
    {"property", fmt::char_, 64, 32},
    {"deviceName", fmt::char_, 64, 96},
    {"eqm", fmt::char_, 8, 160},
    {"sizeIn", fmt::int32, 1, 168},
    {"sizeOut", fmt::int32, 1, 172},
    {"handle", fmt::byte, 1, 176},
    {"access", fmt::byte, 1, 177},
    {"formatIn", fmt::byte, 1, 178},
    {"formatOut", fmt::byte, 1, 179},
    {"tagIn", fmt::char_, 16, 180},
    {"tagOut", fmt::char_, 16, 196},
};

// Ends at 204. The first eight fields are all 16-bit, filling 0 to 16. blkId comes after mode here
// but before numBlks in SubReqHdr_fields, so the two tables cannot share their leading rows.
constexpr FieldRow SubInfoPkt_fields[] = {
    {"msgSize", fmt::int16, 1, 0},
    {"extSize", fmt::int16, 1, 2},
    {"mtu", fmt::int16, 1, 4},
    {"numBlks", fmt::int16, 1, 6},
    {"blkNum", fmt::int16, 1, 8},
    {"id", fmt::int16, 1, 10},
    {"mode", fmt::int16, 1, 12},
    {"blkId", fmt::int16, 1, 14},
    {"pollingRate", fmt::int32, 1, 16},
    {"startTime", fmt::int32, 1, 20},
    {"property", fmt::char_, 64, 24},
    {"deviceName", fmt::char_, 64, 88},
    {"eqm", fmt::char_, 8, 152},
    {"sizeIn", fmt::int32, 1, 160},
    {"sizeOut", fmt::int32, 1, 164},
    {"handle", fmt::byte, 1, 168},
    {"access", fmt::byte, 1, 169},
    {"formatIn", fmt::byte, 1, 170},
    {"formatOut", fmt::byte, 1, 171},
    {"tagIn", fmt::char_, 16, 172},
    {"tagOut", fmt::char_, 16, 188},
};

// Ends at 104, about half of SubInfoPkt_fields: there is no extSize, the block numbers are bytes,
// and the names are shorter, with 32 characters for the property, 16 for the device and 8 for each
// tag. A block number above 255 does not fit in this form.
constexpr FieldRow SubInfoPkt5_fields[] = {
    {"msgSize", fmt::int16, 1, 0},
    {"mtu", fmt::int16, 1, 2},
    {"numBlks", fmt::byte, 1, 4},
    {"blkNum", fmt::byte, 1, 5},
    {"id", fmt::int16, 1, 6},
    {"mode", fmt::int16, 1, 8},
    {"blkId", fmt::int16, 1, 10},
    {"pollingRate", fmt::int32, 1, 12},
    {"startTime", fmt::int32, 1, 16},
    {"property", fmt::char_, 32, 20},
    {"deviceName", fmt::char_, 16, 52},
    {"eqm", fmt::char_, 8, 68},
    {"sizeIn", fmt::int32, 1, 76},
    {"sizeOut", fmt::int32, 1, 80},
    {"handle", fmt::byte, 1, 84},
    {"access", fmt::byte, 1, 85},
    {"formatIn", fmt::byte, 1, 86},
    {"formatOut", fmt::byte, 1, 87},
    {"tagIn", fmt::char_, 8, 88},
    {"tagOut", fmt::char_, 8, 96},
};

// Ends at 24. The bytes formatOut and counter share the 16-bit place at 14, which keeps
// timestampSec on a multiple of four at 16.
constexpr FieldRow PrdrHdr5_fields[] = {
    {"msgSize", fmt::int16, 1, 0},
    {"subId", fmt::int16, 1, 2},
    {"compCode", fmt::int16, 1, 4},
    {"numBlks", fmt::int16, 1, 6},
    {"blkNum", fmt::int16, 1, 8},
    {"mtu", fmt::int16, 1, 10},
    {"timestampMsec", fmt::int16, 1, 12},
    {"formatOut", fmt::byte, 1, 14},
    {"counter", fmt::byte, 1, 15},
    {"timestampSec", fmt::int32, 1, 16},
    {"startTimeTag", fmt::int32, 1, 20},
};

// Ends at 44. It agrees with PrdrHdr5_fields up to mtu at 10 and differs from 12 on: formatOut is
// 16 bits wide, so a whole format such as 515 fits, where the older place holds only its byte.
constexpr FieldRow PrdrHdr_fields[] = {
    {"msgSize", fmt::int16, 1, 0},
    {"subId", fmt::int16, 1, 2},
    {"compCode", fmt::int16, 1, 4},
    {"numBlks", fmt::int16, 1, 6},
    {"blkNum", fmt::int16, 1, 8},
    {"mtu", fmt::int16, 1, 10},
    {"formatOut", fmt::int16, 1, 12},
    {"counter", fmt::int16, 1, 14},
    {"vaskProtocol", fmt::int16, 1, 16},
    {"xferReason", fmt::int16, 1, 18},
    {"startTimeTag", fmt::int32, 1, 20},
    {"statusSize", fmt::int16, 1, 24},
    {"statusCode", fmt::int16, 1, 26},
    {"tv_sec", fmt::int32, 1, 28},
    {"tv_usec", fmt::int32, 1, 32},
    {"userStamp", fmt::int32, 1, 36},
    {"sysStamp", fmt::int32, 1, 40},
};

// Ends at 56, 12 bytes more than PrdrHdr_fields: msgSize and mtu gain two bytes each by becoming
// 32-bit, and dataSize and sizeElements add four each at the end. The widening of msgSize already
// shifts subId from 2 to 4.
constexpr FieldRow SubRspHdr_fields[] = {
    {"msgSize", fmt::int32, 1, 0},
    {"subId", fmt::int16, 1, 4},
    {"compCode", fmt::int16, 1, 6},
    {"numBlks", fmt::int16, 1, 8},
    {"blkNum", fmt::int16, 1, 10},
    {"mtu", fmt::int32, 1, 12},
    {"dataFormat", fmt::int16, 1, 16},
    {"counter", fmt::int16, 1, 18},
    {"vaskProtocol", fmt::int16, 1, 20},
    {"xferReason", fmt::int16, 1, 22},
    {"starttime", fmt::int32, 1, 24},
    {"statusSize", fmt::int16, 1, 28},
    {"statusCode", fmt::int16, 1, 30},
    {"tv_sec", fmt::int32, 1, 32},
    {"tv_usec", fmt::int32, 1, 36},
    {"userStamp", fmt::int32, 1, 40},
    {"sysStamp", fmt::int32, 1, 44},
    {"dataSize", fmt::int32, 1, 48},
    {"sizeElements", fmt::int32, 1, 52},
};

// The odd widths 5 and 7 are part of the layout: 16 + 5 puts exportName at 21, 21 + 16 puts
// eqmName at 37, and 37 + 7 brings context to 44. Only characters stand at odd offsets; the one
// number, almSystem, is at 60.
constexpr FieldRow RPCDataStruct_fields[] = {
    {"fecName", fmt::char_, 16, 0},
    {"subSystem", fmt::char_, 5, 16},
    {"exportName", fmt::char_, 16, 21},
    {"eqmName", fmt::char_, 7, 37},
    {"context", fmt::char_, 16, 44},
    {"almSystem", fmt::int16, 1, 60},
};

// Addresses are rows of single bytes, which have no alignment and no byte order of their own. That
// lets ip_haddr stand at 54, where an int32 would not be aligned. The record ends at 60.
constexpr FieldRow RPCFecStruct_fields[] = {
    {"fecName", fmt::char_, 16, 0},
    {"reserved", fmt::byte, 5, 16},
    {"ipxNet", fmt::byte, 4, 21},
    {"ipxNode", fmt::byte, 6, 25},
    {"ipxImmAddr", fmt::byte, 6, 31},
    {"ipAddr", fmt::char_, 16, 37},
    {"portOffset", fmt::byte, 1, 53},
    {"ip_haddr", fmt::byte, 4, 54},
    {"transportType", fmt::byte, 2, 58},
};

// Native and packed layouts differ here. The data bytes end at 66 + 64 = 130, but timeEntered is a
// 32-bit value and stands at 132, so the native record takes 148 bytes and the packed fields 146.
// Copying one form over the other would shift the last four values by two bytes.
constexpr FieldRow ServerStateStruct_fields[] = {
    {"desc", fmt::char_, 64, 0},
    {"dataFmt", fmt::byte, 1, 64},
    {"dataSiz", fmt::byte, 1, 65},
    {"data", fmt::byte, 64, 66},
    {"timeEntered", fmt::int32, 1, 132},
    {"codeNow", fmt::int32, 1, 136},
    {"codePrv", fmt::int32, 1, 140},
    {"codeNxt", fmt::int32, 1, 144},
};

// Ends at 24, with a keyword of 16 characters; the two tables after it have 64, so size moves from
// 16 to 64.
constexpr FieldRow GlbDataHdr3_fields[] = {
    {"keyword", fmt::char_, 16, 0},
    {"size", fmt::int16, 1, 16},
    {"format", fmt::int16, 1, 18},
    {"utc", fmt::int32, 1, 20},
};

// Has the same offsets and formats as GlbDataHdr_fields, row for row, and both end at 88. They
// differ in meaning at two places: the 16 bits at 70 are timeStampUSEC here and interval there,
// and the 32 bits at 84 are timeStampMSec here and timeStampUSec there.
constexpr FieldRow GlbDataHdr4_fields[] = {
    {"keyword", fmt::char_, 64, 0},
    {"size", fmt::int16, 1, 64},
    {"format", fmt::int16, 1, 66},
    {"status", fmt::int16, 1, 68},
    {"timeStampUSEC", fmt::int16, 1, 70},
    {"dataStamp", fmt::int32, 1, 72},
    {"sysStamp", fmt::int32, 1, 76},
    {"timeStamp", fmt::int32, 1, 80},
    {"timeStampMSec", fmt::int32, 1, 84},
};

// The layout does not tell this header from GlbDataHdr4_fields, so a reader must know which one it
// holds before using the values at 70 and 84.
constexpr FieldRow GlbDataHdr_fields[] = {
    {"keyword", fmt::char_, 64, 0},
    {"size", fmt::int16, 1, 64},
    {"format", fmt::int16, 1, 66},
    {"status", fmt::int16, 1, 68},
    {"interval", fmt::int16, 1, 70},
    {"dataStamp", fmt::int32, 1, 72},
    {"sysStamp", fmt::int32, 1, 76},
    {"timeStamp", fmt::int32, 1, 80},
    {"timeStampUSec", fmt::int32, 1, 84},
};

// Ends at 96, the 80 comment characters followed by four 32-bit values.
constexpr FieldRow SpectrumHeader_fields[] = {
    {"comment", fmt::char_, 80, 0},
    {"tm", fmt::int32, 1, 80},
    {"start", fmt::float_, 1, 84},
    {"inc", fmt::float_, 1, 88},
    {"status", fmt::int32, 1, 92},
};

// Not an extension of SpectrumHeader_fields: id is put in at 80, so tm, start, inc and status each
// lie four bytes later. The arrays at the end count elements: 116 + 24 * 4 = 212 for timing_param,
// and 212 + 8 * 4 = 244 for the end.
constexpr FieldRow GSpectrumHeader_fields[] = {
    {"comment", fmt::char_, 80, 0},
    {"id", fmt::int32, 1, 80},
    {"tm", fmt::int32, 1, 84},
    {"start", fmt::float_, 1, 88},
    {"inc", fmt::float_, 1, 92},
    {"status", fmt::int32, 1, 96},
    {"groups", fmt::int32, 1, 100},
    {"group_size", fmt::int32, 1, 104},
    {"group_inc", fmt::float_, 1, 108},
    {"stat_mask", fmt::int32, 1, 112},
    {"statistics", fmt::float_, 24, 116},
    {"timing_param", fmt::int32, 8, 212},
};

// Ends at 188. Apart from the 64 characters of cameraPort, from 24 to 88, each field is one 32-bit
// value, so offsets rise by four. The spare fields hold their places: dropping one would move
// imageFlags or appFrameSize.
constexpr FieldRow ImageHeader_fields[] = {
    {"baseTag", fmt::int32, 1, 0},
    {"cameraPortId", fmt::int32, 1, 4},
    {"version", fmt::int32, 1, 8},
    {"totalLength", fmt::int32, 1, 12},
    {"timestampSec", fmt::int32, 1, 16},
    {"timestampUSec", fmt::int32, 1, 20},
    {"cameraPort", fmt::char_, 64, 24},
    {"sourceWidth", fmt::int32, 1, 88},
    {"sourceHeight", fmt::int32, 1, 92},
    {"aoiWidth", fmt::int32, 1, 96},
    {"aoiHeight", fmt::int32, 1, 100},
    {"xStart", fmt::int32, 1, 104},
    {"yStart", fmt::int32, 1, 108},
    {"bytesPerPixel", fmt::int32, 1, 112},
    {"effBitsPerPixel", fmt::int32, 1, 116},
    {"horzBinning", fmt::int32, 1, 120},
    {"vertBinning", fmt::int32, 1, 124},
    {"sourceFormat", fmt::int32, 1, 128},
    {"imageFormat", fmt::int32, 1, 132},
    {"frameNumber", fmt::int32, 1, 136},
    {"evnNum", fmt::int32, 1, 140},
    {"xScale", fmt::float_, 1, 144},
    {"yScale", fmt::float_, 1, 148},
    {"imageRotation", fmt::float_, 1, 152},
    {"fspare1", fmt::float_, 1, 156},
    {"fspare2", fmt::float_, 1, 160},
    {"fspare3", fmt::float_, 1, 164},
    {"imageFlags", fmt::int32, 1, 168},
    {"ispare1", fmt::int32, 1, 172},
    {"ispare2", fmt::int32, 1, 176},
    {"ispare3", fmt::int32, 1, 180},
    {"appFrameSize", fmt::int32, 1, 184},
};

// Only the fixed part, which ends at 88. The dimension records follow from there and are added by
// addMdaDimensions, so a field added here must also move mda_first_dimension.
constexpr FieldRow MDAHeader_fields[] = {
    {"cmt", fmt::char_, 80, 0},
    {"ndim", fmt::int32, 1, 80},
    {"fmt", fmt::int32, 1, 84},
};

// Each row is one int32, so an offset is four times the row's index and 32 rows give the sealed
// size of 128. The reserved last row is counted in that size.
constexpr FieldRow SrvSetQy_fields[] = {
    {"srvWorkArea", fmt::int32, 1, 0},
    {"cycDeadBand", fmt::int32, 1, 4},
    {"minPollInterval", fmt::int32, 1, 8},
    {"conTblCapacity", fmt::int32, 1, 12},
    {"conRenewalLen", fmt::int32, 1, 16},
    {"clnTblCapacity", fmt::int32, 1, 20},
    {"ackOnChange", fmt::int32, 1, 24},
    {"srvBurstLimit", fmt::int32, 1, 28},
    {"srvBurstCycDly", fmt::int32, 1, 32},
    {"srvPacketMTU", fmt::int32, 1, 36},
    {"tcpMaxMsgSize", fmt::int32, 1, 40},
    {"tcpTblCapacity", fmt::int32, 1, 44},
    {"srvSendBuffers", fmt::int32, 1, 48},
    {"srvRecvBuffers", fmt::int32, 1, 52},
    {"srvLazySched", fmt::int32, 1, 56},
    {"srvBkgTskRentr", fmt::int32, 1, 60},
    {"srvCycInSepThrd", fmt::int32, 1, 64},
    {"tcpTraInSepThrd", fmt::int32, 1, 68},
    {"clnWorkArea", fmt::int32, 1, 72},
    {"lnkTblCapacity", fmt::int32, 1, 76},
    {"clnBurstLimit", fmt::int32, 1, 80},
    {"clnSendBuffers", fmt::int32, 1, 84},
    {"clnRecvBuffers", fmt::int32, 1, 88},
    {"clnRecvQueue", fmt::int32, 1, 92},
    {"useLoopbackAddr", fmt::int32, 1, 96},
    {"useWdogLinks", fmt::int32, 1, 100},
    {"allowCommonLnks", fmt::int32, 1, 104},
    {"retryOnTimeout", fmt::int32, 1, 108},
    {"srvSchedIntvl", fmt::int32, 1, 112},
    {"srvRetrdRemovl", fmt::int32, 1, 116},
    {"srvAllowRemote", fmt::int32, 1, 120},
    {"reserved4", fmt::int32, 1, 124},
};

// Ends at 64. IPh_addr is four characters rather than an int32, so it is described as bytes in
// their given order, not as a number.
constexpr FieldRow FDSr4_fields[] = {
    {"Name", fmt::char_, 16, 0},
    {"IPXNetwork", fmt::byte, 4, 16},
    {"IPXNode", fmt::byte, 6, 20},
    {"IPXImmAddr", fmt::byte, 6, 26},
    {"IP", fmt::char_, 16, 32},
    {"IPh_addr", fmt::char_, 4, 48},
    {"portOffset", fmt::int32, 1, 52},
    {"TransProt", fmt::int32, 1, 56},
    {"vaskProtocol", fmt::int32, 1, 60},
};

// Ends at 96. In place of the IPX fields of FDSr4_fields it has 16 and 8 address bytes and a text
// of 40 characters, which puts portOffset at 80 instead of 52.
constexpr FieldRow FASr5_fields[] = {
    {"Name", fmt::char_, 16, 0},
    {"netAdr", fmt::byte, 16, 16},
    {"lclAdr", fmt::byte, 8, 32},
    {"strAdr", fmt::char_, 40, 40},
    {"portOffset", fmt::int32, 1, 80},
    {"TransProt", fmt::int32, 1, 84},
    {"vaskProtocol", fmt::int32, 1, 88},
    {"addrFlags", fmt::int32, 1, 92},
};

// Ends at 68. The format is a single byte at 66, so it holds the format less 512, for example 3
// for fmt::int32, which is 515.
constexpr FieldRow PQS_fields[] = {
    {"property", fmt::char_, 32, 0},
    {"description", fmt::char_, 32, 32},
    {"size", fmt::int16, 1, 64},
    {"format", fmt::byte, 1, 66},
    {"access", fmt::byte, 1, 67},
};

// Ends at 188. The last row is four bytes under one name; XPQS_fields names the same four bytes
// one by one, as formatOut, formatIn, access and graphType.
constexpr FieldRow PQSX_fields[] = {
    {"property", fmt::char_, 32, 0},
    {"description", fmt::char_, 64, 32},
    {"redirection", fmt::char_, 32, 96},
    {"tagOut", fmt::char_, 8, 128},
    {"tagIn", fmt::char_, 8, 136},
    {"units", fmt::char_, 16, 144},
    {"min", fmt::float_, 1, 160},
    {"max", fmt::float_, 1, 164},
    {"sizeOut", fmt::int32, 1, 168},
    {"sizeIn", fmt::int32, 1, 172},
    {"overloads", fmt::int32, 1, 176},
    {"historyShort", fmt::int16, 1, 180},
    {"historyLong", fmt::int16, 1, 182},
    {"formats", fmt::byte, 4, 184},
};

// Agrees with PQSX_fields up to 184 and goes on after the four format bytes with the range and
// array fields. The three reserved 16-bit values from 218 fill the record to 224, a multiple of
// four.
constexpr FieldRow XPQS_fields[] = {
    {"property", fmt::char_, 32, 0},
    {"description", fmt::char_, 64, 32},
    {"redirection", fmt::char_, 32, 96},
    {"tagOut", fmt::char_, 8, 128},
    {"tagIn", fmt::char_, 8, 136},
    {"units", fmt::char_, 16, 144},
    {"min", fmt::float_, 1, 160},
    {"max", fmt::float_, 1, 164},
    {"sizeOut", fmt::int32, 1, 168},
    {"sizeIn", fmt::int32, 1, 172},
    {"overloads", fmt::int32, 1, 176},
    {"historyShort", fmt::int16, 1, 180},
    {"historyLong", fmt::int16, 1, 182},
    {"formatOut", fmt::byte, 1, 184},
    {"formatIn", fmt::byte, 1, 185},
    {"access", fmt::byte, 1, 186},
    {"graphType", fmt::byte, 1, 187},
    {"rangeUnits", fmt::char_, 16, 188},
    {"rangeMin", fmt::float_, 1, 204},
    {"rangeMax", fmt::float_, 1, 208},
    {"numRows", fmt::int16, 1, 212},
    {"rowSize", fmt::int16, 1, 214},
    {"arrayType", fmt::int16, 1, 216},
    {"reserved", fmt::int16, 3, 218},
};

// Has the fields of XPQS_fields in the same order with longer texts: property grows to 64,
// redirection to 192 and the tags to 16 each. That adds 32 + 160 + 16 = 208 bytes before units,
// which moves from 144 to 352, and the end from 224 to 432.
constexpr FieldRow PRPQSr4_fields[] = {
    {"property", fmt::char_, 64, 0},
    {"description", fmt::char_, 64, 64},
    {"redirection", fmt::char_, 192, 128},
    {"tagOut", fmt::char_, 16, 320},
    {"tagIn", fmt::char_, 16, 336},
    {"units", fmt::char_, 16, 352},
    {"min", fmt::float_, 1, 368},
    {"max", fmt::float_, 1, 372},
    {"sizeOut", fmt::int32, 1, 376},
    {"sizeIn", fmt::int32, 1, 380},
    {"overloads", fmt::int32, 1, 384},
    {"historyShort", fmt::int16, 1, 388},
    {"historyLong", fmt::int16, 1, 390},
    {"formatOut", fmt::byte, 1, 392},
    {"formatIn", fmt::byte, 1, 393},
    {"access", fmt::byte, 1, 394},
    {"graphType", fmt::byte, 1, 395},
    {"rangeUnits", fmt::char_, 16, 396},
    {"rangeMin", fmt::float_, 1, 412},
    {"rangeMax", fmt::float_, 1, 416},
    {"numRows", fmt::int16, 1, 420},
    {"rowSize", fmt::int16, 1, 422},
    {"arrayType", fmt::int16, 1, 424},
    {"reserved", fmt::int16, 3, 426},
};

// Ends at 272. The texts take 32 + 32 + 3 * 64 = 256 bytes, and four 32-bit values follow.
constexpr FieldRow DEVQSr5_fields[] = {
    {"context", fmt::char_, 32, 0},
    {"server", fmt::char_, 32, 32},
    {"name", fmt::char_, 64, 64},
    {"description", fmt::char_, 64, 128},
    {"location", fmt::char_, 64, 192},
    {"z-position", fmt::float_, 1, 256},
    {"mask", fmt::int32, 1, 260},
    {"region", fmt::int32, 1, 264},
    {"number", fmt::int32, 1, 268},
};

// Ends at 68. The six 16-bit counts from 32 to 44 come in an even number, which keeps numTimeouts
// on a multiple of four without padding.
constexpr FieldRow AQS_fields[] = {
    {"fecName", fmt::char_, 16, 0},
    {"numCalls", fmt::int32, 1, 16},
    {"localtime", fmt::int32, 1, 20},
    {"starttime", fmt::int32, 1, 24},
    {"sysPollRate", fmt::int32, 1, 28},
    {"numBkgTasks", fmt::int16, 1, 32},
    {"numContracts", fmt::int16, 1, 34},
    {"numClients", fmt::int16, 1, 36},
    {"numTgtCont", fmt::int16, 1, 38},
    {"numTgtCln", fmt::int16, 1, 40},
    {"numConnections", fmt::int16, 1, 42},
    {"numTimeouts", fmt::int32, 1, 44},
    {"numArrivals", fmt::int32, 1, 48},
    {"numUDPPkts", fmt::int32, 1, 52},
    {"numTCPPkts", fmt::int32, 1, 56},
    {"numIPXPkts", fmt::int32, 1, 60},
    {"numSPSPkts", fmt::int32, 1, 64},
};

// Ends at 92. The four single bytes from 64 to 68 together take the place of one 32-bit value; the
// tags of 8 characters then bring pollRate to 84.
constexpr FieldRow CONQS_fields[] = {
    {"property", fmt::char_, 32, 0},
    {"device", fmt::char_, 16, 32},
    {"eqm", fmt::char_, 8, 48},
    {"sizeIn", fmt::int32, 1, 56},
    {"sizeOut", fmt::int32, 1, 60},
    {"hEqm", fmt::byte, 1, 64},
    {"access", fmt::byte, 1, 65},
    {"formatIn", fmt::byte, 1, 66},
    {"formatOut", fmt::byte, 1, 67},
    {"tagIn", fmt::char_, 8, 68},
    {"tagOut", fmt::char_, 8, 76},
    {"pollRate", fmt::int32, 1, 84},
    {"nClients", fmt::int32, 1, 88},
};

// The same fields in the same order as CONQS_fields, with 64 characters for property and device
// and 16 for each tag. The end moves from 92 to 188: 32 + 48 + 8 + 8 = 96 bytes more.
constexpr FieldRow CTQSr4_fields[] = {
    {"property", fmt::char_, 64, 0},
    {"device", fmt::char_, 64, 64},
    {"eqm", fmt::char_, 8, 128},
    {"sizeIn", fmt::int32, 1, 136},
    {"sizeOut", fmt::int32, 1, 140},
    {"hEqm", fmt::byte, 1, 144},
    {"access", fmt::byte, 1, 145},
    {"formatIn", fmt::byte, 1, 146},
    {"formatOut", fmt::byte, 1, 147},
    {"tagIn", fmt::char_, 16, 148},
    {"tagOut", fmt::char_, 16, 164},
    {"pollRate", fmt::int32, 1, 180},
    {"nClients", fmt::int32, 1, 184},
};

// The native record has a gap that no row names: ipxNode ends at 34 and ipFamily stands at 36.
// Packed, the fields take 54 bytes, native 56. The four ip rows from 36 to 52 have the shape of an
// IPv4 sockaddr_in: family, port, four address bytes and eight of filling.
constexpr FieldRow CLNQS_fields[] = {
    {"username", fmt::char_, 16, 0},
    {"ipxAddr", fmt::byte, 12, 16},
    {"ipxNode", fmt::byte, 6, 28},
    {"ipFamily", fmt::int16, 1, 36},
    {"ipPort", fmt::int16, 1, 38},
    {"ipAddr", fmt::byte, 4, 40},
    {"ipZero", fmt::byte, 8, 44},
    {"numContracts", fmt::int16, 1, 52},
    {"inetProtocol", fmt::int16, 1, 54},
};

// Ends at 76. The address is a text of 40 characters instead of the binary fields of CLNQS_fields,
// and the port is unsigned, so that ports above 32767 keep their value.
constexpr FieldRow ClnInfoQS_fields[] = {
    {"username", fmt::char_, 16, 0},
    {"address", fmt::char_, 40, 16},
    {"appType", fmt::char_, 8, 56},
    {"pid", fmt::int32, 1, 64},
    {"port", fmt::uint16, 1, 68},
    {"numContracts", fmt::int16, 1, 70},
    {"vaskProtocol", fmt::int16, 1, 72},
    {"inetProtocol", fmt::int16, 1, 74},
};

// Ends at 72. There is room for only six bytes of alarm data, from 60 to 66; almDataFormat and
// almDataLen after them are bytes that belong to that data.
constexpr FieldRow AMS_fields[] = {
    {"server", fmt::char_, 16, 0},
    {"device", fmt::char_, 16, 16},
    {"almTag", fmt::char_, 16, 32},
    {"almCode", fmt::int32, 1, 48},
    {"almTime", fmt::int32, 1, 52},
    {"almMask", fmt::int32, 1, 56},
    {"almData", fmt::byte, 6, 60},
    {"almDataFormat", fmt::byte, 1, 66},
    {"almDataLen", fmt::byte, 1, 67},
    {"almSeverity", fmt::byte, 1, 68},
    {"almDescriptor", fmt::byte, 1, 69},
    {"almSystem", fmt::int16, 1, 70},
};

// Ends at 224. Besides longer texts it has a start time, microseconds for both times, and 64 data
// bytes from 152 to 216. The two bytes at 222 and 223 fill the record to a multiple of four.
constexpr FieldRow AMSr4_fields[] = {
    {"server", fmt::char_, 32, 0},
    {"device", fmt::char_, 64, 32},
    {"almTag", fmt::char_, 32, 96},
    {"almCode", fmt::int32, 1, 128},
    {"almTime", fmt::int32, 1, 132},
    {"almTimeUSec", fmt::int32, 1, 136},
    {"almStart", fmt::int32, 1, 140},
    {"almStartUSec", fmt::int32, 1, 144},
    {"almMask", fmt::int32, 1, 148},
    {"almData", fmt::byte, 64, 152},
    {"almDataFormat", fmt::byte, 1, 216},
    {"almDataLen", fmt::byte, 1, 217},
    {"almSeverity", fmt::byte, 1, 218},
    {"almDescriptor", fmt::byte, 1, 219},
    {"almSystem", fmt::int16, 1, 220},
    {"almOscWindow", fmt::byte, 1, 222},
    {"almOscPinned", fmt::byte, 1, 223},
};

// devText has 38 characters, not 40, which leaves two bytes for almSystem at 114 and lets dataText
// begin at 116. Making it 40 would shift every later field; the record ends at 200.
constexpr FieldRow ADS_fields[] = {
    {"almTag", fmt::char_, 16, 0},
    {"almCode", fmt::int32, 1, 16},
    {"almMask", fmt::int32, 1, 20},
    {"almSeverity", fmt::int16, 1, 24},
    {"almDataFormat", fmt::byte, 1, 26},
    {"almDataLen", fmt::byte, 1, 27},
    {"timeRes", fmt::int32, 1, 28},
    {"timeChan", fmt::int16, 1, 32},
    {"timeModule", fmt::int16, 1, 34},
    {"almText", fmt::char_, 40, 36},
    {"devText", fmt::char_, 38, 76},
    {"almSystem", fmt::int16, 1, 114},
    {"dataText", fmt::char_, 40, 116},
    {"url", fmt::char_, 40, 156},
    {"numDefs", fmt::int32, 1, 196},
};

// One number and a text of 256 characters, ending at 260.
constexpr FieldRow Filt_fields[] = {
    {"FilterIdx", fmt::int32, 1, 0},
    {"FilterLink", fmt::char_, 256, 4},
};

// Ends at 368. The numbers stand together from 32 to 48, ahead of the four texts, while ADS_fields
// has them between texts; the two orders differ, so rows cannot be carried over by position.
constexpr FieldRow ADSr4_fields[] = {
    {"almTag", fmt::char_, 32, 0},
    {"almCode", fmt::int32, 1, 32},
    {"almMask", fmt::int32, 1, 36},
    {"almSystem", fmt::int16, 1, 40},
    {"almSeverity", fmt::int16, 1, 42},
    {"almDataFormat", fmt::byte, 1, 44},
    {"almDataLen", fmt::byte, 1, 45},
    {"almOscWindow", fmt::byte, 1, 46},
    {"almOscPinned", fmt::byte, 1, 47},
    {"almText", fmt::char_, 64, 48},
    {"devText", fmt::char_, 64, 112},
    {"dataText", fmt::char_, 64, 176},
    {"url", fmt::char_, 128, 240},
};

// Ends at 208, after two texts and an eqm of 8 characters followed by 32-bit values. The
// thresholds are floats, but valueCheck, valueMask and valueNormal are integers.
constexpr FieldRow AWSr4_fields[] = {
    {"eqm", fmt::char_, 8, 0},
    {"dev", fmt::char_, 64, 8},
    {"prp", fmt::char_, 64, 72},
    {"len", fmt::int32, 1, 136},
    {"fmt", fmt::int32, 1, 140},
    {"arrayType", fmt::int32, 1, 144},
    {"almSystem", fmt::int32, 1, 148},
    {"genSeverity", fmt::int32, 1, 152},
    {"hiSeverity", fmt::int32, 1, 156},
    {"hiwarnSeverity", fmt::int32, 1, 160},
    {"loSeverity", fmt::int32, 1, 164},
    {"lowarnSeverity", fmt::int32, 1, 168},
    {"valueCheck", fmt::int32, 1, 172},
    {"valueMask", fmt::int32, 1, 176},
    {"valueNormal", fmt::int32, 1, 180},
    {"cnts", fmt::int32, 1, 184},
    {"cntsThreshold", fmt::int32, 1, 188},
    {"hiThreshold", fmt::float_, 1, 192},
    {"loThreshold", fmt::float_, 1, 196},
    {"hiwarnThreshold", fmt::float_, 1, 200},
    {"lowarnThreshold", fmt::float_, 1, 204},
};

// The rows up to lowarnThreshold are those of AWSr4_fields with the same offsets, so a change to
// one of them belongs in both tables. After 208 come five codes, five tags of 32 characters from
// 228 to 388, and a filter of 256 characters, which ends the record at 644.
constexpr FieldRow AWSr5_fields[] = {
    {"eqm", fmt::char_, 8, 0},
    {"dev", fmt::char_, 64, 8},
    {"prp", fmt::char_, 64, 72},
    {"len", fmt::int32, 1, 136},
    {"fmt", fmt::int32, 1, 140},
    {"arrayType", fmt::int32, 1, 144},
    {"almSystem", fmt::int32, 1, 148},
    {"genSeverity", fmt::int32, 1, 152},
    {"hiSeverity", fmt::int32, 1, 156},
    {"hiwarnSeverity", fmt::int32, 1, 160},
    {"loSeverity", fmt::int32, 1, 164},
    {"lowarnSeverity", fmt::int32, 1, 168},
    {"valueCheck", fmt::int32, 1, 172},
    {"valueMask", fmt::int32, 1, 176},
    {"valueNormal", fmt::int32, 1, 180},
    {"cnts", fmt::int32, 1, 184},
    {"cntsThreshold", fmt::int32, 1, 188},
    {"hiThreshold", fmt::float_, 1, 192},
    {"loThreshold", fmt::float_, 1, 196},
    {"hiwarnThreshold", fmt::float_, 1, 200},
    {"lowarnThreshold", fmt::float_, 1, 204},
    {"code", fmt::int32, 1, 208},
    {"codeHigh", fmt::int32, 1, 212},
    {"codeHighWarn", fmt::int32, 1, 216},
    {"codeLow", fmt::int32, 1, 220},
    {"codeLowWarn", fmt::int32, 1, 224},
    {"tagNormal", fmt::char_, 32, 228},
    {"tagHigh", fmt::char_, 32, 260},
    {"tagHighWarn", fmt::char_, 32, 292},
    {"tagLow", fmt::char_, 32, 324},
    {"tagLowWarn", fmt::char_, 32, 356},
    {"filter", fmt::char_, 256, 388},
};

// Ends at 164. Of the two tolerances at the end, both are floats, while the rates, depths and
// heartbeat before them are integers.
constexpr FieldRow HRSr4_fields[] = {
    {"property", fmt::char_, 64, 0},
    {"device", fmt::char_, 64, 64},
    {"dataSize", fmt::int32, 1, 128},
    {"dataFormat", fmt::int32, 1, 132},
    {"pollingRate", fmt::int32, 1, 136},
    {"archiveRate", fmt::int32, 1, 140},
    {"depthShort", fmt::int32, 1, 144},
    {"depthLong", fmt::int32, 1, 148},
    {"heartbeat", fmt::int32, 1, 152},
    {"tolerancePct", fmt::float_, 1, 156},
    {"toleranceAbs", fmt::float_, 1, 160},
};

// The doubles come first, so they lie on multiples of eight without padding: 4 * 8 = 32, then four
// int32 values to 48.
constexpr FieldRow DSUMMARY_fields[] = {
    {"average", fmt::double_, 1, 0},
    {"deviation", fmt::double_, 1, 8},
    {"maximum", fmt::double_, 1, 16},
    {"minimum", fmt::double_, 1, 24},
    {"timeAve", fmt::int32, 1, 32},
    {"timeMax", fmt::int32, 1, 36},
    {"timeMin", fmt::int32, 1, 40},
    {"counts", fmt::int32, 1, 44},
};

// The two int32 values at 352 and 356 come as a pair, so timeSent falls on 360, a multiple of
// eight, and the native record needs no padding. It ends at 376.
constexpr FieldRow CLOG_fields[] = {
    {"context", fmt::char_, 32, 0},
    {"tag", fmt::char_, 32, 32},
    {"logger", fmt::char_, 32, 64},
    {"text", fmt::char_, 256, 96},
    {"priority", fmt::int32, 1, 352},
    {"status", fmt::int32, 1, 356},
    {"timeSent", fmt::double_, 1, 360},
    {"timeLogged", fmt::double_, 1, 368},
};

// Formats are 16 bits wide here, at 204 and 206, unlike the single bytes in CTQSr4_fields. The
// reserved value at 274 pairs with linkStatus and brings the end to 276.
constexpr FieldRow CONTBLr4_fields[] = {
    {"expName", fmt::char_, 32, 0},
    {"prpName", fmt::char_, 64, 32},
    {"devName", fmt::char_, 64, 96},
    {"context", fmt::char_, 32, 160},
    {"eqm", fmt::char_, 8, 192},
    {"mode", fmt::int16, 1, 200},
    {"access", fmt::int16, 1, 202},
    {"formatIn", fmt::int16, 1, 204},
    {"formatOut", fmt::int16, 1, 206},
    {"sizeIn", fmt::int32, 1, 208},
    {"sizeOut", fmt::int32, 1, 212},
    {"strTagIn", fmt::char_, 16, 216},
    {"strTagOut", fmt::char_, 16, 232},
    {"pollRate", fmt::int32, 1, 248},
    {"heartbeat", fmt::int32, 1, 252},
    {"starttime", fmt::int32, 1, 256},
    {"dtimestamp", fmt::int32, 1, 260},
    {"dtimestampMSEC", fmt::int32, 1, 264},
    {"counter", fmt::int32, 1, 268},
    {"linkStatus", fmt::int16, 1, 272},
    {"reserved", fmt::int16, 1, 274},
};

// The texts add up to 16 + 16 + 64 + 64 = 160, a multiple of eight, so the double follows without
// padding and the record ends at 168.
constexpr FieldRow WRACCTBL_fields[] = {
    {"user", fmt::char_, 16, 0},
    {"addr", fmt::char_, 16, 16},
    {"prp", fmt::char_, 64, 32},
    {"dev", fmt::char_, 64, 96},
    {"timestamp", fmt::double_, 1, 160},
};

// Ends at 84, with the code at 80 after 64 and 16 characters.
constexpr FieldRow RgnRule_fields[] = {
    {"pattern", fmt::char_, 64, 0},
    {"region", fmt::char_, 16, 64},
    {"code", fmt::int32, 1, 80},
};

// Pairs a table with the address of the global handle it fills. The address is stored, not the
// handle's value, because the handle is still null when the array is set up.
struct HeaderLayout {
    FieldRows fields;
    StructFieldEntry** handle;
};

// A new header needs its row table, its global handle and an entry here; without the entry its
// handle stays null. The entry for MDAHeaderStruct is also recognised by its handle in
// registerAll, which then adds the dimensions.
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

// A record that is found by its tag. The seal size is the native size in bytes and the reserved
// count a number of records; both are used only when the record is sealed. A null handle means
// that no global is set for it.
struct TaggedLayout {
    const char* tag;
    FieldRows fields;
    int sealSize;
    int reservedCount;
    StructFieldEntry** handle;
    bool sealed;  // "ClnInfoQS" stays open
};

// Each seal size is the end of the last native field: PQS ends at 67 + 1 = 68, AWSr5 at 388 + 256
// = 644. It is written by hand, so a field added to a table also needs a new size here. ClnInfoQS
// has zeros because it is never sealed in this code.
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
// Where the rows of MDAHeader_fields end: fmt at 84 plus four bytes.
constexpr int mda_first_dimension = 88;
// Two 32-bit values, two texts of 16 characters and two floats: 8 + 32 + 8 = 48.
constexpr int mda_dimension_size = 48;

// Set by the first call of initControlStructs and not cleared here, so the handles are filled at
// most once; adding the rows again would extend the lists already behind them.
bool gControlStructInitialized = false;

// Adds the rows in table order, which the packed offsets depend on, to whatever the handle already
// holds. That is why the dimensions can be appended to MDAHeaderStruct by a later call. It stops
// at the first code other than success and returns it.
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

// Appends the rows for all dimensions, with the index in each name. For d = 5 the base is 88 + 48
// * 5 = 328, so len[5] is at 328, max[5] at 328 + 44 = 372, and the whole header ends at 376. The
// fixed rows must have been added first, or the packed order would begin with the dimensions.
int addMdaDimensions()
{
    for (int d = 0; d < mda_dimensions; ++d) {
        const int base = mda_first_dimension + mda_dimension_size * d;
        // The longest name, reserved[5], takes 11 characters and a terminator. With more
        // dimensions the index may grow to five digits before 16 bytes are too few.
        char names[6][16];
        std::snprintf(names[0], sizeof names[0], "len[%d]", d);
        std::snprintf(names[1], sizeof names[1], "reserved[%d]", d);
        std::snprintf(names[2], sizeof names[2], "label[%d]", d);
        std::snprintf(names[3], sizeof names[3], "units[%d]", d);
        std::snprintf(names[4], sizeof names[4], "min[%d]", d);
        std::snprintf(names[5], sizeof names[5], "max[%d]", d);
        // The rows are built anew for each dimension, since both names and offsets depend on d.
        // Offsets within a dimension are 0, 4, 8, 24, 40 and 44.
        const FieldRow dimension[] = {
            {names[0], fmt::int32, 1, base},      {names[1], fmt::int32, 1, base + 4},
            {names[2], fmt::char_, 16, base + 8}, {names[3], fmt::char_, 16, base + 24},
            {names[4], fmt::float_, 1, base + 40}, {names[5], fmt::float_, 1, base + 44},
        };
        const int code = addHeaderRows(&MDAHeaderStruct, rowsOf(dimension));
        if (code != vask::cc_success)
            return code;
    }
    return vask::cc_success;
}

// Registers one tagged record: all fields first, then the seal with its final size, then the
// lookup. The order matters because the seal states the size of the complete record and the lookup
// needs an entry under the tag.
int registerTagged(const TaggedLayout& layout)
{
    for (std::size_t i = 0; i < layout.fields.size; ++i) {
        const FieldRow& row = layout.fields.rows[i];
        const int code = AddFieldToStruct(layout.tag, row.nativeOffset, row.count, row.format, row.name);
        if (code != vask::cc_success)
            return code;
    }
    if (layout.sealed) {
        // The value -1 stands for gMaxAMSCapacity, read at this moment and not when the table is
        // set up. With a capacity of 500, AMS is sealed with 72 bytes and 500 records; a capacity
        // changed after registration has no effect on this count.
        const int count = layout.reservedCount == alarm_message_capacity ? gMaxAMSCapacity
                                                                          : layout.reservedCount;
        const int code = SealTaggedStruct(layout.tag, layout.sealSize, count);
        if (code != vask::cc_success)
            return code;
    }
    // Looked up even when there is no handle to set, so that a tag absent from the registry is
    // reported as a failure for any record.
    const StructRegistryEntry* entry = findstruct(layout.tag);
    if (entry == nullptr)
        return vask::cc_out_of_server_memory;
    // The global takes the entry's own field pointer, so it refers to the same description that is
    // found by the tag.
    if (layout.handle != nullptr)
        *layout.handle = entry->fields;
    return vask::cc_success;
}

// Registers headers before tagged records and stops at the first failure. What was added up to
// then stays in place; nothing is taken back.
int registerAll()
{
    for (const HeaderLayout& layout : header_layouts) {
        int code = addHeaderRows(layout.handle, layout.fields);
        // The dimensions must come directly after the fixed rows of the same handle, and only if
        // those all went in. Comparing the handle's address picks out this one header without a
        // flag in the table.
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

// To be called before the handles or tags are used, and after gMaxAMSCapacity has its final value,
// since the alarm records are sealed with it. Calls after the first change nothing.
int initControlStructs()
{
    // Set first: a failed registration is not tried again.
    if (gControlStructInitialized)
        return vask::cc_success;
    gControlStructInitialized = true;

    // The flag is off while the layouts of the library itself are added and is switched on
    // afterwards, on failure too. Its earlier value is not kept, so a setting made before this
    // call is lost.
    logStructureEntries = 0;
    const int code = registerAll();
    if (code == vask::cc_success) {
        // Done only after the last layout has gone in, so an incomplete registry is neither marked
        // nor logged as registered.
        markStructRegistry();
        feclog("Control Structures Swap information registered");
    }
    logStructureEntries = vask::true_flag;
    return code;
}
