// Structure layouts learnt from the server that serves them (or from the local structure
// cache) into the structure registry, keyed to that server.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/swaplib_internal.h"
#include "vask/client_sync.h"
#include "vask/dblib_structcache.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/toolkit_client.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;

// An answer holds at most 63 fields and the closing row; a longer one is cut here, so it lacks its
// closing row and acquire refuses it.
constexpr int mostRows = 64;
constexpr short layoutAccess = 0x4081;  // READ, and the received row count reported
constexpr short layoutTimeoutMs = 200;
constexpr int endOfLayout = fmt::null;
constexpr char temporaryTag[] = "_tEmPoRaRy_";
constexpr char nextLayout[] = "_NEXT_";
constexpr std::size_t keyLength = 128;

// One row of the "STRUCTFORMAT" answer (NAME64DBLDBL); its fallback form is INTINT.
struct LayoutRow {
    char name[64];
    // Element count of the field; in the closing row, the record's total size.
    double count;
    double format;
};
// The rows are handed to the calls as raw data, so the members must lie without padding: 64 + 8 +
// 8 bytes.
static_assert(sizeof(LayoutRow) == 80, "NAME64DBLDBL row");
struct CountFormatRow {
    std::int32_t count;
    std::int32_t format;
};

// "/context/server/device" is served by "/context/server".
std::string layoutKey(const char* address)
{
    // Starts past a leading slash, so the second separator met is the one before the device:
    // "/TEST/SRV/DEV" stops at index 9 and gives "/TEST/SRV". The address must not be empty, since
    // address[1] is read first.
    std::size_t end = 1, separators = 0;
    for (; address[end] != '\0' && end < keyLength; ++end)
        if ((address[end] == '/' || address[end] == '\\') && ++separators == 2)
            break;
    return std::string(address, end);
}

int rowFormat(const LayoutRow& row)
{
    return static_cast<int>(row.format);
}

int rowCount(const LayoutRow& row)
{
    return static_cast<int>(row.count);
}

// The unnamed fallback rows in the named form: "field_<n>", the closing row named by the tag.
void nameRows(const std::vector<CountFormatRow>& pairs, int n, const char* tag, std::vector<LayoutRow>& rows)
{
    // rows must already hold n entries. With tag "ABC", a field row followed by the closing row
    // becomes "field_0" and "ABC".
    for (int i = 0; i < n; ++i) {
        LayoutRow& row = rows[static_cast<std::size_t>(i)];
        row = LayoutRow{};
        if (pairs[static_cast<std::size_t>(i)].format == endOfLayout)
            std::snprintf(row.name, sizeof row.name, "%.16s", tag);
        else
            std::snprintf(row.name, sizeof row.name, "field_%d", i);
        row.count = pairs[static_cast<std::size_t>(i)].count;
        row.format = pairs[static_cast<std::size_t>(i)].format;
    }
}

// The layout rows from the server, else from the cache: 0 or the code.
int askLayout(const char* address, const std::string& key, const char* tag, std::vector<LayoutRow>& rows,
              bool* fromCache)
{
    char text[16 + 1];
    std::snprintf(text, sizeof text, "%.16s", tag);
    DTYPE input{static_cast<std::uint32_t>(std::strlen(text)), fmt::char_, 0, 0, 0, 0, "", text};
    rows.assign(mostRows, LayoutRow{});
    DTYPE named{mostRows, fmt::name64dbldbl, 0, 0, 0, 0, "", rows.data()};
    int remote = ExecLinkEx(address, "STRUCTFORMAT", &named, &input, layoutAccess, layoutTimeoutMs);
    std::uint32_t received = named.elemCount;
    // Only this refusal leads to a second request in the unnamed form; other failures go straight
    // to the cache.
    if (remote == cc_illegal_format) {
        std::vector<CountFormatRow> pairs(mostRows);
        DTYPE plain{mostRows, fmt::intint, 0, 0, 0, 0, "", pairs.data()};
        remote = ExecLinkEx(address, "STRUCTFORMAT", &plain, &input, layoutAccess, layoutTimeoutMs);
        received = std::min<std::uint32_t>(plain.elemCount, mostRows);
        if (remote == 0)
            nameRows(pairs, static_cast<int>(received), tag, rows);
    }
    if (remote == 0) {
        rows.resize(std::min<std::uint32_t>(received, mostRows));
        return 0;
    }
    rows.assign(mostRows, LayoutRow{});
    DTYPE cached{mostRows, fmt::name64dbldbl, 0, 0, 0, 0, "", rows.data()};
    const int local = readStructCacheFile(key.c_str(), tag, &cached);
    if (local != 0) {
        // The remote code is kept only in this log line; the caller gets the cache's code.
        feclogEx(2, "acquire struct %.16s : %.32s (remote), %.32s (local)", tag, cc2str(remote), cc2str(local));
        return local;
    }
    feclog("acquire struct %.16s from local cache", tag);
    *fromCache = true;
    rows.resize(std::min<std::uint32_t>(cached.elemCount, mostRows));
    return 0;
}

// The received fields, from the last, against the entry's from its newest backwards; the
// entry must hold no further fields and the record size sealing gave to the received total.
bool sameLayout(const StructRegistryEntry* entry, const std::vector<LayoutRow>& rows)
{
    // The fields hang newest first, so the rows are walked backwards past the closing row: with
    // three rows, i takes 1 and then 0. rows must not be empty, or size() - 1 would wrap.
    const StructFieldEntry* field = entry->fields;
    for (std::size_t i = rows.size() - 1; i-- > 0; field = field->next) {
        const LayoutRow& row = rows[i];
        if (field == nullptr || field->count != rowCount(row) || field->format != rowFormat(row) ||
            strncasecmp(field->name, row.name, sizeof field->name) != 0)
            return false;
    }
    const int total = rowCount(rows.back());
    // A total below the entry's size counts as that size unless the length is variable: for size
    // 12, a total of 10 expects 12 and a total of 16 expects 16.
    const int sealedSize = !entry->variableLength && total < entry->size ? entry->size : total;
    return field == nullptr && entry->recordSize == sealedSize;
}

// Under the registry's lock, which the caller holds while it uses the entry found.
StructRegistryEntry* matchingEntry(const char* tag, const std::vector<LayoutRow>& rows)
{
    // Several entries can share a tag with different layouts, so after a mismatch the search goes
    // on from the entry behind it.
    for (StructRegistryEntry* e = findstructEx(tag, nullptr); e != nullptr; e = findstructEx(tag, nextLayout, e->next))
        if (sameLayout(e, rows))
            return e;
    return nullptr;
}

int acquire(const char* address, const char* tag, int count);

// A nested structure's field is named "<tag>member": its layout comes first.
int nestedSize(const char* address, const LayoutRow& row, int* size)
{
    // For "<INNER>pos" the tag is the 5 characters between the brackets; more than 16, or a
    // missing bracket, is refused. An empty tag passes here and is refused by acquire.
    const char* close = std::strchr(row.name, '>');
    if (row.name[0] != '<' || close == nullptr || close - row.name - 1 > 16)
        return cc_illegal_format;
    const std::string nested(row.name + 1, close);
    const int cc = acquire(address, nested.c_str(), rowCount(row));
    // cc_already_assigned counts as success: this server's layout of the nested tag is registered
    // already.
    if (cc != 0 && cc != cc_already_assigned)
        return cc;
    *size = GetStructSize(nested.c_str());
    return 0;
}

// A new entry of the received fields, under the tag or (when the tag has another layout) a
// temporary one; 0 or the code.
int registerLayout(const char* address, const char* tag, int count, const std::vector<LayoutRow>& rows,
                   const char** registered)
{
    *registered = findstruct(tag) == nullptr ? tag : temporaryTag;
    // Fields follow each other without padding: 3 elements of 2 bytes and then 2 of 4 bytes start
    // at 0 and 6, and leave offset at 14.
    int offset = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const LayoutRow& row = rows[i];
        int elementSize = GetFormatSize(rowFormat(row));
        if (fmt::reduced(rowFormat(row)) == fmt::struct_) {
            int structSize = 0;
            if (const int cc = nestedSize(address, row, &structSize))
                return cc;
            elementSize *= structSize;
        }
        char name[64 + 1];
        std::snprintf(name, sizeof name, "%.64s", row.name);
        if (const int cc = AddFieldToStruct(*registered, offset, rowCount(row), rowFormat(row), name))
            return cc;
        offset += rowCount(row) * elementSize;
    }
    return SealTaggedStruct(*registered, rowCount(rows.back()), count);
}

int acquire(const char* address, const char* tag, int count)
{
    if (address == nullptr || *address == '\0' || tag == nullptr || *tag == '\0')
        return cc_argument_list_error;
    const std::string key = layoutKey(address);
    // A layout known for this server ends the work before a request is sent.
    if (findstructEx(tag, key.c_str()) != nullptr)
        return cc_already_assigned;
    std::vector<LayoutRow> rows;
    bool fromCache = false;
    if (const int cc = askLayout(address, key, tag, rows, &fromCache))
        return cc;
    // Guarantees the later steps a last row with the record's total, and catches an answer cut at
    // mostRows.
    if (rows.empty() || rowFormat(rows.back()) != endOfLayout)
        return cc_invalid_data;
    {
        // The lock covers the search and the key added to the entry found. It is released before
        // registerLayout, which may ask the server for nested layouts.
        const vask::StructRegistryHold hold(vask::structRegistryLock());
        if (StructRegistryEntry* known = matchingEntry(tag, rows)) {
            // One entry can stand for several servers: an equal layout only gains a further key.
            addKeyToStruct(known, key.c_str());
            return 0;
        }
    }
    const char* registered = tag;
    if (const int cc = registerLayout(address, tag, count, rows, &registered))
        return cc;
    StructRegistryEntry* entry = findstruct(registered);
    if (entry == nullptr)
        return cc_invalid_structure_tag;
    addKeyToStruct(entry, key.c_str());
    // registerLayout hands back either this very pointer or temporaryTag, so comparing addresses
    // is enough. The retag gives the entry its real tag and leaves the temporary name for the next
    // layout.
    if (registered != tag)
        vask::retagStructEntry(entry, tag);
    if (!fromCache)
        writeStructCacheFile(key.c_str(), tag);
    return 0;
}

} // namespace

// cc_already_assigned is returned but not logged, so callers must accept it beside 0.
int acquireAndRegisterStruct(const char* address, const char* tag, int count)
{
    const int cc = acquire(address, tag, count);
    if (cc != 0 && cc != cc_already_assigned)
        msglog(cc, "acquireAndRegisterStruct %.64s %.16s : %.32s", address != nullptr ? address : "",
               tag != nullptr ? tag : "", cc2str(cc));
    return cc;
}

int AcquireAndRegisterStruct(const char* address, const char* tag, int count)
{
    return acquireAndRegisterStruct(address, tag, count);
}
