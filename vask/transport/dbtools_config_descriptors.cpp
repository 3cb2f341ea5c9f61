/*
 * Describes three CSV tables as data, so that the generic reader and writer can fill and print
 * their records without code for each table. A column entry joins a header name, a default text, a
 * cell format with its count, and the byte offset of a record field. The column index starts at -1
 * and is set when a header line is matched. The tables are writable because a transfer stores that
 * index and turns the offsets into running addresses until it ends.
 */
#include <cstddef>

#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/load_order.h"
#include "runtime/formats.h"

// The server's identity, exports and host manifest files.

namespace {

namespace fmt = vask::fmt;

// The count is the byte size of the field itself, so a cell that is as long as the field fills it
// with no terminator behind it. Code that reads such a field has to bound its length.
#define TEXT(record, column, fallback, field) \
    {column, fallback, -1, fmt::char_, sizeof(record::field), offsetof(record, field), nullptr, 0}
// One element is stored; the default is text like any cell and takes the same conversion, so an
// empty default becomes 0.
#define INT32(record, column, fallback, field) \
    {column, fallback, -1, fmt::int32, 1, offsetof(record, field), nullptr, 0}
#define FLOAT(record, column, fallback, field) \
    {column, fallback, -1, fmt::float_, 1, offsetof(record, field), nullptr, 0}

// Entries may stand in a different order from the file, since columns are found by name. A default
// applies both when the column is absent and when its cell is empty: a blank OS cell yields UNIX,
// a blank CONTEXT yields TEST.
VASK_LOAD_FIRST CsvColumn fecNameColumns[] = {
    TEXT(FecIdRecord, "FEC_NAME", "", fecName),
    TEXT(FecIdRecord, "OS", "UNIX", os),
    INT32(FecIdRecord, "PORT_OFFSET", "0", portOffset),
    TEXT(FecIdRecord, "CONTEXT", "TEST", context),
    TEXT(FecIdRecord, "EXPORT_NAME", "", exportName),
    TEXT(FecIdRecord, "LOCAL_NAME", "", localName),
    TEXT(FecIdRecord, "DESCRIPTION", "", description),
    TEXT(FecIdRecord, "LOCATION", "", location),
    TEXT(FecIdRecord, "HARDWARE", "none", hardware),
    TEXT(FecIdRecord, "SUBSYSTEM", "", subsystem),
    TEXT(FecIdRecord, "RESPONSIBLE", "", responsible),
    TEXT(FecIdRecord, "HISTORY_HOME", "", historyHome),
    TEXT(FecIdRecord, "MASTER", "", master),
    TEXT(FecIdRecord, "SLAVE_MASTER", "", slaveMaster),
    INT32(FecIdRecord, "MTU", "0", mtu),
    INT32(FecIdRecord, "BURST_LIMIT", "0", burstLimit),
    INT32(FecIdRecord, "CYCLE_DELAY", "0", cycleDelay),
    INT32(FecIdRecord, "WORKAREA_SIZE", "0", workAreaSize),
};

// A stored 0 in the limits can mean either a written 0 or no entry at all. PROPERTY_ID differs:
// its default of -1 keeps a missing id apart from a written 0.
VASK_LOAD_FIRST CsvColumn exportsColumns[] = {
    TEXT(ExportInfoRecord, "CONTEXT", "", context),
    TEXT(ExportInfoRecord, "SUBSYSTEM", "", subsystem),
    TEXT(ExportInfoRecord, "EXPORT_NAME", "", exportName),
    TEXT(ExportInfoRecord, "LOCAL_NAME", "", localName),
    INT32(ExportInfoRecord, "NUM_DEVICES", "0", numDevices),
    INT32(ExportInfoRecord, "NUM_MODULES", "0", numModules),
    TEXT(ExportInfoRecord, "REGION", "", region),
    TEXT(ExportInfoRecord, "PROPERTY", "", property),
    INT32(ExportInfoRecord, "PROPERTY_SIZE", "0", propertySize),
    INT32(ExportInfoRecord, "PROPERTY_INSIZE", "0", propertyInSize),
    INT32(ExportInfoRecord, "PROPERTY_ID", "-1", propertyId),
    TEXT(ExportInfoRecord, "FORMAT", "float", format),
    TEXT(ExportInfoRecord, "INFORMAT", "", inFormat),
    TEXT(ExportInfoRecord, "ACCESS", "READ", access),
    TEXT(ExportInfoRecord, "DESCRIPTION", "", description),
    TEXT(ExportInfoRecord, "REDIRECTION", "", redirection),
    INT32(ExportInfoRecord, "ACCESS_DEADBAND", "0", accessDeadband),
    TEXT(ExportInfoRecord, "UNITS", "", units),
    TEXT(ExportInfoRecord, "XUNITS", "", xUnits),
    FLOAT(ExportInfoRecord, "MAX_VALUE", "0", maxValue),
    FLOAT(ExportInfoRecord, "MIN_VALUE", "0", minValue),
    FLOAT(ExportInfoRecord, "XMAX_VALUE", "0", xMaxValue),
    FLOAT(ExportInfoRecord, "XMIN_VALUE", "0", xMinValue),
    TEXT(ExportInfoRecord, "GROUP", "", group),
    TEXT(ExportInfoRecord, "GROUP_DEVICE_PREFIX", "", groupDevicePrefix),
    TEXT(ExportInfoRecord, "GROUP_DEVICE_POSTFIX", "", groupDevicePostfix),
    INT32(ExportInfoRecord, "GROUP_INDEX", "", groupIndex),
    TEXT(ExportInfoRecord, "MASTER", "", master),
    TEXT(ExportInfoRecord, "SLAVE_MASTER", "", slaveMaster),
};

// The header names and field names differ here: EQM fills localName and FEC fills fecName. The
// CONTEXT default is the character 0 as text, not an empty field.
VASK_LOAD_FIRST CsvColumn fecManifestColumns[] = {
    TEXT(FecManifestRecord, "EXPORT", "", exportName),
    TEXT(FecManifestRecord, "CONTEXT", "0", context),
    TEXT(FecManifestRecord, "EQM", "", localName),
    TEXT(FecManifestRecord, "FEC", "", fecName),
    INT32(FecManifestRecord, "PORT", "", port),
    TEXT(FecManifestRecord, "VERSION", "", version),
    TEXT(FecManifestRecord, "FEC_HOME", "", fecHome),
    TEXT(FecManifestRecord, "LAST_STARTED", "", lastStarted),
    TEXT(FecManifestRecord, "COMMAND_LINE", "", commandLine),
    TEXT(FecManifestRecord, "WORKING_DIRECTORY", "", workingDirectory),
};

#undef TEXT
#undef INT32
#undef FLOAT

// Taking the array by reference lets the compiler supply the column count, so adding an entry
// needs no second edit. The initialiser is positional and has to follow the member order of CsvDb.
template <std::size_t N>
CsvDb recordsDb(CsvColumn (&columns)[N], int recordSize)
{
    return {columns, static_cast<int>(N), 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, recordSize, 0};
}

} // namespace

// The record size is the stride by which csvStdIterator moves the targets, so it must belong to
// the same record type as the offsets in the column table.
VASK_LOAD_FIRST CsvDb csvFecNameDb = recordsDb(fecNameColumns, sizeof(FecIdRecord));
VASK_LOAD_FIRST CsvDb csvExportsInfoDb = recordsDb(exportsColumns, sizeof(ExportInfoRecord));
VASK_LOAD_FIRST CsvDb csvFecMfDb = recordsDb(fecManifestColumns, sizeof(FecManifestRecord));
