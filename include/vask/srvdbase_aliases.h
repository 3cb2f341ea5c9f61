#ifndef VASK_SRVDBASE_ALIASES_H
#define VASK_SRVDBASE_ALIASES_H

// The process-wide alias table: other names under which registered properties (and local
// names) are published, loaded once from "alias.csv" (or "fec.xml") and grown through
// addAliasToTable. Written during configuration; not locked.

#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/srvdbase_tables.h"

constexpr int aliasXRefHeads = 103;

extern AliasRecord* gAliasTable;  // NAME, ALIAS (64 characters each, not terminated when full)
extern int maxAliasEntries;       // capacity in rows (1024)
extern int nAliasTableEntries;
extern XRefNode** AliasXRefTable;  // 103 chains by ALIAS; null until built
extern CsvDb csvAliasFileDb;       // NAME, ALIAS (char 64 each)

// Loads the table once: 0, 135 rows already there, 38 configuration compiled in, 42 no file
// (of the module; the common one is not tried while common files are ignored), 60, or the
// reader's code.
int GetAliasTable(const char* localName);
// Rewrites the module's own alias file when it has one, else the common one: 0, 42, 21.
int dumpAliasTable(const char* localName);
// Adds the alias or points an existing one at name: 0, 141 invalid alias, 77 full, 60, 74.
int addAliasToTable(const char* name, const char* alias);
int addAliasToXRefTable(const AliasRecord* row, int index);
int makeAliasXRefTable();
// The ALIAS of the first row named name / the NAME of the row of alias (64 characters, not
// terminated when full), or null.
const char* getAliasFromTable(const char* name);
const char* resolveAliasFromTable(const char* alias);
// 161 not registered, 20 no alias, addAliasToTable's failure, or 0.
int RegisterPropertyAlias(const char* localName, const char* property, const char* alias);
// 86 no such module, else 0.
int RegisterLocalAlias(const char* localName, const char* alias);
// Frees the table and its cross-reference (server teardown).
void freeAliasTable();

#endif
