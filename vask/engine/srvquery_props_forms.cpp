// The asked name, the pattern and the answer forms the property lists share.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/fixed_text.h"
#include "srvquery_internal.h"
#include "srvquery_props_internal.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_wildcards.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace vask::props {

namespace {

// Turns a property list request into a wildcard pattern or an asked name, narrows the gathered
// rows to it, and writes rows out as records or names. readListRequest yields the pattern and the
// input text; askedName resolves the text through the alias table, and filterRows applies the one
// or the other to the rows, for which cacheRows finds room. recordLayout then picks the structure
// size that writeRecord expects, while listNames, listUstrings and packName serve the name forms.
// The caches belong to the callers, and the functions here keep no state of their own between
// calls.
constexpr int ustringNameWidth = 32, ustringDescriptionWidth = 48;

// A number at its offset of a wire record (host order).
template <typename T>
void put(unsigned char* dest, int offset, T value)
{
    // Copied as bytes, since an offset in a caller's buffer need not be aligned for T.
    std::memcpy(dest + offset, &value, sizeof value);
}

// The short forms cut each text to their width; the layouts are wire records, field by field.
void writeXpqs(const PrpQueryRow& r, unsigned char* d, int size)
{
    std::memcpy(d, r.property, 32);
    std::memcpy(d + 32, r.description, 64);
    // The redirection's first 16 characters of the target's server and of its property.
    std::memcpy(d + 96, r.redirection + 32, 16);
    std::memcpy(d + 112, r.redirection + 128, 16);
    std::memcpy(d + 128, r.tagOut, 8);
    std::memcpy(d + 136, r.tagIn, 8);
    std::memcpy(d + 144, r.units, 16);
    put<float>(d, 160, r.min);
    put<float>(d, 164, r.max);
    put<std::int32_t>(d, 168, r.sizeOut);
    put<std::int32_t>(d, 172, r.sizeIn);
    put<std::int32_t>(d, 176, r.overloads);
    put<std::int16_t>(d, 180, r.historyShort);
    put<std::int16_t>(d, 182, r.historyLong);
    d[184] = r.formatOut;
    d[185] = r.formatIn;
    d[186] = r.access;
    d[187] = r.graphType;
    // Both forms share their first 188 bytes. Going on for the short one would write into the next
    // record of a packed array.
    if (size == pqsxSize)
        return;
    std::memcpy(d + 188, r.rangeUnits, 16);
    put<float>(d, 204, r.rangeMin);
    put<float>(d, 208, r.rangeMax);
    put<std::int16_t>(d, 212, r.numRows);
    put<std::int16_t>(d, 214, r.rowSize);
    put<std::int16_t>(d, 216, r.arrayType);
    std::memcpy(d + 218, r.reserved, sizeof r.reserved);
}

void writePqs(const PrpQueryRow& r, unsigned char* d)
{
    std::memcpy(d, r.property, 32);
    std::memcpy(d + 32, r.description, 32);
    // The size is narrowed to the 16 bits this form has for it: 32 + 32 + 2 + 1 + 1 make its 68
    // bytes.
    put<std::int16_t>(d, 64, static_cast<std::int16_t>(r.sizeOut));
    d[66] = r.formatOut;
    d[67] = r.access;
}

bool sameName(const char* a, const char* b, int width, bool caseKept)
{
    const auto n = static_cast<std::size_t>(width);
    return caseKept ? std::strncmp(a, b, n) == 0 : strncasecmp(a, b, n) == 0;
}

// Writes the rows' names, each unless equal to one of the last `remember` (1 or 2) listed.
template <typename Write>
int listDistinct(const PrpQueryRow* rows, int count, int width, int remember, bool caseKept, Write write)
{
    // These point into the rows rather than copy them, so the rows must stay in place during the
    // walk.
    const char* recent[2] = {};  // the newest last
    int listed = 0;
    for (int k = 0; k < count; ++k) {
        const char* name = rows[k].property;
        bool repeated = false;
        // With `remember` 1 the loop starts at the newest name, with 2 it sees both. For the names
        // A, B, A the second A is dropped with 2 but listed again with 1.
        for (int j = 2 - remember; j < 2; ++j)
            repeated = repeated || (recent[j] != nullptr && sameName(recent[j], name, width, caseKept));
        if (repeated)
            continue;
        // The slot advances for listed rows only, so skipped ones leave no gap in the output.
        write(rows[k], listed++);
        recent[0] = recent[1];
        recent[1] = name;
    }
    return listed;
}

} // namespace

ExportListItem* headerModule(const ContractHeader& header)
{
    // The six characters may fill the header's field without a NUL; the seventh byte here supplies
    // it.
    char name[6 + 1] = {};
    std::memcpy(name, header.eqm, 6);
    return getExportListItem(name);
}

void copyField(char* to, std::size_t toWidth, const char* from, std::size_t fromWidth)
{
    // No terminator is added, and a narrower source leaves the rest of the target as it was.
    std::memcpy(to, from, std::min(toWidth, fromWidth));
}

int readListRequest(const Contract& contract, const void* dataIn, const void* dataOut, ListRequest* request)
{
    if (contract.sizeElements == 0)
        return cc_illegal_read_write;
    if (dataOut == nullptr)
        return cc_argument_list_error;
    // A request may carry both a pattern and a text; filterRows then lets the pattern decide.
    request->pattern = patternOf(contract.header);
    return inputText(contract.header, dataIn, request->text);
}

int nameFormatWidth(int formatByte)
{
    // The property lists answer no NAME8 names.
    return vask::query::nameFormatWidth(formatByte + fmt::byte_offset, false);
}

int inputText(const ContractHeader& header, const void* dataIn, char (&text)[nameWidth + 1])
{
    std::memset(text, 0, sizeof text);
    if (header.inputSize == 0)
        return 0;
    if (dataIn == nullptr)
        return cc_argument_list_error;
    const int length = getStringFormatLength(header.inputFormat, header.inputSize, nameWidth);
    // A negative length is a negated code, turned positive again for the caller.
    if (length < 0)
        return -length;
    // Copying stops at the first NUL within the length, so bytes behind it are not carried over.
    // The 65th, zeroed byte keeps even a full 64-character text terminated.
    std::memcpy(text, dataIn, static_cast<std::size_t>(strnlen(static_cast<const char*>(dataIn),
                                                               static_cast<std::size_t>(length))));
    return 0;
}

AskedName askedName(const char (&text)[nameWidth + 1])
{
    AskedName asked;
    std::memcpy(asked.name, text, sizeof asked.name);
    // The text counts as its own name until an alias is found; the early returns leave the alias
    // empty.
    if (text[0] == '\0' || nAliasTableEntries <= 0)
        return asked;
    const char* target = resolveAliasFromTable(text);
    if (target == nullptr)
        return asked;
    const FieldText<nameWidth> name(*reinterpret_cast<const char(*)[nameWidth]>(target));
    // An alias whose target is reported as a meta property stays unresolved, and rows are then
    // compared with the text as it was asked.
    if (IsMetaProperty(name.c_str(), nullptr, nullptr, 0) != 0)
        return asked;
    std::memcpy(asked.alias, text, sizeof asked.alias);
    std::memcpy(asked.name, name.c_str(), sizeof asked.name);
    return asked;
}

bool NamePattern::matches(const char* name) const
{
    // A row's name may fill its 64 characters without a NUL, while the matching below needs a
    // terminated string.
    const FieldText<nameWidth> text(*reinterpret_cast<const char(*)[nameWidth]>(name));
    return wildcardMatches(text.c_str(), prefix, static_cast<int>(std::strlen(prefix)), suffix,
                           static_cast<int>(std::strlen(suffix)), infix, static_cast<int>(std::strlen(infix))) != 0;
}

NamePattern patternOf(const ContractHeader& header)
{
    NamePattern pattern;
    const FieldText<nameWidth> property(header.property);
    if (std::strchr(property.c_str(), '*') == nullptr || std::strcmp(property.c_str(), "*") == 0)
        return pattern;
    pattern.active = true;
    getWildcardTokens(property.c_str(), pattern.prefix, pattern.suffix, pattern.infix);
    return pattern;
}

int filterRows(PrpQueryRow* rows, int count, const NamePattern& pattern, const AskedName& asked)
{
    // With nothing to filter by, the rows keep their own overload counts too.
    if (!pattern.active && !asked.given())
        return count;
    int kept = 0;
    for (int k = 0; k < count; ++k) {
        const bool keep = pattern.active ? pattern.matches(rows[k].property)
                                         : strncasecmp(rows[k].property, asked.name, nameWidth) == 0;
        // kept never exceeds k, so the move overwrites no row that is still to be examined.
        if (keep)
            rows[kept++] = rows[k];
    }
    if (pattern.active)
        return kept;
    for (int k = 0; k < kept; ++k) {
        if (asked.alias[0] != '\0') {
            // Cleared first, so that no tail of a longer registered name can follow the alias.
            std::memset(rows[k].property, 0, sizeof rows[k].property);
            copyToField(rows[k].property, sizeof rows[k].property, asked.alias);
        }
        // Three rows kept for one asked name each say 3.
        rows[k].overloads = kept;
    }
    return kept;
}

PrpQueryRow* cacheRows(std::vector<PrpQueryRow>& cache, int count)
{
    // A cache starts as large as the server's work area; only growth beyond is worth a line.
    const std::size_t workArea = srvWorkAreaSize / sizeof(PrpQueryRow);
    // At least one row is wanted, so that a count of 0 still yields a pointer distinct from the
    // null of a failure.
    const auto wanted = static_cast<std::size_t>(std::max(count, 1));
    if (cache.size() >= wanted)
        return cache.data();
    try {
        // Built apart and swapped in once it exists, which is what leaves the cache intact on
        // failure. Old rows are not carried over, and pointers from earlier calls on this cache
        // become invalid.
        std::vector<PrpQueryRow> larger(std::max(wanted, cache.empty() ? workArea : 0));
        cache.swap(larger);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (wanted > workArea)
        feclog("re-alloc property query buffer space (%d bytes)", static_cast<int>(wanted * sizeof(PrpQueryRow)));
    return cache.data();
}

int recordLayout(const char* tag, int requestedBytes, int pqsBytes)
{
    // The tag alone does not decide: when the bytes are no whole number of its records, the later
    // tests choose.
    if (requestedBytes % prpqsSize == 0 && std::strncmp(tag, "PRPQSr4", 16) == 0)
        return prpqsSize;
    if (requestedBytes % xpqsSize == 0 && std::strncmp(tag, "XPQS", 16) == 0)
        return xpqsSize;
    // 376 bytes are two records of 188; 136 are not a multiple of that but are two of 68. A size
    // that fits both, such as 3196, gets the long form because it is tested first.
    if (pqsBytes % pqsxSize != 0)
        return pqsBytes % pqsSize == 0 ? pqsSize : -cc_illegal_format;
    return pqsxSize;
}

void writeRecord(const PrpQueryRow& row, int layout, unsigned char* dest)
{
    switch (layout) {
    // The row goes out as it lies in memory, so changing PrpQueryRow's members changes this wire
    // form.
    case prpqsSize: std::memcpy(dest, &row, sizeof row); return;
    case pqsSize: writePqs(row, dest); return;
    default: writeXpqs(row, dest, layout); return;
    }
}

int listNames(const PrpQueryRow* rows, int count, int width, int remember, unsigned char* out)
{
    // Comparing over the output width matters: at width 16, neighbours that differ only from the
    // 17th character on would look identical to the client and are listed once.
    return listDistinct(rows, count, width, remember, false, [&](const PrpQueryRow& row, int slot) {
        unsigned char* dest = out + static_cast<std::size_t>(slot) * static_cast<std::size_t>(width);
        std::memset(dest, 0, static_cast<std::size_t>(width));
        std::memcpy(dest, row.property, static_cast<std::size_t>(width));
    });
}

void writeUstring(const PrpQueryRow& row, int formatOffset, unsigned char* dest)
{
    // Bytes 4 to 11 are set by no field below and go out as zeros.
    std::memset(dest, 0, ustringSize);
    put<std::int32_t>(dest, 0, row.sizeOut);
    put<std::int32_t>(dest, 12, row.formatOut + formatOffset);
    std::memcpy(dest + 16, row.property, ustringNameWidth);
    std::memcpy(dest + 48, row.description, ustringDescriptionWidth);
}

int listUstrings(const PrpQueryRow* rows, int count, int remember, int formatOffset, unsigned char* out)
{
    return listDistinct(rows, count, ustringNameWidth, remember, true, [&](const PrpQueryRow& row, int slot) {
        writeUstring(row, formatOffset, out + static_cast<std::size_t>(slot) * ustringSize);
    });
}

int stringCapacity(const char (&tag)[16])
{
    const FieldText<16> text(tag);
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // "80" gives 80, "abc" fails the end test and "-5" the sign test. The upper bound keeps the
    // cast to int from changing the value.
    return end != text.c_str() && n > 0 && n <= 0x7FFFFFFF ? static_cast<int>(n) : 0;
}

bool packName(const PrpQueryRow& row, char* out, int room, int* used)
{
    const int length = static_cast<int>(strnlen(row.property, sizeof row.property));
    // The NUL counts: with room 10 and 4 used, a name of 5 just fits (4 + 5 + 1) and one of 6 does
    // not. A refusal leaves both the buffer and the used count alone.
    if (*used + length + 1 > room)
        return false;
    std::memcpy(out + *used, row.property, static_cast<std::size_t>(length));
    out[*used + length] = '\0';
    *used += length + 1;
    return true;
}

} // namespace vask::props
