#ifndef VASK_SRVENG_STOCK_H
#define VASK_SRVENG_STOCK_H

// The server engine's stock and meta properties as clients and the engine classify them:
// the stock table with its index, the modifier table, the name splits and the helpers with
// which every stock and meta handler reads its input and stamps its output.

#include <cstdint>

#include "vask/srvdbase_tables.h"

struct Contract;
struct ContractHeader;
struct ExportListItem;

// Answers one stock or meta property for a contract: its input data, its output buffer; a
// completion code.
typedef int (*StockHandler)(Contract* contract, void* dataIn, void* dataOut);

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
    StockHandler handler;
    std::int32_t ownThread;  // -1: the engine calls it in a thread of its own
    std::int32_t fecWide;    // -1: legal without an equipment module
};
extern const StockPropertyRecord gStockProperty[];
extern const int gNrStockProperties;

// The index over the primary rows (103 chains); built once when the server's services
// start, freed with the server's memory. Until then lookups scan the table.
constexpr int stockPropXRefHeads = 103;
extern XRefNode* StockPropXRefTable[stockPropXRefHeads];
// 0, or 74 out of memory (the rows indexed so far stay).
int makeStockPropXRefTable();
void freeStockPropXRefTable();
// The primary row of a stock property (any case), or -1.
int getStockPropertyIndex(const char* name);

// The answer to a field of a name that no registered property resolves: 167 when the stock
// property's structure has the field (its tag then in the module's callInfo), else 36.
int stockFieldResult(ExportListItem* item, const char* name, const char* field);

// 3 for a stock property every server answers (any case) or a name holding '*'; 0 otherwise
// and for none.
int IsStockProperty(const char* name);
// The primary row's server-wide flag (-1: legal without a module); 0 for a name not stock.
int IsFecProperty(const char* name);
// -1 when the property's value cannot change while the server runs.
int IsStaticProperty(const char* name);

struct StockModifierRecord {
    char suffix[16];  // with its leading '.'
    StockHandler handler;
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

// Whether the module itself serves a gate modifier of the header's property: 1 (elements as
// booleans, 1 when all mask bits are set), 2 (elements masked), 4 (the channels whose device
// passes the mask) or 0 (the gate handler answers). base (at least 65 bytes) receives the
// property name, cut before the modifier when one applies; mask the modifier's argument.
int IsGatedModifier(const ContractHeader* header, char* base, std::uint32_t* mask);
// -1 for INT16, BYTE, INT32, UINT16 and UINT32.
int isGateableInteger(int format);

// The helpers of the handlers. A text argument of the input into dest (length bytes cleared
// first, no terminator added): 0, 20, 73 or 2.
int getStringFromInputField(const ContractHeader* header, const void* dataIn, char* dest, int length);
// The text length of one output element of the format byte (format minus 512) for count
// elements at most limit long: the length, or -2 or -23.
int getStringFormatLength(int formatByte, int count, int limit);
// Answers one number in the header's output format: 0, 73 (not one element) or 2.
int T_numQuery(const ContractHeader* header, void* dataOut, std::int32_t value);
// The first input element as an int32: the conversion's code.
int getInputInt32(const ContractHeader* header, const void* dataIn, std::int32_t* value);
// Stamps the contract with the server's data time stamp and system stamp.
void touchStkMetaData(Contract* contract);
// A size of 0 or more, a time stamp above 1, stamps above 0 replace the contract's.
void assignStkMetaData(Contract* contract, double timeStamp, std::int32_t sysStamp, std::int32_t userStamp,
                       std::int32_t size);

#endif
