/*
 * Derives from a client's transport and protocol level whether a result may go out whole and, if
 * not, how many data bytes fit one packet. The predicates answer -1 for yes and 0 for no.
 */
#include "srveng_transport.h"

#include "vask/iplib.h"
#include "vask/iplib_bucket.h"

int gUseMmfJumbos = 0;

namespace {

constexpr int tcpKinds = transportTCP | transportTCP6 | transportSTREAM | transportSTREAM6;
constexpr int streamKinds = transportSTREAM | transportSTREAM6;

int transportPacketSize(const ClnTblEntry* client, int level)
{
    switch (client->inetProtocol) {
    case transportUDP:
        // Level 5 ignores the configured size, and so does a setting whose low 16 bits are zero.
        return level != 5 && (gPacketMtu & 0xffff) != 0 ? gPacketMtu : 1472;
    case transportIPX:
        return 1466;
    case transportLCL2:
        return 65000;
    case transportTCP:
        return 16384;
    default:
        return 1472;
    }
}

} // namespace

int isJumboDelivery(const ClnTblEntry* client)
{
    if (client == nullptr)
        return 0;
    if (client->inetProtocol & streamKinds)
        return -1;
    return client->inetProtocol == transportLCL2 && gUseMmfJumbos ? -1 : 0;
}

int isJumboDeliveryAllowed(const ClnTblEntry* client)
{
    return client != nullptr && (client->inetProtocol & streamKinds) ? -1 : 0;
}

int isTcpKind(int transport)
{
    return (transport & tcpKinds) != 0 ? -1 : 0;
}

int subResponseHeaderSize(int level)
{
    switch (level) {
    case 5:
        return 24;
    case 6:
        return 44;
    case 7:
        return 56;
    default:
        return 0;
    }
}

int responseHeaderSize(int level)
{
    return level > 6 ? 32 : 2;
}

int clientPacketPayload(const ClnTblEntry* client, int level, int elementSize)
{
    int payload = transportPacketSize(client, level) - subResponseHeaderSize(level) - responseHeaderSize(level);
    // UDP at level 7 with the default size leaves 1472 - 56 - 32 = 1384 bytes; elements of 10
    // bytes cut that to 1380. An element larger than the payload gives 0.
    if (elementSize > 0)
        payload -= payload % elementSize;
    return payload;
}
