// What a server says about its properties' use and about itself: call counts per property
// ("PROPERTY.STATS"), its address parameters ("SRVADDR"), the last write accesses
// ("SRVLASTACCESS", "SRVCOMMANDS") and its failover state ("FAILOVERSTATE").
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/fixed_text.h"
#include "serverdb/srvdbase_prpnames.h"
#include "srvquery_props_internal.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_failover.h"
#include "vask/srvdbase_identity.h"
#include "srveng_handlers.h"
#include "vask/srveng_records.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::props;
namespace fmt = vask::fmt;

namespace {

// Reports on a server's own bookkeeping from tables the engine holds. propStatsQuery walks the
// module's property chains through countCalls and lists calls per name; getSrvAddressParams finds
// the module, by the header or through namedModule, and leaves the answer to getSrvAddress.
// getLastAccessList reads the write access ring, either as records of one module or as the newest
// write spelled out in names, and failoverStateQuery passes on a single number. Each handler
// touches the contract's metadata first; those with a variable answer set its real size at the
// end.
constexpr int statsEntrySize = 68;  // NAME64I: name and count
constexpr int accessRecordSize = 168;  // WRACCTBL
constexpr int mostAccessElements = 5;
constexpr int moduleWidth = 6, contextWidth = 32, addressWidth = 16;

// One property's calls, its overloads' added.
struct CallCount {
    // Points into the property table instead of holding a copy, so a count must not outlive its
    // table entry.
    const char* name;
    std::int32_t calls;
};

// The counts of the module's properties (the device's own when it has a list), the asked
// name's alone when one is given: their number, at most `most`.
int countCalls(const ExportListItem* item, const char* device, const char* asked, CallCount* counts, int most)
{
    const OwnPropertyNames own = devicePropertyList(item, device);
    int n = 0;
    for (int head = 0; head < propertyTableHeads; ++head) {
        // Overloads are looked for only among the names this chain has added, which rests on equal
        // names sharing a chain. It saves searching all earlier counts for every property.
        const int bucketStart = n;
        for (const PropertyListStruct* p = vask::propertyChain(item, head); p != nullptr; p = p->next) {
            if (p->removed || (asked[0] != '\0' && strncasecmp(p->name, asked, nameWidth) != 0))
                continue;
            // An empty own list means no restriction, not that nothing is allowed.
            if (!own.empty() && !listedIn(own, p->name))
                continue;
            CallCount* same = std::find_if(counts + bucketStart, counts + n, [p](const CallCount& c) {
                return strncasecmp(c.name, p->name, nameWidth) == 0;
            });
            // Relaxed order is enough: the counter is read whole while calls go on, and no other
            // data depends on it.
            const std::int32_t calls = __atomic_load_n(&p->numCalls, __ATOMIC_RELAXED);
            if (same != counts + n) {
                same->calls += calls;
                continue;
            }
            // A full array still takes the calls of overloads already listed; the walk ends at the
            // first new name.
            if (n == most)
                return n;
            counts[n++] = {p->name, calls};
        }
    }
    return n;
}

// The module a "_SRV__" request names in its input (context, local name, export name), or null.
ExportListItem* namedModule(const ContractHeader& header, const char* input, int* cc)
{
    *cc = cc_invalid_data;
    const int width = nameFormatWidth(header.inputFormat);
    if (header.inputSize != 3) {
        *cc = cc_illegal_read_write;
        return nullptr;
    }
    // Tested apart from the width, because nameFormatWidth also knows a width of 48, which is not
    // accepted here.
    if (header.inputFormat != fmt::base(fmt::name16) && header.inputFormat != fmt::base(fmt::name32) &&
        header.inputFormat != fmt::base(fmt::name64)) {
        *cc = cc_illegal_format;
        return nullptr;
    }
    if (input == nullptr) {
        *cc = cc_argument_list_error;
        return nullptr;
    }
    const auto field = static_cast<std::size_t>(width);
    const char* context = input;
    // The three names lie at equal steps: with NAME16 the context is at 0, the local name at 16
    // and the export name at 32.
    const char* local = input + field;
    const char* exported = input + 2 * field;
    // Wider fields are compared over 32 characters at most, narrower ones over their own width.
    const std::size_t compared = std::min<std::size_t>(field, contextWidth);
    // A context alone cannot pick out a module, so one of the other two names is required.
    if (local[0] == '\0' && exported[0] == '\0')
        return nullptr;
    if (context[0] != '\0' && strncasecmp(context, gDeviceContext, compared) != 0)
        return nullptr;
    // An empty name matches anything, and when both are given both must match. The first module in
    // list order wins. Local names are compared with case, export names without.
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (local[0] != '\0' && std::strncmp(item->localName, local, std::min<std::size_t>(field, moduleWidth)) != 0)
            continue;
        if (exported[0] != '\0' && strncasecmp(item->exportName, exported, compared) != 0)
            continue;
        *cc = 0;
        return item;
    }
    return nullptr;
}

void putText(unsigned char* element, int width, const char* text, std::size_t length)
{
    std::memset(element, 0, static_cast<std::size_t>(width));
    // Text as long as the element or longer is cut and goes out without a NUL; shorter text is
    // padded with the zeros above.
    std::memcpy(element, text, std::min(strnlen(text, length), static_cast<std::size_t>(width)));
}

// The newest write as names: user, address (and port), property, device, time.
int answerNewest(const ContractHeader& header, int requested, unsigned char* out)
{
    // Elements are chosen by position, so a request for 2 gets user and address.
    if (requested < 1 || requested > mostAccessElements)
        return cc_dimension_error;
    static const WriteAccessEntry none = {};
    // An index outside the ring, such as a negative one, selects the blank entry, and all names
    // then come out empty.
    const WriteAccessEntry& e = wrAccTblPtr >= 0 && wrAccTblPtr < writeAccessRecords ? wrAccTbl[wrAccTblPtr] : none;
    const int width = nameFormatWidth(header.outputFormat);
    // Room for 16 characters of address, a colon, the 11 characters of the longest int and a NUL.
    char address[addressWidth + 1 + 12] = {};
    std::memcpy(address, e.addr, strnlen(e.addr, addressWidth));
    // The port is left out at width 16, where the address may need the whole element.
    if (width > addressWidth && e.port != 0)
        std::snprintf(address + std::strlen(address), sizeof address - std::strlen(address), ":%d", e.port);
    const char* time = e.timestamp != 0 ? GetDataTimeString(0, e.timestamp) : "";
    const struct {
        const char* text;
        std::size_t length;
    } fields[mostAccessElements] = {{e.user, sizeof e.user},
                                    {address, sizeof address},
                                    {e.prp, sizeof e.prp},
                                    {e.dev, sizeof e.dev},
                                    {time, std::strlen(time)}};
    for (int k = 0; k < requested; ++k)
        putText(out + static_cast<std::size_t>(k) * static_cast<std::size_t>(width), width, fields[k].text,
                fields[k].length);
    return 0;
}

// The module's writes, newest first, as "WRACCTBL" records: their number.
int answerAccessTable(const ContractHeader& header, int requested, unsigned char* out)
{
    const int fits = requested / accessRecordSize;
    int written = 0;
    int at = wrAccTblPtr;
    // The step count limits the walk to one round of the ring, even when few writes belong to the
    // module.
    for (int step = 0; at >= 0 && step < writeAccessRecords && written < fits; ++step) {
        const WriteAccessEntry& e = wrAccTbl[at];
        // A zero timestamp marks a slot without a write; going backwards, nothing older is
        // expected behind it.
        if (e.timestamp == 0)
            break;
        // Writes to other modules are passed over without using up an output record.
        if (std::strncmp(e.eqm, header.eqm, moduleWidth) == 0) {
            unsigned char* d = out + static_cast<std::size_t>(written++) * accessRecordSize;
            std::memset(d, 0, accessRecordSize);
            std::memcpy(d, e.user, sizeof e.user);
            std::memcpy(d + 16, e.addr, addressWidth);
            std::memcpy(d + 32, e.prp, sizeof e.prp);
            std::memcpy(d + 96, e.dev, sizeof e.dev);
            std::memcpy(d + 160, &e.timestamp, sizeof e.timestamp);
        }
        // One slot back, with wrap: from 3 to 2, and from 0 to the last slot. Adding the ring size
        // first keeps the remainder from going negative.
        at = (at + writeAccessRecords - 1) % writeAccessRecords;
    }
    return written;
}

} // namespace

int propStatsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    ExportListItem* item = headerModule(h);
    // A module that answers property queries through its own function is refused before the size
    // and output are checked.
    if (item != nullptr && (item->propertyQueryFunction != nullptr || item->xPropertyQueryFunction != nullptr))
        return cc_not_implemented;
    const int requested = static_cast<int>(contract->sizeElements);
    if (requested == 0)
        return cc_illegal_read_write;
    if (dataOut == nullptr)
        return cc_argument_list_error;
    if (item == nullptr)
        return cc_nonexistent_element;
    if (h.outputFormat != fmt::base(fmt::int32) && h.outputFormat != fmt::base(fmt::name64i))
        return cc_illegal_format;
    char text[nameWidth + 1];
    if (const int cc = inputText(h, dataIn, text); cc != 0)
        return cc;
    // Counts are kept under the registered name, so an alias finds them, but the answer carries
    // the registered name.
    const AskedName asked = askedName(text);
    // The smallest of three bounds sizes the array and also limits the output, so the loop below
    // cannot write more entries than were requested.
    const int most = std::min({static_cast<int>(item->numProperties), static_cast<int>(srvWorkAreaSize / statsEntrySize),
                               requested});
    std::vector<CallCount> counts(static_cast<std::size_t>(std::max(most, 0)));
    const vask::FieldText<nameWidth> device(h.device);
    const int n = countCalls(item, device.c_str(), asked.name, counts.data(), std::max(most, 0));
    auto* out = static_cast<unsigned char*>(dataOut);
    for (int k = 0; k < n; ++k) {
        const CallCount& c = counts[static_cast<std::size_t>(k)];
        if (h.outputFormat == fmt::base(fmt::int32)) {
            // This form has no names, just 4 bytes per count in the order of the walk.
            std::memcpy(out + 4 * k, &c.calls, sizeof c.calls);
            continue;
        }
        unsigned char* d = out + static_cast<std::size_t>(k) * statsEntrySize;
        std::memset(d, 0, statsEntrySize);
        // Copies all 64 characters of the table's name field, so the count always starts at byte
        // 64 of the entry.
        std::memcpy(d, c.name, nameWidth);
        std::memcpy(d + nameWidth, &c.calls, sizeof c.calls);
    }
    assignStkMetaData(contract, 0, 0, 0, n);
    return 0;
}

int getSrvAddressParams(Contract* contract, void* dataIn, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    ExportListItem* item = nullptr;
    // This module name stands for the server itself, so the input must say which module is meant;
    // in the other case the input is not read.
    if (std::strncmp(h.eqm, "_SRV__", moduleWidth) == 0) {
        int cc = 0;
        item = namedModule(h, static_cast<const char*>(dataIn), &cc);
        if (item == nullptr)
            return cc;
    } else {
        item = headerModule(h);
        if (item == nullptr)
            return cc_nonexistent_element;
    }
    char local[moduleWidth + 1] = {};
    std::memcpy(local, item->localName, moduleWidth);
    DTYPE out{};
    out.elemCount = contract->sizeElements;
    // The header carries the format as a byte; the offset restores the full DataFormat.
    out.format = static_cast<std::int16_t>(fmt::byte_offset + h.outputFormat);
    out.data = dataOut;
    return getSrvAddress(&out, local, nullptr);
}

int getLastAccessList(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    if (dataOut == nullptr)
        return cc_argument_list_error;
    const int requested = static_cast<int>(contract->sizeElements);
    auto* out = static_cast<unsigned char*>(dataOut);
    if (h.outputFormat == fmt::base(fmt::struct_)) {
        if (std::strncmp(h.outputTag, "WRACCTBL", sizeof h.outputTag) != 0)
            return cc_invalid_structure_tag;
        const int written = answerAccessTable(h, requested, out);
        // The size is in bytes: two records give 336. A module without writes gets size 0 and
        // still a success.
        assignStkMetaData(contract, 0, 0, 0, written * accessRecordSize);
        return 0;
    }
    // Checked before the call because answerNewest uses the width for its element steps unchecked.
    if (nameFormatWidth(h.outputFormat) == 0)
        return cc_illegal_format;
    // This form does not look at the module: it gives the newest write in the ring, whichever
    // module it went to.
    return answerNewest(h, requested, out);
}

int failoverStateQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    // The output format and size are left to T_numQuery, whose code becomes the result.
    return T_numQuery(&contract->header, dataOut, GetCurrentFailoverState());
}
