#ifndef VASK_SRVDBASE_COLUMN_READER_H
#define VASK_SRVDBASE_COLUMN_READER_H

// One column of a small server file read line by line, without the shared descriptors'
// lock: lines are trimmed, empty ones and those beginning with '%', ';' or '#' skipped, and
// the first remaining line is the header.

#include <functional>
#include <initializer_list>

// Hands take the cell (at most width characters) of the first named column found in the
// header, for each data line until take returns false. 0, 42 no file, 13 none of the columns.
int readCsvColumn(const char* path, std::initializer_list<const char*> names, int width,
                  const std::function<bool(const char*)>& take);

#endif
