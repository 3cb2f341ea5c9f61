/*
 * Defines five CSV tables and binds them to the standard init, iterate and exit functions. Four of
 * them fill arrays of records through field offsets; the address table writes straight into a
 * global buffer. The record size separates the two kinds: at 0 the standard functions leave the
 * targets alone, so these have to be real addresses from the start.
 */
#include <cstddef>

#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/iplib.h"
#include "vask/load_order.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;

// The count is passed by hand and must equal the array length: a smaller one hides columns, a
// larger one reads past the array.
CsvDb standardDb(CsvColumn* columns, int count, int recordSize)
{
    return {columns, count, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, recordSize, 0};
}

// A column target is an integer, as it can hold either an offset or an address.
std::intptr_t at(const void* global)
{
    return reinterpret_cast<std::intptr_t>(global);
}

// The count of 40 leaves the last byte of the 41-byte buffer untouched, so even a full-length
// address stays terminated.
VASK_LOAD_FIRST CsvColumn srvIPColumns[] = {
    {"ADDRESS", "", -1, fmt::char_, 40, at(csvSrvIPAddress), nullptr, 0},
};
VASK_LOAD_FIRST CsvColumn ipMaskColumns[] = {
    {"ADDRESS", "", -1, fmt::char_, 40, offsetof(McastMaskEntry, addressText), nullptr, 0},
    {"PATTERN", "", -1, fmt::char_, 40, offsetof(McastMaskEntry, patternText), nullptr, 0},
};
VASK_LOAD_FIRST CsvColumn ipNetsColumns[] = {
    {"SUBNET", "", -1, fmt::char_, 64, offsetof(IpNetsFileEntry, subnet), nullptr, 0},
};
VASK_LOAD_FIRST CsvColumn structCacheColumns[] = {
    {"FORMAT", "", -1, fmt::char_, 64, offsetof(StructCacheFileEntry, format), nullptr, 0},
    {"SIZE", "", -1, fmt::int32, 1, offsetof(StructCacheFileEntry, size), nullptr, 0},
    {"FIELD", "", -1, fmt::char_, 16, offsetof(StructCacheFileEntry, field), nullptr, 0},
};

// The null default is treated as empty text on reading, which gives empty strings, 0 for numbers
// and false for the boolean. Counts are written by hand here and must not exceed the size of the
// field.
#define HSTMF_COLUMN(column, format, count, field) \
    {column, nullptr, -1, format, count, offsetof(HistoryManifestRow, field), nullptr, 0}
// BIG_ENDIAN is converted as a four-byte value, because isInternalCsvDb singles out this table;
// its field needs that width.
VASK_LOAD_FIRST CsvColumn hstMfColumns[] = {
    HSTMF_COLUMN("FEC_NAME", fmt::char_, 16, fecName),
    HSTMF_COLUMN("LOCAL_NAME", fmt::char_, 8, localName),
    HSTMF_COLUMN("PROPERTY", fmt::char_, 64, property),
    HSTMF_COLUMN("DEVICE", fmt::char_, 64, device),
    HSTMF_COLUMN("PORT", fmt::int32, 1, port),
    HSTMF_COLUMN("INDEX", fmt::int32, 1, index),
    HSTMF_COLUMN("STD_FILES", fmt::int32, 1, stdFiles),
    HSTMF_COLUMN("DATA_LENGTH", fmt::int32, 1, dataLength),
    HSTMF_COLUMN("FORMAT", fmt::char_, 16, format),
    HSTMF_COLUMN("LONG_DEPTH", fmt::char_, 16, longDepth),
    HSTMF_COLUMN("BIG_ENDIAN", fmt::boolean, 1, bigEndian),
};
#undef HSTMF_COLUMN

} // namespace

char csvSrvIPAddress[40 + 1] = "";
VASK_LOAD_FIRST CsvDb csvSrvIPDb = standardDb(srvIPColumns, 1, 0);
VASK_LOAD_FIRST CsvDb csvIPMaskDb = standardDb(ipMaskColumns, 2, sizeof(McastMaskEntry));
VASK_LOAD_FIRST CsvDb csvIpNetsFileDb = standardDb(ipNetsColumns, 1, sizeof(IpNetsFileEntry));
VASK_LOAD_FIRST CsvDb csvStructCacheFileDb = standardDb(structCacheColumns, 3, sizeof(StructCacheFileEntry));
// isInternalCsvDb compares addresses with this object, so a copy of the descriptor would lose the
// four-byte booleans.
VASK_LOAD_FIRST CsvDb csvHstMfDb = standardDb(hstMfColumns, 11, sizeof(HistoryManifestRow));
