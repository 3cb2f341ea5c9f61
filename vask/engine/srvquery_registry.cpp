// What a server tells of its registries: structures and bitfields, the name servers it knows
// and its property aliases, to which a client may add one.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "srvquery_internal.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/srvdbase_exports.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "transport/dblib_lock.h"
#include "srvquery_access_bits.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

// Both widths exclude the terminator, so buffers are declared one byte longer.
constexpr int tagWidth = 16, nameWidth = 64;
constexpr int logError = 2;

// Shared by the list and its count, so that both apply the same choice for the same device name.
bool allStructures(const Request& r)
{
    return strcasecmp(r.device, "ALL") == 0;
}

// A list of names: its element width (a name format's) and capacity, the contract stamped;
// the width, or a negated code.
int startList(const Request& r, int* capacity)
{
    // Callers tell failure by the sign: a negative result is turned positive and returned to the
    // client. On success the capacity is the smaller of the element count and the output size, for
    // example 4 for 10 and 4.
    if (r.n == 0)
        return -cc_illegal_read_write;
    const int width = getStringFormatLength(r.formatOut - fmt::byte_offset, r.n, 0);
    if (width < 0)
        return width;
    // Reached only after both checks, so a refused request leaves the contract's metadata and the
    // capacity alone.
    touchStkMetaData(r.c);
    *capacity = std::min(r.n, r.h.outputSize);
    return width;
}

// The structure or bitfield tag the input names: 0, or the code that ends the call.
int inputTag(const Request& r, const void* dataIn, char (&tag)[tagWidth + 1])
{
    // Needs both room for an answer and an input element; the tag buffer has one byte more than
    // the 16 characters passed as the limit.
    if (r.n == 0 || r.sizeIn == 0)
        return cc_illegal_read_write;
    return getStringFromInputField(&r.h, dataIn, tag, tagWidth);
}

} // namespace

// The count goes in as the number of names that fit and comes back as the number of names found,
// which answerRows then uses to shorten the answer.
int structListQuery(Contract* contract, void*, void* dataOut)
{
    const Request r(contract);
    // isTextFormat also accepts plain characters, which have no element width to list names by, so
    // they are excluded separately.
    if (!isTextFormat(r.formatOut) || r.formatOut == fmt::char_)
        return cc_illegal_format;
    touchStkMetaData(contract);
    int count = r.n;
    const int cc = getRegisteredStructNames(dataOut, &count, r.formatOut, r.formatOut == fmt::name64, allStructures(r));
    return answerRows(contract, cc, count, r.n);
}

int nstructListQuery(Contract* contract, void*, void* dataOut)
{
    const Request r(contract);
    touchStkMetaData(contract);
    int count = 0;
    // A null buffer with a count of 0 asks for the number alone. Any code other than 0 ends the
    // call before a number is written.
    if (const int cc = getRegisteredStructNames(nullptr, &count, 0, 0, allStructures(r)))
        return cc;
    return T_numQuery(&contract->header, dataOut, count);
}

// The input's tag selects the structure; the row count is passed in as the room available and
// replaced by the number to report.
int taggedStructQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    char tag[tagWidth + 1] = {};
    if (const int cc = inputTag(r, dataIn, tag))
        return cc;
    touchStkMetaData(contract);
    int rows = r.n;
    const int cc = queryStructFormat(tag, dataOut, r.formatOut, &rows);
    return answerRows(contract, cc, rows, r.n);
}

int bitfieldStructQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    char tag[tagWidth + 1] = {};
    if (const int cc = inputTag(r, dataIn, tag))
        return cc;
    // The output is filled as an array of BitFieldFormatEntry, so no other format may reach the
    // cast below.
    if (r.formatOut != fmt::name16i)
        return cc_illegal_format;
    touchStkMetaData(contract);
    int count = r.n;
    const int cc = queryBitfieldFormat(nullptr, tag, static_cast<BitFieldFormatEntry*>(dataOut), &count);
    return answerRows(contract, cc, count, r.n);
}

// Copies the address of each known name server into one element. With three servers and room for
// two, the first two are returned; with room for ten, the size becomes 3.
int getEnsList(Contract* contract, void*, void* dataOut)
{
    const Request r(contract);
    int capacity = 0;
    const int width = startList(r, &capacity);
    if (width < 0)
        return -width;
    int count = 0;
    // The list is replaced under the tables' lock (a client of the process started again).
    const vask::ScopedSystemMutex tables(hSrvTblMutex);
    // Without the lock the loop body does not run, and the client gets an empty list with code 0
    // rather than an error. Holding it keeps the table and its length in step while they are read.
    for (; tables.held() && NameServer != nullptr && count < numNameServers && count < capacity; ++count)
        putText(static_cast<char*>(dataOut) + static_cast<long>(count) * width, width, NameServer[count].ipAddr,
                sizeof NameServer[count].ipAddr);
    return answerRows(contract, 0, count, r.n);
}

// Writes the table as pairs, the name in one element and its alias in the next, so the size
// reported is twice the number of entries.
int getServerAliasList(Contract* contract, void*, void* dataOut)
{
    const Request r(contract);
    int capacity = 0;
    const int width = startList(r, &capacity);
    if (width < 0)
        return -width;
    auto* out = static_cast<char*>(dataOut);
    int count = 0;
    // Both halves must fit before a pair is started: a capacity of 5 gives two pairs and a size of
    // 4.
    for (int i = 0; gAliasTable != nullptr && i < nAliasTableEntries && count + 2 <= capacity; ++i) {
        putText(out + static_cast<long>(count++) * width, width, gAliasTable[i].name, nameWidth);
        putText(out + static_cast<long>(count++) * width, width, gAliasTable[i].alias, nameWidth);
    }
    return answerRows(contract, 0, count, r.n);
}

// Takes exactly two names, the original and its alias. All checks come before the table is
// changed, and the table is changed before the file is written.
int addAlias(Contract* contract, void* dataIn, void*)
{
    const Request r(contract);
    if (!r.write)
        return cc_illegal_read_write;
    if (!(contract->header.access & accessLastCall))
        return cc_illegal_mode;
    if (r.sizeIn != 2)
        return cc_dimension_error;
    // NAME16 to NAME64.
    const int width = nameFormatWidth(r.formatIn);
    // The width is 0 for formats that are no names and at most 8 for the shortest name, so one
    // comparison refuses both.
    if (width < tagWidth)
        return cc_illegal_format;
    if (dataIn == nullptr)
        return cc_illegal_read_write;
    touchStkMetaData(contract);
    // Zeroed and one byte longer than the widest name, so the copies end in a terminator even when
    // all 64 characters are used.
    char name[nameWidth + 1] = {}, alias[nameWidth + 1] = {};
    std::memcpy(name, dataIn, static_cast<std::size_t>(width));
    // The second element starts one width after the first, at byte 32 for NAME32.
    std::memcpy(alias, static_cast<const char*>(dataIn) + width, static_cast<std::size_t>(width));
    // The table is dumped to a file of separated fields, where a comma or control character would
    // break the entry apart.
    if (!fitsCsvField(name) || !fitsCsvField(alias))
        return cc_invalid_name;
    // A refusal here leaves the file as it was.
    if (const int cc = addAliasToTable(name, alias))
        return cc;
    const ExportListItem* item = r.item;
    // The alias stands in the table even when its file cannot keep it.
    if (const int cc = dumpAliasTable(item != nullptr ? item->localName : nullptr))
        feclogEx(logError, "cannot update alias file: %s", cc2str(cc));
    return 0;
}
