#include "vask/srveng_stock.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

// interim: the server engine's stock table replaces this; until then only the wildcard request
// is known as stock.
int IsStockProperty(const char* name)
{
    return name != nullptr && std::strchr(name, '*') != nullptr ? 3 : 0;
}

// interim: the server engine keeps its decorations with its context handling.
int isSystemContextDecoration(const char* suffix)
{
    if (suffix == nullptr)
        return 0;
    if (*suffix == '.')
        ++suffix;
    for (const char* decoration : {"TEST", "SIM", "EXT"})
        if (strcasecmp(suffix, decoration) == 0)
            return -1;
    return 0;
}
