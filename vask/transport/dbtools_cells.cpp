/*
 * Cuts single cells out of comma-separated lines and finds the position of a named column in a
 * header line. A cell read passes through seekCell and extractCell to getColumnStr, which logs a
 * failure and blanks the output. The header search walks the line by itself, because it needs
 * field spans to compare and upper-cases the text in place. Truncation is reported only through
 * the per-thread csvColumnCorrection, which has to be read before the next cell read on that
 * thread.
 */
#include <algorithm>
#include <cctype>
#include <strings.h>
#include <cstring>

#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"

// Reset to 0 by getColumnStr and set to 26 when a cell was cut to the caller's capacity; the
// return code stays 0 in that case.
thread_local int csvColumnCorrection = 0;

namespace {

constexpr int name_length = 96;

bool isBlank(char c)
{
    // The cast matters: std::isspace has undefined behaviour for negative values, which a plain
    // char above 127 can yield.
    return c != '\0' && std::isspace(static_cast<unsigned char>(c));
}

// Position after the cell's start: count commas outside quotes; 0 or the code.
int seekCell(int position, const char*& at)
{
    // With position 2 in a,"b,c",d the quote makes the scan jump to its closing partner, so the
    // comma inside is not counted and the scan stops on d. A position of 0 or less leaves the
    // pointer on the first cell.
    for (int passed = 0; passed < position; ++at) {
        if (*at == '\0')
            return 50;
        if (*at == '"') {
            const char* close = std::strchr(at + 1, '"');
            if (close == nullptr)
                return 59;
            at = close;
        } else if (*at == ',') {
            ++passed;
        }
    }
    return 0;
}

int extractCell(int position, const char* line, char* dst, int capacity)
{
    const char* at = line;
    if (int cc = seekCell(position, at); cc != 0)
        return cc;
    while (isBlank(*at))
        ++at;
    const char* start = at;
    const char* end;
    // A quoted cell ends at the next quote, so it may hold commas; whatever stands between the
    // closing quote and the next comma is ignored. Leading blanks inside the quotes are kept,
    // trailing ones are trimmed below.
    if (*at == '"') {
        start = at + 1;
        end = std::strchr(start, '"');
        if (end == nullptr)
            return 59;
    } else {
        end = start + std::strcspn(start, ",\n");
    }
    while (end > start && isBlank(end[-1]))
        --end;
    int length = static_cast<int>(end - start);
    if (length > capacity) {
        feclogEx(2, "sub string \"%s\" too long (%d vs %d)", start, length, capacity);
        csvColumnCorrection = 26;
        length = capacity;
    }
    std::memcpy(dst, start, static_cast<std::size_t>(length));
    // A cell of exactly the capacity, or one cut to it, gets no terminator. Callers who want a
    // string therefore pass one byte less than a zeroed buffer holds, as colptr does with 128 of
    // 129.
    if (length < capacity)
        dst[length] = '\0';
    return 0;
}

void upper(char* text)
{
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// The name with its separator (blank or underscore) replaced by `by`, or dropped for '\0'.
void variant(const char* name, char separator, char by, char* out)
{
    int length = 0;
    for (; *name != '\0' && length < name_length - 1; ++name) {
        if (*name != separator)
            out[length++] = *name;
        else if (by != '\0')
            out[length++] = by;
    }
    out[length] = '\0';
}

bool sameField(const char* field, int fieldLength, const char* name)
{
    const int length = static_cast<int>(std::strlen(name));
    // The field is not terminated, so the longer of the two lengths is compared: PORT followed by
    // a comma fails against PORT_OFFSET at the fifth character. The length test then demands full
    // equality.
    return std::strncmp(field, name, static_cast<std::size_t>(std::max(length, fieldLength))) == 0 &&
           fieldLength == length;
}

} // namespace

int getColumnStr(int position, const char* line, char* dst, int capacity)
{
    csvColumnCorrection = 0;
    if (line == nullptr || dst == nullptr || capacity <= 0)
        return 20;
    const int cc = extractCell(position, line, dst, capacity);
    if (cc != 0) {
        std::memset(dst, 0, static_cast<std::size_t>(capacity));
        feclogEx(2, "csv: column %d in %s -> %.32s", position, line, cc2str(cc));
    }
    return cc;
}

// Returns a per-thread buffer that the next call on the same thread overwrites, so copy the text
// to keep it. A null line or a failed read gives an empty string, not null.
char* colptr(int position, const char* line)
{
    static thread_local char cell[128 + 1];
    std::memset(cell, 0, sizeof cell);
    if (line == nullptr || getColumnStr(position, line, cell, 128) != 0)
        cell[0] = '\0';
    return cell;
}

char* GetCsvColumnString(int position, const char* line)
{
    return colptr(position, line);
}

// Compares without regard to case over at most n characters, and the cell is cut to n as well. The
// result is 0 for a match and -1 for anything else, so it gives no ordering; two null texts match,
// while n of 0 does not.
int csvnamcmp(const char* name, const char* line, int position, int n)
{
    if (name == nullptr && line == nullptr)
        return 0;
    if (n < 0 || name == nullptr || line == nullptr || position < 0)
        return -1;
    char cell[512 + 1] = "";
    const int capacity = std::min(n, 512);
    if (getColumnStr(position, line, cell, capacity) != 0)
        return -1;
    return strncasecmp(name, cell, static_cast<std::size_t>(capacity)) == 0 ? 0 : -1;
}

// Returns the zero-based column, or -1. The header is changed: from the first unquoted cell on it
// is upper-cased in place, so pass a copy if the text is needed again.
int findcol(char* header, const char* name)
{
    if (header == nullptr || name == nullptr)
        return -1;
    char wanted[name_length + 1];
    std::snprintf(wanted, sizeof wanted, "%s", name);
    upper(wanted);
    char first[name_length] = "";
    char second[name_length] = "";
    const char separator = std::strchr(wanted, ' ') ? ' ' : (std::strchr(wanted, '_') ? '_' : '\0');
    // A name with a separator is also tried in two other spellings: PORT_OFFSET matches PORT
    // OFFSET and PORTOFFSET too. If the name holds both kinds, only the blanks are varied.
    if (separator != '\0') {
        variant(wanted, separator, separator == ' ' ? '_' : ' ', first);
        variant(wanted, separator, '\0', second);
    }
    char* at = header;
    for (int position = 0; *at != '\0' && *at != '\n'; ++position) {
        // Quoted header cells are not compared, but they still count as a position so that later
        // columns keep their numbers.
        if (*at == '"') {
            char* close = std::strchr(at + 1, '"');
            if (close == nullptr)
                return -1;
            at = close + 1;
            at += std::strcspn(at, ",\n");
        } else {
            while (isBlank(*at) && *at != '\n')
                ++at;
            upper(at);
            const int span = static_cast<int>(std::strcspn(at, ",\n"));
            int length = span;
            while (length > 0 && isBlank(at[length - 1]))
                --length;
            if (sameField(at, length, wanted) ||
                (separator != '\0' && (sameField(at, length, first) || sameField(at, length, second))))
                return position;
            at += span;
        }
        if (*at != ',')
            break;
        ++at;
    }
    return -1;
}

int GetCsvColumnIndex(char* header, const char* name)
{
    return findcol(header, name);
}

char* csvGetLine(char* buffer, int size, FILE* file)
{
    if (buffer == nullptr || size <= 1 || file == nullptr)
        return nullptr;
    if (std::fgets(buffer, size, file) == nullptr)
        return nullptr;
    const std::size_t length = std::strlen(buffer);
    // The rest of an overlong line is discarded, otherwise the next call would return its tail as
    // a line of its own.
    if (length > 0 && buffer[length - 1] != '\n') {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    return buffer;
}
