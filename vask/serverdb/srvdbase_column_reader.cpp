/*
 * Picks one column of a CSV file by the first name in a list of alternatives that the header
 * holds, and streams its cells to a callback that can end the read. Everything it works with is
 * local to the call, so nothing is kept from one read to the next.
 */
#include "srvdbase_column_reader.h"

#include <cstdio>
#include <string>
#include <vector>

#include "vask/csvlib_text.h"
#include "vask/dbtools.h"

namespace {

bool isSkipped(const char* line)
{
    return *line == '\0' || *line == '%' || *line == ';' || *line == '#';
}

} // namespace

int readCsvColumn(const char* path, std::initializer_list<const char*> names, int width,
                  const std::function<bool(const char*)>& take)
{
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return 42;
    char line[255 + 1];
    int column = -1;
    bool headerSeen = false;
    std::vector<char> cell(static_cast<std::size_t>(width) + 1);
    int cc = 0;
    while (csvGetLine(line, sizeof line, file) != nullptr) {
        strtrm(line);
        if (isSkipped(line))
            continue;
        if (!headerSeen) {
            headerSeen = true;
            for (const char* name : names) {
                // Each name is looked up in a fresh copy, so the next one still finds the header
                // unaltered.
                std::string header(line);
                column = findcol(header.data(), name);
                if (column >= 0)
                    break;
            }
            if (column < 0) {
                cc = 13;
                break;
            }
            continue;
        }
        if (getColumnStr(column, line, cell.data(), width) != 0)
            continue;
        strtrm(cell.data());
        if (!take(cell.data()))
            break;
    }
    std::fclose(file);
    // An empty file, or one of skipped lines only, gives 13 as well.
    return headerSeen ? cc : 13;
}
