/*
 * Lists the contract table, as a summary with the clients of each contract or as the counters and
 * timings of one contract. The listing functions lay out their rows with ColumnLine and turn byte
 * sizes into element counts through getSizeInElements. They run inside listUnderTablesHold, which
 * also serves the client listings and gives up with a busy code when the tables are not released
 * in time.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "srvdbase_listings_internal.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_listings.h"
#include "vask/srveng_tables.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
// Compared with the format's low byte, that is, after format % 256.
constexpr int baseStruct = 7, baseString = 57, baseKeyValue = 60;

const Contract* contractAt(int index)
{
    // An index out of range, a table not allocated and an empty slot all come out as null, so
    // callers need a single test.
    if (index < 0 || index >= ncontracts || ContractList == nullptr)
        return nullptr;
    return ContractList[index];
}

int outputElements(const ContractHeader& header, int size)
{
    char tag[16 + 1] = "";
    // Copies at most 16 characters into a zeroed buffer of 17, so the tag is terminated even when
    // it fills its field.
    std::strncpy(tag, header.outputTag, 16);
    return getSizeInElements(size, fmt::byte_offset + header.outputFormat, tag);
}

void printDataLine(const char* direction, int size, int format, const char* tag)
{
    char text[16 + 1] = "";
    std::strncpy(text, tag, 16);
    ttyoutput("%s: %d %s elements (%.16s)\n", direction, getSizeInElements(size, fmt::byte_offset + format, text),
              itof(fmt::byte_offset + format), text[0] != '\0' ? text : "no tag");
}

} // namespace

// Converts a byte size to a count of elements where the format's tag says how; for other formats
// the size is returned as it is.
int getSizeInElements(int size, int format, const char* tag)
{
    char text[16 + 1] = "";
    if (tag != nullptr)
        std::strncpy(text, tag, 16);
    switch (format % 256) {
    case baseStruct: {
        // The tag names the structure: with a packed size of 40, 120 bytes are 3 elements. A size
        // that is not positive would make the division meaningless, so the byte size is returned
        // instead.
        const int packed = GetStructSize(text);
        return packed > 0 ? size / packed : size;
    }
    case baseString:
    case baseKeyValue: {
        // Here the tag holds the count itself: "8" gives 8 whatever the size. An empty or
        // non-numeric tag makes atoi return 0, and the byte size is used.
        const int count = std::atoi(text);
        return count > 0 ? count : size;
    }
    default:
        return size;
    }
}

namespace {

int listContracts()
{
    vask::ColumnLine line;
    line.put(0, " CONTRACT");
    line.put(50, "POLL");
    // The newline belongs to the last field of a row, because print adds none of its own.
    line.put(60, "TO\n");
    line.print();
    for (int i = 0; i < ncontracts; ++i) {
        const Contract* contract = contractAt(i);
        if (contract == nullptr || contract->state == contractAvailable)
            continue;
        const ContractHeader& header = contract->header;
        // Every contract shows who it is, also one of format "double" (format byte 0).
        line.put(0, "[%d] %.6s %.64s <%.64s> (%d elements)", i, header.eqm, header.property, header.device,
                 outputElements(header, header.outputSize));
        line.put(50, "%d msec", contract->pollingInterval);
        if (contract->state == contractExpired) {
            // Printed at once, so the clients of an expired contract follow on lines of their own.
            line.put(60, " [expired]\n");
            line.print();
        }
        // The first client of a live contract shares the contract's line. print then blanks the
        // buffer, so further clients stand alone under the "TO" column.
        int printed = 0;
        for (const ContractClient* client = contract->clients; client != nullptr; client = client->next) {
            // The stored count bounds the walk: a chain longer than nClients is logged and left
            // there.
            if (printed >= contract->nClients) {
                dbglog("phantom user assigned to contract!");
                break;
            }
            line.put(60, "%.16s\n", client->client != nullptr ? client->client->username : "");
            line.print();
            ++printed;
        }
    }
    return 0;
}

int listContractStats(int index)
{
    const Contract* contract = contractAt(index);
    if (contract == nullptr)
        return cc_out_of_range;
    // An inactive entry is reported as text with code 0; only a slot with no contract at all is
    // out of range.
    if (contract->state != contractActive) {
        ttyoutput(" contract entry is no longer active\n");
        return 0;
    }
    const ContractHeader& header = contract->header;
    ttyoutput("\nCONTRACT:\n");
    ttyoutput("eqm: %.6s dev: %.64s prp: %.64s\n", header.eqm, header.device, header.property);
    printDataLine("output", header.outputSize, header.outputFormat, header.outputTag);
    // Converted with the output format and tag, so it is in the same unit as the output size
    // above.
    ttyoutput("output: %d elements sent\n", outputElements(header, contract->elementsSent));
    printDataLine("input", header.inputSize, header.inputFormat, header.inputTag);
    ttyoutput("current status: %d last return code: %d separate thread: %s\n\n", contract->currentStatus,
              contract->lastReturnCode, contract->separateThread != 0 ? "YES" : "NO");

    vask::ColumnLine line;
    line.put(0, "POLL");
    line.put(12, "LAST SENT");
    line.put(40, "LAST STALE");
    line.put(63, "MISSES DELAYS\n");
    line.print();
    line.put(0, "%d msec", contract->pollingInterval);
    line.put(12, "%ld sec %ld usec", contract->lastSentSeconds, contract->lastSentMicroseconds);
    line.put(40, "%ld sec %ld usec", contract->lastStaleSeconds, contract->lastStaleMicroseconds);
    line.put(63, "%6d %6d\n\n", static_cast<int>(contract->misses), static_cast<int>(contract->delays));
    line.print();

    ttyoutput("CLIENTS\n");
    for (const ContractClient* client = contract->clients; client != nullptr; client = client->next) {
        line.put(0, "%.16s", client->client != nullptr ? client->client->username : "");
        // Starting at column 9, this cuts a user name after its first nine characters. The mask
        // keeps the mode's index between 0 and 7.
        line.put(9, " [%s] %d ms +%d : %s %ld s %ld us %u miss %u rec\n", modetoa[client->mode & 7],
                 client->pollingInterval, client->pendingDelivery, client->stale != 0 ? "STALE" : "FRESH",
                 client->lastDeliverySeconds, client->lastDeliveryMicroseconds, client->misses, client->receives);
        line.print();
    }
    return 0;
}

} // namespace

int vask::listUnderTablesHold(int (*list)(int), int index)
{
    // Waits up to three system ticks. The hold lasts until this function returns, so it covers the
    // whole listing, and the list function runs only if it was had.
    const ContractTablesHold tables(listingWaitTicks * gSystemTick);
    return tables.held() ? list(index) : vask::codes::cc_operation_busy;
}

// The console and a module list the tables from threads of their own: a flush deletes the
// records and a stop frees the table meanwhile.
int outputContractList()
{
    return vask::listUnderTablesHold([](int) { return listContracts(); }, 0);
}

int dumpContractList()
{
    return outputContractList();
}

int outputContractStats(int index)
{
    return vask::listUnderTablesHold(listContractStats, index);
}

int dumpContractStats(int index)
{
    return outputContractStats(index);
}
