// Finding stock properties: the index over the table's primary rows and the classifiers that
// request intake, the legality check and the clients ask.
#include <strings.h>

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "vask/srveng_stock.h"
#include "vask/syslib_strings.h"

XRefNode* StockPropXRefTable[stockPropXRefHeads] = {};

namespace {

constexpr int nameWidth = 64;
// Names of one row group are told apart within this many characters.
constexpr int distinctWidth = 32;

bool stockIndexBuilt = false;

constexpr const char* staticNames[] = {"SRVDESC",    "SRVOS",   "SRVADDR", "SRVPID", "STOCKPROPS",
                                       "NSTOCKPROPS", "APPDATE", "APPVERSION"};
constexpr const char* staticSuffixes[] = {".EGU", ".XEGU", ".MIN", ".XMIN", ".MAX", ".XMAX", ".DESC", ".DSC", ".URL"};

bool indexed(int row, const XRefNode* chain)
{
    for (const XRefNode* node = chain; node != nullptr; node = node->next)
        if (strncasecmp(gStockProperty[node->row].name, gStockProperty[row].name, distinctWidth) == 0)
            return true;
    return false;
}

// Every row under the hash of its name, in table order: a chain's first match is the row a
// walk of the whole table finds. Clients ask on every attach, and a process that never started
// the server's services has no index of the server's; this one is never changed once built.
const std::array<std::vector<int>, stockPropXRefHeads>& allRowsByName()
{
    static const auto chains = [] {
        std::array<std::vector<int>, stockPropXRefHeads> built;
        for (int row = 0; row < gNrStockProperties; ++row)
            built[ElfHashN(gStockProperty[row].name, nameWidth) % stockPropXRefHeads].push_back(row);
        return built;
    }();
    return chains;
}

int lookUpAnyRow(const char* name)
{
    if (name == nullptr)
        return -1;
    for (const int row : allRowsByName()[ElfHashN(name, nameWidth) % stockPropXRefHeads])
        if (strncasecmp(gStockProperty[row].name, name, nameWidth) == 0)
            return row;
    return -1;
}

} // namespace

int makeStockPropXRefTable()
{
    freeStockPropXRefTable();
    stockIndexBuilt = true;
    for (int row = 0; row < gNrStockProperties; ++row) {
        XRefNode*& head = StockPropXRefTable[ElfHashN(gStockProperty[row].name, nameWidth) % stockPropXRefHeads];
        if (indexed(row, head))
            continue;
        auto* node = new (std::nothrow) XRefNode{row, head};
        if (node == nullptr)
            return 74;
        head = node;
    }
    return 0;
}

void freeStockPropXRefTable()
{
    for (XRefNode*& head : StockPropXRefTable)
        while (head != nullptr) {
            XRefNode* next = head->next;
            delete head;
            head = next;
        }
    stockIndexBuilt = false;
}

int getStockPropertyIndex(const char* name)
{
    if (!stockIndexBuilt)
        return lookUpAnyRow(name);
    return getTableIndex(name, StockPropXRefTable, stockPropXRefHeads, gStockProperty, gNrStockProperties, 0,
                         static_cast<int>(sizeof(StockPropertyRecord)));
}

int IsStockProperty(const char* name)
{
    if (name == nullptr)
        return 0;
    // A wildcard read of properties is served by "PROPERTIES".
    if (std::strchr(name, '*') != nullptr)
        return 3;
    return getStockPropertyIndex(name) >= 0 ? 3 : 0;
}

int IsFecProperty(const char* name)
{
    const int row = getStockPropertyIndex(name);
    return row >= 0 ? gStockProperty[row].fecWide : 0;
}

int IsStaticProperty(const char* name)
{
    if (name == nullptr)
        return 0;
    for (const char* fixed : staticNames)
        if (strcasecmp(name, fixed) == 0)
            return -1;
    char text[nameWidth + 1] = "";
    std::strncat(text, name, nameWidth);
    const char* dot = std::strrchr(text, '.');
    if (dot == nullptr)
        return 0;
    for (const char* suffix : staticSuffixes)
        if (strcasecmp(dot, suffix) == 0)
            return -1;
    return 0;
}
