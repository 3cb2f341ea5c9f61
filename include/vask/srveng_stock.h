#ifndef VASK_SRVENG_STOCK_H
#define VASK_SRVENG_STOCK_H

// The server engine's stock and meta properties as clients and the engine classify them:
// the stock table, the modifier table and the name splits.

#include <cstdint>

// One row of the stock property table. Rows of one name stand together; the first is its
// primary row, the others document further accepted formats.
struct StockPropertyRecord {
    char name[64];
    std::int32_t sizeOut;  // records for a tagged structure, bytes for an untagged one
    std::int32_t sizeIn;
    std::int16_t formatOut;  // 767: none
    std::int16_t formatIn;
    std::int16_t access;     // 1 read, 2 write, 3 both
    std::int16_t arrayType;
    char tag[16];
    char description[64];
    std::int32_t ownThread;  // -1: the engine calls it in a thread of its own
    std::int32_t fecWide;    // -1: legal without an equipment module
};
extern const StockPropertyRecord gStockProperty[];
extern const int gNrStockProperties;

// 3 for a stock property every server answers (any case) or a name holding '*'; 0 otherwise
// and for none.
int IsStockProperty(const char* name);

// Which meta handler answers a modifier.
enum class MetaHandler { egu, hist, historyReadBack, names, description, url, gate };
struct StockModifierRecord {
    char suffix[16];  // with its leading '.'
    MetaHandler handler;
    std::int32_t ownThread;  // -1 true
    std::int32_t infix;      // -1: may stand anywhere in a name, an argument behind it
};
extern const StockModifierRecord StockModifier[];
extern const int NrStockModifiers;

// Splits a name (at most 64 characters) into base and modifier: the modifier number (row + 1)
// or 0. base and modifier (the text behind the cut's dot), when given, receive terminated
// copies of at most 64 characters (65 bytes). A non-zero excludeArchive skips the ".AR"
// modifiers.
int IsMetaProperty(const char* name, char* base, char* modifier, int excludeArchive);
// -1 when the first modifier row containing the text is answered by the gate handler.
int usesGateFunction(const char* modifier);
// The default output of a modifier (text without its dot): selector 4 (outputs untouched:
// keep the property's own), 2 (take the size, keep the property's format), 14 (a list of
// names: the device count replaces the size) or 0 (take both).
int getMetaFormatAndSize(const char* modifier, std::int16_t* format, std::int32_t* size);

#endif
