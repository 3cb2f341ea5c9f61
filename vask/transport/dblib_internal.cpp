#include "dblib_internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "vask/addrtbl.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/iplib.h"
#include "vask/syslib_strings.h"

namespace vask::dblib {

int processUdpKind()
{
    return gAfInet == AF_INET6 ? 512 : 8;
}

void setField(char* field, std::size_t width, const char* text)
{
    // Table entries are read without the table's mutex by the send pass while a lookup fills
    // them again from the same file: a field is written only when it changes, and never
    // passes through an empty state on the way (the text first, then the zeros behind it).
    const std::size_t length = text != nullptr ? strnlen(text, width) : 0;
    const bool same = (length == 0 || std::memcmp(field, text, length) == 0) &&
                      std::all_of(field + length, field + width, [](char c) { return c == '\0'; });
    if (same)
        return;
    if (length > 0)
        std::memcpy(field, text, length);
    std::memset(field + length, 0, width - length);
}

int findServerIndex(const char* context, const char* serverName)
{
    if (SrvTbl == nullptr || serverName == nullptr)
        return -1;
    const int n = numSrvTblEntries < SrvTblSize ? numSrvTblEntries : SrvTblSize;
    for (int i = 0; i < n; ++i) {
        if (strnicmp(SrvTbl[i].exportName, serverName, 32) != 0)
            continue;
        if (context != nullptr && *context != '\0' && strnicmp(SrvTbl[i].context, context, 32) != 0)
            continue;
        return i;
    }
    return -1;
}

bool anyContext(const char* context)
{
    return context == nullptr || *context == '\0' || stricmp(context, "DEFAULT") == 0;
}

bool nextCsvLine(FILE* file, char* line)
{
    while (csvGetLine(line, csvLineSize, file) != nullptr) {
        strtrm(line);
        if (*line != '\0' && *line != '%' && *line != ';' && *line != '#')
            return true;
    }
    return false;
}

bool unsafePathPart(const char* name)
{
    return name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr ||
           std::strstr(name, "..") != nullptr;
}

int headerColumn(const char* header, const char* name)
{
    char copy[csvLineSize];
    std::snprintf(copy, sizeof copy, "%s", header);
    return findcol(copy, name);
}

} // namespace vask::dblib
