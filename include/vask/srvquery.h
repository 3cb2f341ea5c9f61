#ifndef VASK_SRVQUERY_H
#define VASK_SRVQUERY_H

// What the server's stock queries about itself offer the other units.

#include <cstdint>

struct ExportListItem;
struct PrpQueryRow;
struct StockPropertyRecord;
struct XPrpQueryRow;

// Properties.
// Switches of the property queries: list a property's alias name as a record of its own;
// answer every meta-property list empty. Both off at start.
extern int gAppendProperyAliasNamesToQueries;
extern int gIgnoreMetaPropertyQueries;
// The records of the module's registered properties (of the device's own list when the
// device has one), at most capacity: their number. namesOnly leaves out overloads;
// aliasResolved leaves out the alias copies.
int lclPrpQueryFcn(ExportListItem* item, const char* device, PrpQueryRow* rows, int capacity, int namesOnly,
                   int aliasResolved);
// A stock property row as a property query record.
void makeStockPrpQueryRow(const StockPropertyRecord& stock, PrpQueryRow* row);
// A record of the older form ("XPQS") as a property query record.
void prpQueryRowFromOlder(const XPrpQueryRow& older, PrpQueryRow* row);

#endif
