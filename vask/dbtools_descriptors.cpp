/*
 * Describes CSV files to the CSV reader: column tables name each column, its format and length and
 * where its value goes, and the descriptors join a table with the standard callbacks and a record
 * size. A column's target is either an offset into a record or the address of a global.
 */
#include <cstddef>

#include "vask/dbtools.h"
#include "vask/iplib.h"
#include "vask/load_order.h"

namespace {

constexpr int char_format = 516;
constexpr int int32_format = 515;

// The count must match the column array, since the pointer carries no length.
CsvDb standardDb(CsvColumn* columns, int count, int recordSize)
{
    return {columns, count, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, recordSize, 0};
}

// Lets a global's address fit the field that otherwise holds a record offset.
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

} // namespace

// Forty characters, as the ADDRESS column declares, plus the terminator.
char csvSrvIPAddress[40 + 1] = "";
// Record size 0 goes with a column that targets a global rather than a record.
VASK_LOAD_FIRST CsvDb csvSrvIPDb = standardDb(srvIPColumns, 1, 0);
VASK_LOAD_FIRST CsvDb csvIPMaskDb = standardDb(ipMaskColumns, 2, sizeof(McastMaskEntry));
VASK_LOAD_FIRST CsvDb csvIpNetsFileDb = standardDb(ipNetsColumns, 1, sizeof(IpNetsFileEntry));
VASK_LOAD_FIRST CsvDb csvStructCacheFileDb = standardDb(structCacheColumns, 3, sizeof(StructCacheFileEntry));
VASK_LOAD_FIRST CsvDb csvHstMfDb = standardDb(nullptr, 0, 0);  // interim: the history server gives its columns
