#ifndef VASK_SRVQUERY_INTERNAL_H
#define VASK_SRVQUERY_INTERNAL_H

// Shared by the stock and meta handlers of the srvquery unit: the request of a contract as
// terminated texts and whole formats, fixed-width text answers and the property query
// records a module's query function lists.

#include <cstdint>

#include "runtime/codes.h"
#include "srvquery_access_bits.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_tables.h"

namespace vask::query {

using namespace vask::codes;
using namespace vask::srvquery;  // the access bits

// The request of a contract as its handler reads it.
struct Request {
    explicit Request(Contract* contract);
    Contract* c;
    ContractHeader& h;
    ExportListItem* item;  // the contract's module, null for none
    char property[64 + 1];
    char device[64 + 1];
    char eqm[6 + 1];
    int n;  // the requested size
    int formatOut, formatIn;  // whole codes
    int sizeIn;
    bool write;

    // 86 without module, 73 when a size is needed and none was asked for, else 0.
    int refused(bool sizeNeeded) const;
};

// The width of a fixed name format (NAME8 .. NAME64; NAME8 only with withName8), 0 for other
// formats.
int nameFormatWidth(int format, bool withName8 = true);
// True for char and the fixed name formats.
bool isTextFormat(int format);
// Copies at most sourceWidth characters of text (null: none) into length bytes, zero-padded;
// no terminator when the text fills them.
void putText(void* out, int length, const char* text, int sourceWidth);
// True when the text holds no control character: a file line keeps it whole.
bool isOneLine(const char* text);
// True for a name a file of rows keeps as one field of one line: no control character and
// no ','.
bool fitsCsvField(const char* text);
// Lowers (or sets) the contract's returned size.
void answerSize(Contract* contract, int size);
// A list of rows: with code 0 a shorter one than asked lowers the returned size; the code.
int answerRows(Contract* contract, int code, int rows, int asked);
// True, with the number, for '#' followed by a decimal number (sign allowed).
bool deviceNumberForm(const char* device, long* number);

// The number of the device a per-device handler addresses, or a negated code: refused's
// codes, 35 not a device of the module, 152 no device table (when the handler needs one).
int addressedDevice(const Request& r, bool sizeNeeded, bool needTable);

// A view on one record of a module's property query answer, current ("PRPQSr4") or legacy
// ("XPQS") alike.
struct QueryRecord {
    const char* property;
    int propertyWidth;
    const char* description;
    const char* units;
    float min, max;
    std::uint8_t graphType;
    const char* rangeUnits;
    float rangeMin, rangeMax;

    // The record's property is name, compared over the record's width (32 characters in a
    // legacy record), case ignored.
    bool names(const char* name) const;
};

// The records a module's query function (legacy or current) lists for the device: 0 with
// count() records through record(i); 36 no array; the negated count when it is below 1; -1
// when the module has no such function.
class QueryRecords {
public:
    int load(ExportListItem* item, const char* device, bool legacy);
    // The records of the legacy function, else of the current one.
    int loadFirst(ExportListItem* item, const char* device);
    int count() const { return count_; }
    QueryRecord record(int i) const;

private:
    const PrpQueryRow* rows_ = nullptr;
    const XPrpQueryRow* legacy_ = nullptr;
    int count_ = 0;
};

} // namespace vask::query

#endif
