/*
 * Keeps a global table that maps aliases to property names, filled from the configuration by
 * GetAliasTable or row by row through addAliasToTable, and written back by dumpAliasTable.
 * Searches by alias use hash chains whose nodes hold row numbers; searches by name pass no index.
 * The table, its row count, its capacity and the chains belong together: freeAliasTable resets
 * them as a set, and a load is refused while the table has rows.
 */
#include "vask/srvdbase_aliases.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "srvdbase_prpnames.h"
#include "runtime/syslib_replace_file.h"
#include "srvdbase_text.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/load_order.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_strings.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
constexpr int nameWidth = 64;
constexpr int defaultAliasEntries = 1024;
// A loaded table of 10 rows or fewer gets no hash chains; from 11 rows on loadRows builds them.
constexpr int largestUnindexedTable = 10;
constexpr char aliasFile[] = "alias.csv";
constexpr char aliasForbidden[] = "[^\"*&]";

VASK_LOAD_FIRST CsvColumn aliasColumns[] = {
    {"NAME", "", -1, fmt::char_, nameWidth, offsetof(AliasRecord, name), nullptr, 0},
    {"ALIAS", "", -1, fmt::char_, nameWidth, offsetof(AliasRecord, alias), nullptr, 0},
};

// strpbrk takes the constant as a set of characters, not as a pattern, so the brackets and the
// caret are refused too. The check covers the first 64 characters, as many as a row keeps.
bool isValidAlias(const char* alias)
{
    char text[nameWidth + 1] = "";
    std::strncat(text, alias, nameWidth);
    return std::strpbrk(text, aliasForbidden) == nullptr;
}

int rowOfAlias(const char* alias)
{
    return getTableIndex(alias, AliasXRefTable, aliasXRefHeads, gAliasTable, nAliasTableEntries,
                         offsetof(AliasRecord, alias), sizeof(AliasRecord));
}

// An existing table is kept whatever the capacity asked for, so a caller that needs more rows must
// free it first.
bool ensureTable(int capacity)
{
    if (gAliasTable == nullptr)
        gAliasTable = static_cast<AliasRecord*>(std::calloc(static_cast<std::size_t>(capacity), sizeof(AliasRecord)));
    return gAliasTable != nullptr;
}

std::string moduleFile(const char* localName)
{
    char name[6 + 1 + sizeof aliasFile] = "";
    std::snprintf(name, sizeof name, "%.6s%c%s", localName, '/', aliasFile);
    return name;
}

// The rows of the configuration: 0 with *rows and *count set, else a code.
int readRows(const char* localName, AliasRecord** rows, int* count)
{
    *rows = nullptr;
    *count = 0;
    if (isUsingXMLFecDatabase) {
        const int n = populateAIS(gFecName, gFecInfoList, rows);
        if (n <= 0)
            return -n;
        *count = n;
        return 0;
    }
    // Starting with an error sends a call without a local name straight to the common file.
    int cc = -1;
    void* read = nullptr;
    if (localName != nullptr)
        cc = csvReadFile(fecDbPath, moduleFile(localName).c_str(), &csvAliasFileDb, &read);
    if (cc != 0) {
        // The failed read may have left a buffer behind; it goes before the pointer is used again.
        std::free(read);
        read = nullptr;
        if (ignoreCommonDbFiles)
            return 42;
        cc = csvReadFile(fecDbPath, aliasFile, &csvAliasFileDb, &read);
    }
    if (cc != 0) {
        std::free(read);
        return cc;
    }
    *rows = static_cast<AliasRecord*>(read);
    *count = csvAliasFileDb.numRecords;
    return 0;
}

int loadRows(const AliasRecord* rows, int count)
{
    if (count > maxAliasEntries) {
        // Growth doubles the need: 1500 rows against the default 1024 give a capacity of 3000. The
        // old table can go without copying, because GetAliasTable loads only when it holds no
        // rows.
        maxAliasEntries = 2 * count;
        std::free(gAliasTable);
        gAliasTable = nullptr;
    }
    if (!ensureTable(maxAliasEntries))
        return 60;
    std::memcpy(gAliasTable, rows, static_cast<std::size_t>(count) * sizeof(AliasRecord));
    nAliasTableEntries = count;
    return count > largestUnindexedTable ? makeAliasXRefTable() : 0;
}

} // namespace

AliasRecord* gAliasTable = nullptr;
int maxAliasEntries = defaultAliasEntries;
int nAliasTableEntries = 0;
XRefNode** AliasXRefTable = nullptr;
VASK_LOAD_FIRST CsvDb csvAliasFileDb = {aliasColumns, 2, 0, csvStdInit, csvStdIterator, csvStdExit,
                                        0,            nullptr, sizeof(AliasRecord), 0};

int GetAliasTable(const char* localName)
{
    if (nAliasTableEntries > 0)
        return 135;
    if (gVaskConfigurationCoded)
        return 38;
    AliasRecord* rows = nullptr;
    int count = 0;
    int cc = readRows(localName, &rows, &count);
    if (cc == 0 && count > 0)
        cc = loadRows(rows, count);
    std::free(rows);
    if (cc != 0 || count > 0)
        feclog("alias table (%.6s) : %.32s", localName != nullptr ? localName : "FEC", cc != 0 ? cc2str(cc) : "found");
    return cc;
}

// The whole table goes to the module's own file if that exists, else to the common one, the order
// in which readRows looks for them.
int dumpAliasTable(const char* localName)
{
    if (gAliasTable == nullptr || nAliasTableEntries == 0)
        return 0;
    char path[128 + 6 + 1 + sizeof aliasFile + 1];
    bool own = false;
    if (localName != nullptr) {
        std::snprintf(path, sizeof path, "%.128s%.6s%c%s", fecDbPath, localName, '/', aliasFile);
        own = access(path, F_OK) == 0;
    }
    if (!own) {
        if (ignoreCommonDbFiles)
            return 42;
        std::snprintf(path, sizeof path, "%.128s%s", fecDbPath, aliasFile);
    }
    std::string text = "NAME, ALIAS\n";
    for (int i = 0; i < nAliasTableEntries; ++i) {
        // Two names of 64, the comma and space, the newline and the terminator: 132 bytes, exactly
        // 2 * 64 + 4.
        char line[2 * nameWidth + 4];
        std::snprintf(line, sizeof line, "%.64s, %.64s\n", gAliasTable[i].name, gAliasTable[i].alias);
        text += line;
    }
    return replaceFileContents(path, text) == 0 ? 0 : 21;
}

// A row already chained, or an equal alias found in the chain whatever its case, is a success
// without a new node. That lets makeAliasXRefTable run repeatedly, and the first row indexed wins
// among equal aliases.
int addAliasToXRefTable(const AliasRecord* row, int index)
{
    if (row == nullptr)
        return 20;
    if (AliasXRefTable == nullptr) {
        AliasXRefTable = static_cast<XRefNode**>(std::calloc(aliasXRefHeads, sizeof(XRefNode*)));
        if (AliasXRefTable == nullptr)
            return 60;
    }
    XRefNode*& head = AliasXRefTable[ElfHashN(row->alias, nameWidth) % aliasXRefHeads];
    for (const XRefNode* node = head; node != nullptr; node = node->next)
        if (node->row == index || strncasecmp(gAliasTable[node->row].alias, row->alias, nameWidth) == 0)
            return 0;
    auto* node = static_cast<XRefNode*>(std::malloc(sizeof(XRefNode)));
    if (node == nullptr)
        return 74;
    node->row = index;
    node->next = head;
    head = node;
    return 0;
}

int makeAliasXRefTable()
{
    for (int i = 0; i < nAliasTableEntries; ++i) {
        const int cc = addAliasToXRefTable(&gAliasTable[i], i);
        if (cc != 0)
            return cc;
    }
    return 0;
}

// An alias already known keeps its row and gets the new name; otherwise a row is appended. The
// table never grows here: at capacity the answer is 77.
int addAliasToTable(const char* name, const char* alias)
{
    if (name == nullptr || alias == nullptr)
        return 20;
    if (!isValidAlias(alias))
        return 141;
    int row = rowOfAlias(alias);
    if (row < 0) {
        if (nAliasTableEntries >= maxAliasEntries)
            return 77;
        if (!ensureTable(maxAliasEntries))
            return 60;
        // Up to 10 loaded rows may still lack chains. They are indexed before the new row, so that
        // lookups through the hash table can find them too.
        if (nAliasTableEntries <= largestUnindexedTable) {
            const int cc = makeAliasXRefTable();
            if (cc != 0)
                return cc;
        }
        row = nAliasTableEntries;
        vask::setField(gAliasTable[row].alias, nameWidth, alias);
        const int cc = addAliasToXRefTable(&gAliasTable[row], row);
        if (cc != 0)
            return cc;
        // Counted only once it is indexed: if that fails, the row stays outside the table and is
        // overwritten by the next add.
        ++nAliasTableEntries;
    }
    vask::setField(gAliasTable[row].name, nameWidth, name);
    return 0;
}

// The pointer leads into the table itself, so it ends with freeAliasTable.
const char* getAliasFromTable(const char* name)
{
    if (name == nullptr || gAliasTable == nullptr)
        return nullptr;
    const int row = getTableIndex(name, nullptr, 0, gAliasTable, nAliasTableEntries, offsetof(AliasRecord, name),
                                  sizeof(AliasRecord));
    return row >= 0 ? gAliasTable[row].alias : nullptr;
}

const char* resolveAliasFromTable(const char* alias)
{
    const int row = alias != nullptr ? rowOfAlias(alias) : -1;
    return row >= 0 ? gAliasTable[row].name : nullptr;
}

int RegisterPropertyAlias(const char* localName, const char* property, const char* alias)
{
    const ExportListItem* item = localName != nullptr ? getExportListItem(localName) : nullptr;
    if (item == nullptr || firstPropertyEntry(item, property, false) == nullptr)
        return 161;
    if (alias == nullptr || alias[0] == '\0')
        return 20;
    // The table goes first, so a refused alias leaves the entries untouched.
    const int cc = addAliasToTable(property, alias);
    if (cc != 0)
        return cc;
    vask::forEachOfName(item, property, [alias](PropertyListStruct* entry) {
        vask::setField(entry->alias, sizeof entry->alias, alias);
    });
    return 0;
}

int RegisterLocalAlias(const char* localName, const char* alias)
{
    ExportListItem* item = localName != nullptr ? getExportListItem(localName) : nullptr;
    if (item == nullptr)
        return 86;
    vask::setField(item->localAlias, 6, alias);
    feclog("Register local alias %.6s for %.6s", alias != nullptr ? alias : "", localName);
    return 0;
}

void freeAliasTable()
{
    if (AliasXRefTable != nullptr) {
        for (int i = 0; i < aliasXRefHeads; ++i)
            while (AliasXRefTable[i] != nullptr) {
                XRefNode* node = AliasXRefTable[i];
                AliasXRefTable[i] = node->next;
                std::free(node);
            }
        std::free(AliasXRefTable);
        AliasXRefTable = nullptr;
    }
    std::free(gAliasTable);
    gAliasTable = nullptr;
    nAliasTableEntries = 0;
    // Back to the default, so that the next allocation does not keep a size grown by an earlier
    // load.
    maxAliasEntries = defaultAliasEntries;
}
