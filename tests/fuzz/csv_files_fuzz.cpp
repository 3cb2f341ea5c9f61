// CSV files of arbitrary bytes. Besides memory errors (the record arrays and the callers'
// buffers are heap blocks of exactly their size) it checks that no reader stores more rows
// than the file's size allowed for or the caller has room for, and that each answers one of
// its codes.

#include "csv_files_fuzz.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "serverdb/srvdbase_column_reader.h"
#include "vask/dblib_addr.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/toolkit.h"

namespace {

// A record with a column of every cell format.
struct Row {
    // The array lengths here must equal the counts in rowColumns (16, 2, 3 and 4), since a larger
    // count there would let a cell run into the next field.
    char name[16];
    std::int32_t value;
    std::int32_t flags[2];
    double level;
    std::int16_t shorts[3];
    std::uint8_t bytes[4];
    std::uint8_t byte;
    float gain;
    std::uint16_t port;
    std::uint32_t mask;
};

// Answers 1 for a cell that is exactly STOP and 0 for any other, so an input can bring about both
// answers of the CHECK column's callback.
int refuseStop(const char* cell)
{
    return std::strcmp(cell, "STOP") == 0;
}

CsvColumn rowColumns[] = {
    {"NAME", "", -1, 516, 16, offsetof(Row, name), nullptr, 0},
    {"VALUE", "", -1, 515, 1, offsetof(Row, value), nullptr, 0},
    {"FLAGS", "FALSE FALSE", -1, 545, 2, offsetof(Row, flags), nullptr, 0},
    {"LEVEL", "1.5", -1, 512, 1, offsetof(Row, level), nullptr, 0},
    {"SHORTS", "", -1, 513, 3, offsetof(Row, shorts), nullptr, 0},
    {"BYTES", "00", -1, 514, 4, offsetof(Row, bytes), nullptr, 0},
    {"BYTE", "", -1, 514, 1, offsetof(Row, byte), nullptr, 0},
    {"GAIN", "", -1, 517, 1, offsetof(Row, gain), nullptr, 0},
    {"PORT", "", -1, 576, 1, offsetof(Row, port), nullptr, 0},
    {"MASK", "", -1, 577, 1, offsetof(Row, mask), nullptr, 0},
    {"CHECK", "", -1, 767, 1, 0, refuseStop, 0},
};
CsvDb rowDb = {rowColumns, sizeof rowColumns / sizeof rowColumns[0], 0, csvStdInit, csvStdIterator, csvStdExit,
               0, nullptr, sizeof(Row), 0};

// Reads the file into the descriptor's records: how many rows were read.
int readRecords(CsvDb& db, const char* fileName)
{
    // The descriptors are globals that serve every input, so counts and pointers left by the
    // previous file are cleared before the reader sees them.
    db.numRecords = 0;
    db.records = nullptr;
    db.flags = 0;
    db.recordIndex = 0;
    void* records = nullptr;
    const int cc = csvReadFile(fuzz_files::directory().c_str(), fileName, &db, &records);
    FUZZ_CHECK(cc == 0 || cc == 78);
    const int rows = cc == 0 ? db.recordIndex : 0;
    // A descriptor with a record size of 0 has no record array to overrun, so numRecords bounds
    // the rows only for the others.
    FUZZ_CHECK(rows >= 0 && (db.recordSize == 0 || rows <= db.numRecords));
    // The block handed out through records is released here, and the descriptor's own pointer is
    // cleared so that none to freed memory outlives the call.
    std::free(records);
    db.records = nullptr;
    db.numRecords = 0;
    return rows;
}

bool readColumn(const std::string& path)
{
    int taken = 0;
    const int cc = readCsvColumn(path.c_str(), {"USERS", "USERNAME"}, 16, [&taken](const char* name) {
        FUZZ_CHECK(std::strlen(name) <= 16);
        // The first seven names answer true and the eighth false, which exercises both answers of
        // the callback.
        return ++taken < 8;
    });
    FUZZ_CHECK(cc == 0 || cc == 13);
    return taken > 0;
}

bool readCache()
{
    bool any = false;
    for (const int capacity : {1, 4}) {
        // Each name has 16 bytes, so the block is 16 or 64 bytes long and a name stored past the
        // capacity leaves the heap block.
        std::vector<char> names(static_cast<std::size_t>(capacity) * 16);
        int count = capacity;
        int cc = GetDeviceContextsFromFile(names.data(), &count);
        FUZZ_CHECK(cc == 0 || cc == 50);
        FUZZ_CHECK(cc != 0 || (count >= 0 && count <= capacity));
        any = any || (cc == 0 && count > 0);
        for (const char* context : {"", "CTX"}) {
            // The count goes in as the room and comes back as the number found, so it is set again
            // before each call.
            count = capacity;
            cc = GetDeviceServersFromFile(context, names.data(), &count);
            FUZZ_CHECK(cc == 0 || cc == 50);
            FUZZ_CHECK(cc != 0 || (count >= 0 && count <= capacity));
            any = any || (cc == 0 && count > 0);
        }
    }
    return any;
}

} // namespace

bool csv_files::read(const std::uint8_t* data, std::size_t size)
{
    const std::string& directory = fuzz_files::directory();
    std::snprintf(vaskHomePath, sizeof vaskHomePath, "%s", directory.c_str());
    fuzz_files::write(directory + "in.csv", data, size);
    fuzz_files::write(directory + "eqpdbase.csv", data, size);

    const int lines = GetCsvDataBaseSize((directory + "in.csv").c_str());
    FUZZ_CHECK(lines >= 0);
    bool took = readRecords(rowDb, "in.csv") > 0;
    // The reader stands left of the || so that it runs even when an earlier one already took a
    // row.
    took = readRecords(csvHstMfDb, "in.csv") > 0 || took;
    // Emptied first, so that the length check below never judges an address left by an earlier
    // input.
    csvSrvIPAddress[0] = '\0';
    readRecords(csvSrvIPDb, "in.csv");
    FUZZ_CHECK(std::strlen(csvSrvIPAddress) <= 40);
    took = readColumn(directory + "in.csv") || took;
    took = readCache() || took;
    return took;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The shift binds tighter than the comparison: 65536 bytes are still read, 65537 are not.
    if (size > 1 << 16)
        return 0;
    csv_files::read(data, size);
    return 0;
}
