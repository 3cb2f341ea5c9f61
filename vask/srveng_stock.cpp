#include "vask/srveng_stock.h"

#include <cstring>

// interim: the server engine's stock table replaces this; until then only the wildcard request
// is known as stock.
int IsStockProperty(const char* name)
{
    return name != nullptr && std::strchr(name, '*') != nullptr ? 3 : 0;
}
