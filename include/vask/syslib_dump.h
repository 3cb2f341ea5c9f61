#ifndef VASK_SYSLIB_DUMP_H
#define VASK_SYSLIB_DUMP_H

// Operations on a bare data buffer described by a format and an element count: printing it
// for diagnosis, comparing two of them and converting one into another format.

// Prints "<title> <entries> entries received" ("returned" when the low 16 bits of direction
// are set) on the console, then the entries.
void DataDump(const char* title, const void* data, int entries, int format, int direction);
// Renders the entries into buffer, separated by one blank (simple formats) or two; with print
// set, prints and empties the buffer every 16 (simple) or 4 elements and at the end. char,
// header, HISTORY and MDA data are rendered as one block of at most 256 entries. Without
// printing the caller sizes the buffer for all entries (at least 256 bytes).
void prepDataDump(char* buffer, const void* data, int entries, int format, int print);

// 0 when the count elements of a and b are equal, numbers within tolerance of each other
// (BYTE unsigned, UINT64 as signed); -1 otherwise. A tolerance of 0 compares bytes only.
int datacmp(const void* a, const void* b, int count, int format, double tolerance);

// Converts count elements of source into destination: 0 (nothing copied for equal formats),
// 2 for a destination format without converter, or the converter's code. A char source
// becomes one name for a NAME8 to NAME64 destination (read up to its end or the name's width,
// the rest of the name cleared).
int reformat(void* destination, int destinationFormat, const void* source, int sourceFormat,
             int count);

#endif
