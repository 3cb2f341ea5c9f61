// Contexts and servers from the client's address cache file, without network traffic.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "toolkit_query.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dbtools.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"

using namespace vask::query;

namespace {

using namespace vask::codes;
constexpr int lineLength = 256;
// Names are handed out in packed slots of this width; a name of 16 characters fills its slot and
// has no terminator.
constexpr int nameWidth = 16;

// Lets the unique_ptr close the file on every way out of readCacheRows, including the early return
// for a missing column.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool skipped(const char* line)
{
    return line[0] == '\0' || std::strchr("%;#\n", line[0]) != nullptr;
}

// Calls take(line) for every data row of the cache file until it answers false. 0, 42, or
// 50 when a column is missing (positions of the columns asked for in columns).
template <typename Take>
int readCacheRows(const char* const* names, int* columns, int n, Take take)
{
    char path[128 + 16 + 1];
    // The file name is appended directly, so vaskHomePath has to end with its own separator.
    std::snprintf(path, sizeof path, "%.128s%s", vaskHomePath, "eqpdbase.csv");
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
    if (file == nullptr)
        return cc_no_such_file;
    char line[lineLength];
    bool header = true;
    while (csvGetLine(line, sizeof line, file.get()) != nullptr) {
        char* text = strtrm(line);
        if (skipped(text))
            continue;
        // The first line that is not skipped is the header. Columns are looked up there by name,
        // so their order in the file does not matter, and a missing one ends the read before any
        // row is taken.
        if (header) {
            header = false;
            for (int k = 0; k < n; ++k) {
                columns[k] = findcol(text, names[k]);
                if (columns[k] < 0)
                    return cc_no_such_column;
            }
            continue;
        }
        if (!take(text))
            break;
    }
    // A file without data rows also ends here, and the callers then report a count of 0.
    return 0;
}

void cell(int column, const char* line, char (&out)[nameWidth + 1])
{
    // The zero fill and the forced last byte keep the result terminated, so the callers' strlen is
    // at most 16.
    std::memset(out, 0, sizeof out);
    getColumnStr(column, line, out, nameWidth + 1);
    out[nameWidth] = '\0';
}

} // namespace

// On entry *count is the number of 16-character slots, on success the number of different contexts
// found. After an error *count is unchanged.
int GetDeviceContextsFromFile(char* names16, int* count)
{
    if (names16 == nullptr || count == nullptr)
        return cc_argument_list_error;
    const int capacity = *count;
    int n = 0;
    const char* names[] = {"CONTEXT"};
    int columns[1] = {-1};
    const int cc = readCacheRows(names, columns, 1, [&](const char* line) {
        // Covers a capacity of 0 or less, where not even the first row may be stored; the return
        // at the end stops the reading once the last slot is filled.
        if (n >= capacity)
            return false;
        char context[nameWidth + 1];
        cell(columns[0], line, context);
        // A context appears on the row of each of its servers, so it is compared with those
        // already stored. The comparison is case-sensitive: "Test" and "TEST" are both listed.
        for (int k = 0; k < n; ++k)
            if (std::strncmp(names16 + k * nameWidth, context, nameWidth) == 0)
                return true;
        std::memset(names16 + n * nameWidth, 0, nameWidth);
        std::memcpy(names16 + n * nameWidth, context, std::strlen(context));
        ++n;
        return n < capacity;
    });
    if (cc != 0)
        return cc;
    *count = n;
    return 0;
}

int GetDeviceServersFromFile(const char* context, char* names16, int* count)
{
    if (names16 == nullptr || count == nullptr)
        return cc_argument_list_error;
    // A null or empty context, or DEFAULT in any case, switches the filter off and lists the
    // servers of all contexts.
    const bool every = context == nullptr || context[0] == '\0' || strcasecmp(context, "DEFAULT") == 0;
    const int capacity = *count;
    int n = 0;
    const char* names[] = {"NAME", "CONTEXT"};
    int columns[2] = {-1, -1};
    const int cc = readCacheRows(names, columns, 2, [&](const char* line) {
        if (n >= capacity)
            return false;
        char rowContext[nameWidth + 1];
        cell(columns[1], line, rowContext);
        // Returning true passes over this row but goes on reading; false would end the file.
        if (!every && strcasecmp(rowContext, context) != 0)
            return true;
        char name[nameWidth + 1];
        cell(columns[0], line, name);
        std::memset(names16 + n * nameWidth, 0, nameWidth);
        std::memcpy(names16 + n * nameWidth, name, std::strlen(name));
        // Names are not checked for repeats, so a server on two matching rows takes two slots.
        ++n;
        return n < capacity;
    });
    if (cc != 0)
        return cc;
    *count = n;
    return 0;
}
