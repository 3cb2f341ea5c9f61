#ifndef VASK_SRVQUERY_PROPS_INTERNAL_H
#define VASK_SRVQUERY_PROPS_INTERNAL_H

// What the property lists ("PROPS", "METAPROPS", "STOCKPROPS") share: the asked name and
// pattern, the per-thread record caches and the forms in which records and names are answered.

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_tables.h"

namespace vask::props {

using namespace vask::codes;
constexpr int listMayDependOnDevice = 0x4000;

constexpr int nameWidth = 64;
constexpr int prpqsSize = 432, xpqsSize = 224, pqsxSize = 188, pqsSize = 68, ustringSize = 96;

// The width of a fixed-name output format byte (16, 32, 48, 64), 0 for any other.
int nameFormatWidth(int formatByte);

// The module the request's header names, or null.
ExportListItem* headerModule(const ContractHeader& header);

// Copies what fits of a fixed-width field into another.
void copyField(char* to, std::size_t toWidth, const char* from, std::size_t fromWidth);

// The names of the device's own property list, when the device is registered and has one (else
// none), copied under the attributes' lock: the module's removal of the device frees the list
// after that lock. Whether a property is among them.
using OwnPropertyNames = std::vector<std::array<char, nameWidth>>;
OwnPropertyNames devicePropertyList(const ExportListItem* item, const char* device);
bool listedIn(const OwnPropertyNames& names, const char* property);

// The text of the request's input, at most 64 characters: 0, or the code of a bad input.
// No input leaves the text empty.
int inputText(const ContractHeader& header, const void* dataIn, char (&text)[nameWidth + 1]);

// A property name asked for: the registered name it stands for and, when it came through the
// alias table, the alias under which it is answered.
struct AskedName {
    char name[nameWidth + 1] = {};
    char alias[nameWidth + 1] = {};
    bool given() const { return name[0] != '\0'; }
};
AskedName askedName(const char (&text)[nameWidth + 1]);

// A wildcard property name routed to the list ("A*", never "*" alone).
struct NamePattern {
    bool active = false;
    char prefix[nameWidth + 1] = {}, suffix[nameWidth + 1] = {}, infix[nameWidth + 1] = {};
    bool matches(const char* name) const;
};
NamePattern patternOf(const ContractHeader& header);

// What a property list is asked for: the routed pattern and the input's text. 0, or the code
// of a request that cannot be answered (73 nothing asked for, 20 no output, a bad input).
struct ListRequest {
    NamePattern pattern;
    char text[nameWidth + 1] = {};
};
int readListRequest(const Contract& contract, const void* dataIn, const void* dataOut, ListRequest* request);

// Keeps, in place, the records the pattern matches or, without one, those of the asked name
// (renamed to its alias, each counting the kept ones as overloads): the number kept.
int filterRows(PrpQueryRow* rows, int count, const NamePattern& pattern, const AskedName& asked);

// The calling thread's cache with room for count records at least, grown when smaller (and
// logged); null when out of memory, the cache then as it was.
PrpQueryRow* cacheRows(std::vector<PrpQueryRow>& cache, int count);

// The record size of the structure answer the output tag and requested bytes choose, or a
// negated code; pqsBytes is the size whose fit selects the short form.
int recordLayout(const char* tag, int requestedBytes, int pqsBytes);
// Writes one record in the chosen form (recordLayout's size).
void writeRecord(const PrpQueryRow& row, int layout, unsigned char* dest);

// Lists the names of the rows at width, each unless equal (case ignored over the width) to one
// of the last `remember` names listed: the number listed.
int listNames(const PrpQueryRow* rows, int count, int width, int remember, unsigned char* out);
// The same as USTRING elements (compared over 32 characters, case kept), the format as it is
// answered: the format byte, or with fmt::byte_offset the whole DataFormat.
int listUstrings(const PrpQueryRow* rows, int count, int remember, int formatOffset, unsigned char* out);
void writeUstring(const PrpQueryRow& row, int formatOffset, unsigned char* dest);
// The element count an adjustable STRING output carries in its tag, or 0 when it is none.
int stringCapacity(const char (&tag)[16]);
// Appends the row's name and a NUL when they fit in room characters: false when not.
bool packName(const PrpQueryRow& row, char* out, int room, int* used);

} // namespace vask::props

#endif
