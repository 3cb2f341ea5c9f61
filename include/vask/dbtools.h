#ifndef VASK_DBTOOLS_H
#define VASK_DBTOOLS_H

// The CSV engine: one reader and writer for every configuration and cache file, driven by a
// static descriptor per file kind, and the cell helpers the address caches share.

#include <cstdint>
#include <cstdio>
#include <string>

struct CsvColumn {
    const char* name;
    const char* defaultText;
    int index;       // position in the file's header, negative when absent
    int format;      // 512 double, 513 INT16, 514 BYTE, 515 INT32, 516 char, 517 float,
                     // 545 BOOLEAN, 576 UINT16, 577 UINT32, 767 NULL (feeds checkFcn only)
    int count;       // elements; the field width for text
    std::intptr_t target;  // offset in the record while idle; during a read a pointer
    int (*checkFcn)(const char* cell);  // non-zero ends the row
    std::intptr_t offset;
};

struct CsvDb {
    CsvColumn* columns;
    int numColumns;
    int numRecords;
    void (*initFcn)(CsvDb*);
    int (*iterateFcn)(CsvDb*);
    void (*exitFcn)(CsvDb*);
    int recordIndex;
    void* records;
    int recordSize;  // 0: the columns write to globals, first data row only
    std::uint32_t flags;
};
constexpr std::uint32_t csvRecordsOfCaller = 1;
constexpr std::uint32_t csvLoadedOnce = 2;

void csvStdInit(CsvDb* db);
int csvStdIterator(CsvDb* db);
void csvStdExit(CsvDb* db);

// Reads directory + fileName into the descriptor's records; the holder gives and receives
// the record array (the caller's to free). 0, 20, 81, 42 (silent), 78, or -GetDataBaseSize.
// A reload that counts more rows than a caller's array holds stores only what it holds.
int csvReadFile(const char* directory, const char* fileName, CsvDb* db, void* holder);
// Writes the descriptor's numRecords records. 0, 20, 81, 21.
int csvWriteFile(const char* directory, const char* fileName, CsvDb* db);

// The 0-based position of the column in the header, or -1; the header is upper-cased in
// place from the first examined field on.
// A text (at most width characters) as one cell of a row that csvReadFile reads back whole:
// as it is, or within '"' when it holds a ','. False, with cell emptied, for a text no cell
// keeps whole: one with a control character or a '"'.
bool csvRowCell(const char* text, std::size_t width, std::string& cell);
int findcol(char* header, const char* name);
int GetCsvColumnIndex(char* header, const char* name);
// The cell at position into dst (capacity characters, a terminator when shorter): 0, 20,
// 50 no such column, 59 unterminated quote; a cut cell sets csvColumnCorrection to 26.
int getColumnStr(int position, const char* line, char* dst, int capacity);
extern thread_local int csvColumnCorrection;  // of the calling thread: readers run in several
// The cell in a per-thread 128-character buffer, empty on error.
char* colptr(int position, const char* line);
char* GetCsvColumnString(int position, const char* line);
// 0 when the cell equals name over n characters in any case.
int csvnamcmp(const char* name, const char* line, int position, int n);
// One line (at most size - 1 characters); the rest of a longer line is discarded. Null at
// end of file.
char* csvGetLine(char* buffer, int size, FILE* file);

int _csvAssignValue(void* destination, int format, int count, const char* text, int internal);
int csvAssignValue(void* destination, int format, int count, const char* text);
int _csvGetValue(const void* source, int format, int count, char* text, int internal);
int csvGetValue(const void* source, int format, int count, char* text);
int isInternalCsvDb(const CsvDb* db);

// Data records of the file (header excluded), or a negative completion code.
int GetDataBaseSize(const char* path);
int GetCsvDataBaseSize(const char* path);
int isReservedFileName(const char* name);
int MakeDirectoryPath(const char* path, int logFlag);

// Descriptors with their columns here; the others come with their owners.
extern CsvDb csvSrvIPDb;            // ADDRESS (char 40) into csvSrvIPAddress
extern char csvSrvIPAddress[40 + 1];
extern CsvDb csvIPMaskDb;           // McastMaskEntry rows
extern CsvDb csvIpNetsFileDb;       // SUBNET (char 64)
extern CsvDb csvStructCacheFileDb;  // FORMAT (char 64), SIZE (INT32), FIELD (char 16)
extern CsvDb csvHstMfDb;            // "historymf.csv": HistoryManifestRow rows
extern CsvDb csvFecNameDb;          // "fecid.csv": FecIdRecord rows
extern CsvDb csvExportsInfoDb;      // "exports.csv": ExportInfoRecord rows
extern CsvDb csvFecMfDb;            // "fecmf.csv": FecManifestRecord rows

struct IpNetsFileEntry {
    char subnet[64];
};
struct StructCacheFileEntry {
    char format[64];
    char field[16];
    std::int32_t size;
};

#endif
