/*
 * Prints the server's client table to the console, either as one line per client or as the details
 * of a single client. The public calls run the static listing functions through
 * listUnderTablesHold, so ClnTbl is read only while the tables are held, and a busy code comes
 * back if the hold is not had. The dump calls pass straight on to their output twins.
 */
#include <cstdio>
#include <sys/socket.h>

#include "srvdbase_listings_internal.h"
#include "vask/iplib.h"
#include "vask/srvdbase_listings.h"
#include "vask/srveng_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

const char* indexPadding(int index)
{
    // Pads to the width of a three-digit index, so "(5)", "(42)" and "(105)" end in the same
    // column.
    return index < 10 ? "  " : index < 100 ? " " : "";
}

// The address a client's own listing shows for its transport.
void transportAddress(const ClnTblEntry& client, char* text, std::size_t size)
{
    char address[40 + 1] = "";
    inetStrAdr(&client.address, address, 0);
    switch (client.inetProtocol) {
    // The address alone, without a port.
    case 1:
        std::snprintf(text, size, "%s", address);
        break;
    case 4:
    case 8:
    case 64:
    case 256:
    case 512:
        vask::clientAddress(client, text, size);
        break;
    case 16:
    case 32:  // the second local-pipe kind shows its pipe like the first
        std::snprintf(text, size, "PIPE: %d", client.socket);
        break;
    default:
        std::snprintf(text, size, "unknown");
        break;
    }
}

int listConsumers()
{
    // IPv6 addresses need a wider column, so heading and rows switch formats together; a width
    // changed in one must be changed in the other.
    const bool ipv6 = gAfInet == AF_INET6;
    ttyoutput(ipv6 ? "      CLIENT %55s     TYPE    PID PROTOCOL CONTRACTS"
                   : "      CLIENT %30s     TYPE    PID PROTOCOL CONTRACTS",
              "ADDRESS");
    for (int i = 0; i < nconsumers; ++i) {
        // Empty slots are skipped but still counted, so the number shown is the table index that
        // listConsumerStats accepts.
        const ClnTblEntry* client = ClnTbl[i];
        if (client == nullptr)
            continue;
        char address[64];
        vask::clientAddress(*client, address, sizeof address);
        ttyoutput(ipv6 ? "%s(%d) %-16.16s %45.45s %8.8s %6d %8.7s %9d" : "%s(%d) %-16.16s %20.20s %8.8s %6d %8.6s %9d",
                  indexPadding(i), i, client->username, address, client->appType, client->pid,
                  vask::transportName(client->inetProtocol), client->numContracts);
    }
    return 0;
}

int listConsumerStats(int index)
{
    // The range is tested before the slot is read; an empty slot gives the same code as an index
    // outside the table.
    if (index < 0 || index >= nconsumers || ClnTbl[index] == nullptr)
        return cc_out_of_range;
    const ClnTblEntry& client = *ClnTbl[index];
    char address[64];
    transportAddress(client, address, sizeof address);
    ttyoutput("client: %.16s\n", client.username);
    ttyoutput("inet Protocol: %s, address : %s\n", vask::transportName(client.inetProtocol), address);
    ttyoutput("vask Protocol: %d, number contracts : %d\n", client.vaskProtocol, client.numContracts);
    ttyoutput("application type: %.8s, pid : %d\n", client.appType, client.pid);
    return 0;
}

} // namespace

// Under the tables' hold, as the contract listings (srvdbase_listings_contracts.cpp).
int outputConsumerList()
{
    // The wrapper drops the index, as this listing takes none; the 0 only fills the parameter.
    return vask::listUnderTablesHold([](int) { return listConsumers(); }, 0);
}

int dumpConsumerList()
{
    return outputConsumerList();
}

int outputConsumerStats(int index)
{
    return vask::listUnderTablesHold(listConsumerStats, index);
}

int dumpConsumerStats(int index)
{
    return outputConsumerStats(index);
}
