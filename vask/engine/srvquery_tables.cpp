// The stock properties that show a running server's tables and counters: its activity, its
// contracts, its client links and clients, its settings, statistics and socket errors, and
// the texts of completion codes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "srvquery_support.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_listings.h"
#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "vask/client_settings.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_exports.h"
#include "srveng_handlers.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/swaplib.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

// Answers property reads by copying the server's live globals and tables into records of fixed
// layout. A handler first tests the requested format, then the tag or size where the record needs
// it, and returns a cc_ code before it writes any output; 0 means answered. The fill functions
// build one record from one entry, and the list handlers pack such records without gaps and report
// the length used through assignStkMetaData. That length is in bytes for structures, but in
// elements for counters and for the list of registered errors. The sizes here must agree with the
// offsets in the fill functions.
constexpr int aqsBytes = 68, ctqsBytes = 188, conqsBytes = 92, contblBytes = 276, clnqsBytes = 54,
              clnqsNativeBytes = 56, clnInfoBytes = 76, settingsBytes = 128;

// The comparison is bounded by the field, so a tag that fills it without a terminator still
// matches. A shorter name must end where the field's text ends, and a name longer than the field
// is compared on the field's width only.
bool tagIs(const ContractHeader& h, const char* tag)
{
    return strncmp(h.outputTag, tag, sizeof h.outputTag) == 0;
}

// Copied bytewise because a record may start at any address in the output buffer; the value keeps
// the machine's byte order.
void put16(unsigned char* at, std::int16_t v)
{
    std::memcpy(at, &v, sizeof v);
}
void put32(unsigned char* at, std::int32_t v)
{
    std::memcpy(at, &v, sizeof v);
}

// Modules with a background task of their own.
int backgroundTasks()
{
    // A module counts once even when it has both a background function and a background task.
    int n = 0;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (item->backgroundFunction != nullptr || item->backgroundTask != nullptr)
            ++n;
    return n;
}

// Writes the 68-byte record; half of its numbers are server-wide, while those at 16, 38 and 40
// concern the module that the contract belongs to.
void fillActivity(const Contract* c, unsigned char* out)
{
    // Cleared first, so that a name shorter than 16 bytes is padded with zeros and the offsets not
    // written below read as 0.
    std::memset(out, 0, aqsBytes);
    // A name of 16 characters fills the field with no terminator behind it.
    std::memcpy(out, gFecName, strnlen(gFecName, 16));
    // A contract without a module entry leaves both pointers null, and the three module numbers
    // are then answered as 0 instead of being looked up.
    const ExportListItem* item = c->eqmEntry;
    const char* module = item != nullptr ? item->localName : nullptr;
    put32(out + 16, item != nullptr ? static_cast<std::int32_t>(item->numCalls) : 0);
    put32(out + 20, static_cast<std::int32_t>(vask::wallNow().tv_sec));
    put32(out + 24, static_cast<std::int32_t>(gSystemStartupTime));
    put32(out + 28, gSystemCycleDeadband);
    put16(out + 32, static_cast<std::int16_t>(backgroundTasks()));
    // Expired contracts are still included in ncontracts, so they are subtracted to give the live
    // ones: 12 entries with 2 expired are shown as 10.
    put16(out + 34, static_cast<std::int16_t>(ncontracts - nExpiredContracts));
    put16(out + 36, static_cast<std::int16_t>(nconsumers));
    put16(out + 38, static_cast<std::int16_t>(module != nullptr ? GetNumContracts(module) : 0));
    put16(out + 40, static_cast<std::int16_t>(module != nullptr ? GetNumConsumers(module) : 0));
    // These counters are loaded one after the other, so the record is no snapshot of a single
    // moment.
    put16(out + 42, static_cast<std::int16_t>(nConnectionTableEntries.load()));
    put32(out + 44, static_cast<std::int32_t>(nConnectionTimeouts.load()));
    put32(out + 48, static_cast<std::int32_t>(nArrivals.load()));
    put32(out + 52, static_cast<std::int32_t>(UDPcount.load()));
    put32(out + 56, static_cast<std::int32_t>(TCPcount.load()));
    // No IPX or SPX transport: 60 and 64 stay 0.
}

// Writes 188 bytes when full is set and 92 otherwise; the caller must have that much room at out.
void fillContract(const Contract* c, bool full, unsigned char* out)
{
    const ContractHeader& h = c->header;
    if (full) {
        // The long form is the header as it lies in memory, followed by two 4-byte words at 180
        // and 184, which end the record at 188. A header that grew past 180 bytes would be
        // overwritten by them.
        std::memcpy(out, &h, sizeof h);
        put32(out + 180, c->pollingInterval);
        put32(out + 184, c->nClients);
        return;
    }
    // The short form picks single fields and leaves no gap: the texts end at 56, the two sizes at
    // 64, the four single bytes at 68, the two tags at 84, and the last two words at 92.
    std::memset(out, 0, conqsBytes);
    std::memcpy(out, h.property, 32);
    std::memcpy(out + 32, h.device, 16);
    std::memcpy(out + 48, h.eqm, 8);
    put32(out + 56, h.inputSize);
    put32(out + 60, h.outputSize);
    out[64] = h.hEqm;
    out[65] = h.access;
    out[66] = h.inputFormat;
    out[67] = h.outputFormat;
    std::memcpy(out + 68, h.inputTag, 8);
    std::memcpy(out + 76, h.outputTag, 8);
    put32(out + 84, c->pollingInterval);
    put32(out + 88, c->nClients);
}

// The native "CLNQS" record of a client (the packed form is made from it).
void fillClnqs(const ClnTblEntry* client, unsigned char* native)
{
    // Cleared because the caller reuses one buffer for all clients; bytes not written for this
    // client would otherwise show the one before.
    std::memset(native, 0, clnqsNativeBytes);
    std::memcpy(native, client->username, sizeof client->username);
    const auto* address = reinterpret_cast<const unsigned char*>(&client->address);
    put16(native + 36, static_cast<std::int16_t>(client->address.ss_family));
    put16(native + 38, static_cast<std::int16_t>(inetPort(&client->address)));
    // The socket address's bytes behind family and port: the IPv4 address and what follows.
    std::memcpy(native + 40, address + 4, 4);
    // For an IPv4 socket address these 8 bytes are its padding; for IPv6 they are the first half
    // of the address. Together with the 4 bytes above they fill offsets 40 to 51, just before the
    // contract count.
    std::memcpy(native + 44, address + 8, 8);
    put16(native + 52, client->numContracts);
    put16(native + 54, client->vaskProtocol);
}

// Unlike fillClnqs this gives the address as text. The last field ends at 74, and the two bytes up
// to 76 stay 0.
void fillClnInfo(const ClnTblEntry* client, unsigned char* native)
{
    std::memset(native, 0, clnInfoBytes);
    std::memcpy(native, client->username, sizeof client->username);
    // Zeroed so that strlen below finds an end even if no text is written.
    char text[64] = {};
    GetInetAddress(&client->address, text);
    // The address field runs from 16 to 55. A text of 40 characters fills it without a terminator,
    // and a longer one is cut so that it cannot reach the field at 56.
    std::memcpy(native + 16, text, std::min<std::size_t>(40, std::strlen(text)));
    std::memcpy(native + 56, client->appType, sizeof client->appType);
    put32(native + 64, client->pid);
    const auto port = static_cast<std::uint16_t>(inetPort(&client->address));
    std::memcpy(native + 68, &port, sizeof port);
    put16(native + 70, client->numContracts);
    put16(native + 72, client->vaskProtocol);
}

} // namespace

int activityQuery(Contract* c, void*, void* dataOut)
{
    if (c->header.outputFormat != fmt::base(fmt::struct_))
        return cc_illegal_format;
    // The record has one size only, so a request for more or fewer than 68 bytes is refused rather
    // than cut or padded.
    if (c->header.outputSize != aqsBytes || dataOut == nullptr)
        return cc_illegal_read_write;
    touchStkMetaData(c);
    fillActivity(c, static_cast<unsigned char*>(dataOut));
    return 0;
}

int contractsQuery(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return cc_illegal_format;
    const int bytes = h.outputSize;
    // A known tag decides the record form. Without one the size decides, and the long form is
    // tried first: 376 bytes give two long records, 184 bytes two short ones. A size that divides
    // by both, such as 4324, is answered in the long form.
    int recordBytes = 0;
    if (tagIs(h, "CTQSr4"))
        recordBytes = ctqsBytes;
    else if (tagIs(h, "CONQS"))
        recordBytes = conqsBytes;
    else if (bytes > 0 && bytes % ctqsBytes == 0)
        recordBytes = ctqsBytes;
    else if (bytes > 0 && bytes % conqsBytes == 0)
        recordBytes = conqsBytes;
    // With a tag the size need not be an exact multiple: 200 bytes under "CONQS" hold two records
    // of 92, and the last 16 bytes are left alone. Less than one record gives 0, which is refused.
    const int capacity = recordBytes > 0 ? bytes / recordBytes : 0;
    if (capacity == 0)
        return cc_dimension_error;
    auto* out = static_cast<unsigned char*>(dataOut);
    int written = 0;
    // Walks the whole list but stops once the output is full. Position i and the output position
    // written differ as soon as an entry is skipped, which keeps the answer free of holes.
    for (int i = 0; i < ncontracts && written < capacity && ContractList != nullptr; ++i) {
        const Contract* listed = ContractList[i];
        if (listed == nullptr || listed->state != contractActive)
            continue;
        fillContract(listed, recordBytes == ctqsBytes, out + written * recordBytes);
        ++written;
    }
    // Reports the bytes really filled, which tells the reader how many records are valid when
    // fewer contracts than asked for are active.
    assignStkMetaData(c, 0, 0, 0, written * recordBytes);
    return 0;
}

int contblQuery(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return cc_illegal_format;
    if (h.outputSize % contblBytes != 0)
        return cc_illegal_read_write;
    // A size of 0 passes the remainder test above and is caught by the test that follows.
    int records = h.outputSize / contblBytes;
    if (records < 1)
        return cc_dimension_error;
    // The answer is also limited by the work area, so a large request gets fewer records instead
    // of an error.
    if (h.outputSize > tmpWorkAreaSize)
        records = tmpWorkAreaSize / contblBytes;
    // A work area smaller than one record brings records down to 0; the one spare row keeps
    // rows.data() a valid pointer for the call.
    std::vector<CONTBLr4> rows(static_cast<std::size_t>(std::max(records, 1)));
    int count = records;
    // The count goes in as the room available and comes back as the rows found. Since rows is a
    // local buffer, a failure leaves dataOut untouched.
    if (const int cc = GetConnectionTable(rows.data(), &count))
        return cc;
    count = std::clamp(count, 0, records);
    // Takes 276 bytes per row, so CONTBLr4 must have exactly this size for the rows to line up.
    std::memcpy(dataOut, rows.data(), static_cast<std::size_t>(count) * contblBytes);
    assignStkMetaData(c, 0, 0, 0, count * contblBytes);
    return 0;
}

int clientsQuery(Contract* c, void*, void* dataOut)
{
    const ContractHeader& h = c->header;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return cc_illegal_format;
    const bool packedForm = tagIs(h, "CLNQS");
    if (!packedForm && !tagIs(h, "ClnInfoQS"))
        return cc_invalid_structure_tag;
    // The tag alone picks the form, as the size is not used to guess it: 54 bytes packed, or 76
    // with the address as text.
    const int recordBytes = packedForm ? clnqsBytes : clnInfoBytes;
    const int capacity = h.outputSize / recordBytes;
    if (capacity < 1)
        return cc_dimension_error;
    touchStkMetaData(c);
    // Has to succeed before LClientQueryStructStruct is used for the conversion below; a failure
    // is answered like an unknown tag.
    if (packedForm && initControlStructs() != 0)
        return cc_invalid_structure_tag;
    auto* out = static_cast<char*>(dataOut);
    // Sized for the larger of the two records, so it also holds the 56 native bytes of the packed
    // form.
    unsigned char native[clnInfoBytes];
    // Only the table's used entries: those past nconsumers are stale or empty.
    const int used = std::min(nconsumers, ClientListCapacity);
    int written = 0;
    for (int i = 0; i < used && written < capacity && ClnTbl != nullptr; ++i) {
        const ClnTblEntry* client = ClnTbl[i];
        if (client == nullptr)
            continue;
        char* at = out + written * recordBytes;
        if (packedForm) {
            fillClnqs(client, native);
            // Turns the 56-byte native record into the 54 bytes of the packed one, which is why
            // the output advances by recordBytes and not by the native size.
            _systemStructSwap(LClientQueryStructStruct, at, reinterpret_cast<char*>(native), 1, 1, clnqsNativeBytes,
                              clnqsBytes);
        } else {
            fillClnInfo(client, native);
            std::memcpy(at, native, clnInfoBytes);
        }
        ++written;
    }
    assignStkMetaData(c, 0, 0, 0, written * recordBytes);
    return 0;
}

int getServerSettings(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.outputFormat != fmt::base(fmt::struct_))
        return cc_illegal_format;
    if (!tagIs(h, "SrvSetQy"))
        return cc_invalid_structure_tag;
    // 128 bytes are the 32 words below, and only the whole set is answered.
    if (h.outputSize != settingsBytes)
        return cc_dimension_error;
    // Flags may be stored as any nonzero value, such as -1; readers get 0 or 1.
    const auto on = [](int flag) { return flag != 0 ? 1 : 0; };
    // A setting is known to the reader only by its position, so the order must not change:
    // gRequireAcknowledgments is the seventh word, at byte 24. The word at byte 120 is 1 when at
    // least one of the three remote permissions is set, and the last word is 0.
    const std::int32_t values[32] = {
        static_cast<std::int32_t>(srvWorkAreaSize),
        gSystemCycleDeadband,
        MinPollingRate,
        ContractListCapacity,
        gSubRenewalLength,
        ClientListCapacity,
        on(gRequireAcknowledgments),
        gBurstLimit,
        gCycleDelay,
        gPacketMtu,
        gMaxTcpMsgSize,
        tcpConTblSize,
        max_srvsndbuf,
        max_srvrcvbuf,
        on(gSchedulePropertyLazy),
        on(gAllowBkgTaskReentrancy),
        on(gRunServerCycleInSeparateThread),
        on(gRunTransportInSeparateThread),
        static_cast<std::int32_t>(clnWorkAreaSize),
        gConTblCapacity,
        gClientBurstLimit,
        max_clnsndbuf,
        max_clnrcvbuf,
        gClnRecvQueueDepth,
        on(gUseLoopback),
        on(gAutoLinkWatchdogs),
        on(allowCommonLinks),
        on(gAlwaysRetry),
        gSchedulerInterval,
        on(gRetardSingleContractRemoval),
        on(gAllowRemoteExit || gAllowRemoteInit || gAllowRemoteReset),
        0,
    };
    std::memcpy(dataOut, values, sizeof values);
    return 0;
}

namespace {

// Shared by the counter properties. A request for 5 values gets the first 5, and one for more than
// exist gets count of them, with the true number reported.
int answerCounters(Contract* c, void* dataOut, const std::int32_t* values, int count)
{
    const ContractHeader& h = c->header;
    // Signed and unsigned requests are served by the same 4-byte copy.
    if (h.outputFormat != fmt::base(fmt::int32) && h.outputFormat != fmt::base(fmt::uint32))
        return cc_illegal_format;
    touchStkMetaData(c);
    const int n = std::clamp(h.outputSize, 0, count);
    std::memcpy(dataOut, values, static_cast<std::size_t>(n) * sizeof *values);
    assignStkMetaData(c, 0, 0, 0, n);
    return 0;
}

} // namespace

int getServerStats(Contract* c, void*, void* dataOut)
{
    const std::int32_t values[] = {
        vask::loadWord(AveBusyTime),
        vask::loadWord(gCycleCounts),
        vask::loadWord(gMaxCycleCounts),
        static_cast<std::int32_t>(vask::loadWord(gSingleLinkCount)),
        static_cast<std::int32_t>(vask::loadWord(gClientMisses)),
        static_cast<std::int32_t>(vask::loadWord(gClientReconnects)),
        static_cast<std::int32_t>(vask::loadWord(gClientRetries)),
        static_cast<std::int32_t>(vask::loadWord(gContractMisses)),
        static_cast<std::int32_t>(vask::loadWord(gContractDelays)),
        static_cast<std::int32_t>(vask::loadWord(gBurstLimitReachedCount)),
        static_cast<std::int32_t>(gDataTimeStampOffset * 1000),
    };
    // The count comes from the array, so a value added at its end is served without another
    // change; one put in the middle would shift the positions readers rely on.
    return answerCounters(c, dataOut, values, static_cast<int>(std::size(values)));
}

int getServerSckErrors(Contract* c, void*, void* dataOut)
{
    const std::int32_t values[] = {sendtoErrcnt.load(), selectErrcnt.load(), selectFailcnt.load()};
    return answerCounters(c, dataOut, values, static_cast<int>(std::size(values)));
}

// Works in two ways: a nonzero input code is answered with its text, while no input or code 0
// lists the codes registered at run time.
int getErrorDescription(Contract* c, void* dataIn, void* dataOut)
{
    const ContractHeader& h = c->header;
    std::int32_t code = 0;
    if (h.inputSize != 0) {
        // Input only selects the code here, so a write is refused as soon as input comes with it.
        if (h.access & accessWrite)
            return cc_illegal_read_write;
        // The accepted input formats; -1 ends the list.
        static const int formats[] = {fmt::base(fmt::int16), fmt::base(fmt::uint16), fmt::base(fmt::int32),
                                      fmt::base(fmt::uint32), -1};
        if (const int cc = readInteger(h, dataIn, formats, &code))
            return cc;
    }
    if (h.outputSize < 1 || dataOut == nullptr)
        return cc_illegal_read_write;
    if (code != 0) {
        int width = 0;
        if (h.outputFormat == fmt::base(fmt::char_)) {
            width = h.outputSize;
        } else if (h.outputFormat == fmt::base(fmt::name32) || h.outputFormat == fmt::base(fmt::name64)) {
            // The name formats take a single element, and the text is held to 32 characters even
            // for the 64-character one.
            if (h.outputSize != 1)
                return cc_dimension_error;
            width = 32;
        } else {
            return cc_illegal_format;
        }
        // Character output may ask for more, but at most 128 bytes are requested: 80 stays 80, 500
        // becomes 128.
        const int length = std::min(width, 128);
        GetErrorText(code, static_cast<char*>(dataOut), length);
        touchStkMetaData(c);
        return 0;
    }
    if (h.outputFormat != fmt::base(fmt::name32i))
        return cc_illegal_format;
    // The codes registered at run time, the oldest first: the list keeps the newest first.
    std::vector<const ErrTblItem*> items;
    for (const ErrTblItem* e = gRegisteredErrors; e != nullptr; e = e->next)
        items.push_back(e);
    const int n = std::min(static_cast<int>(items.size()), h.outputSize);
    auto* out = static_cast<unsigned char*>(dataOut);
    for (int i = 0; i < n; ++i) {
        // Reads the collected items from the back: with three items, i = 0 takes items[2]. If the
        // request has less room than there are codes, the newest are therefore the ones left out.
        const ErrTblItem* e = items[items.size() - 1 - static_cast<std::size_t>(i)];
        unsigned char* at = out + i * 36;
        // One element is 32 bytes of text and the 4-byte code. Clearing pads short texts, and a
        // text of 32 characters has no terminator.
        std::memset(at, 0, 36);
        std::memcpy(at, e->text, strnlen(e->text, 32));
        put32(at + 32, e->code);
    }
    assignStkMetaData(c, 0, 0, 0, n);
    touchStkMetaData(c);
    return 0;
}
