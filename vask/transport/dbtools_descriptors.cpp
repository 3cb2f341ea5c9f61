#include <cstddef>

#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/iplib.h"
#include "vask/load_order.h"

namespace {

constexpr int char_format = 516;
constexpr int int32_format = 515;
constexpr int boolean_format = 545;

CsvDb standardDb(CsvColumn* columns, int count, int recordSize)
{
    return {columns, count, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, recordSize, 0};
}

std::intptr_t at(const void* global)
{
    return reinterpret_cast<std::intptr_t>(global);
}

VASK_LOAD_FIRST CsvColumn srvIPColumns[] = {
    {"ADDRESS", "", -1, char_format, 40, at(csvSrvIPAddress), nullptr, 0},
};
VASK_LOAD_FIRST CsvColumn ipMaskColumns[] = {
    {"ADDRESS", "", -1, char_format, 40, offsetof(McastMaskEntry, addressText), nullptr, 0},
    {"PATTERN", "", -1, char_format, 40, offsetof(McastMaskEntry, patternText), nullptr, 0},
};
VASK_LOAD_FIRST CsvColumn ipNetsColumns[] = {
    {"SUBNET", "", -1, char_format, 64, offsetof(IpNetsFileEntry, subnet), nullptr, 0},
};
VASK_LOAD_FIRST CsvColumn structCacheColumns[] = {
    {"FORMAT", "", -1, char_format, 64, offsetof(StructCacheFileEntry, format), nullptr, 0},
    {"SIZE", "", -1, int32_format, 1, offsetof(StructCacheFileEntry, size), nullptr, 0},
    {"FIELD", "", -1, char_format, 16, offsetof(StructCacheFileEntry, field), nullptr, 0},
};

#define HSTMF_COLUMN(column, format, count, field) \
    {column, nullptr, -1, format, count, offsetof(HistoryManifestRow, field), nullptr, 0}
VASK_LOAD_FIRST CsvColumn hstMfColumns[] = {
    HSTMF_COLUMN("FEC_NAME", char_format, 16, fecName),
    HSTMF_COLUMN("LOCAL_NAME", char_format, 8, localName),
    HSTMF_COLUMN("PROPERTY", char_format, 64, property),
    HSTMF_COLUMN("DEVICE", char_format, 64, device),
    HSTMF_COLUMN("PORT", int32_format, 1, port),
    HSTMF_COLUMN("INDEX", int32_format, 1, index),
    HSTMF_COLUMN("STD_FILES", int32_format, 1, stdFiles),
    HSTMF_COLUMN("DATA_LENGTH", int32_format, 1, dataLength),
    HSTMF_COLUMN("FORMAT", char_format, 16, format),
    HSTMF_COLUMN("LONG_DEPTH", char_format, 16, longDepth),
    HSTMF_COLUMN("BIG_ENDIAN", boolean_format, 1, bigEndian),
};
#undef HSTMF_COLUMN

} // namespace

char csvSrvIPAddress[40 + 1] = "";
VASK_LOAD_FIRST CsvDb csvSrvIPDb = standardDb(srvIPColumns, 1, 0);
VASK_LOAD_FIRST CsvDb csvIPMaskDb = standardDb(ipMaskColumns, 2, sizeof(McastMaskEntry));
VASK_LOAD_FIRST CsvDb csvIpNetsFileDb = standardDb(ipNetsColumns, 1, sizeof(IpNetsFileEntry));
VASK_LOAD_FIRST CsvDb csvStructCacheFileDb = standardDb(structCacheColumns, 3, sizeof(StructCacheFileEntry));
VASK_LOAD_FIRST CsvDb csvHstMfDb = standardDb(hstMfColumns, 11, sizeof(HistoryManifestRow));
