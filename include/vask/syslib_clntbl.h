#ifndef VASK_SYSLIB_CLNTBL_H
#define VASK_SYSLIB_CLNTBL_H

// The peer record of a server's client table: the task threads queue stream sends to it and
// a module's access lock names its holder by it; the transport sends to it (iplib_udpcall.h).

#include <cstdint>
#include <sys/socket.h>

// Socket addresses (128-byte storage): family at 0, port at 2, IPv4 at 4, IPv6 at 8.
typedef sockaddr_storage SckAddr;

// One known client of a server (the server engine's table); replies go to it.
struct ClnTblEntry {
    char username[16];  // "NETWORK" for the network client
    SckAddr address;
    std::int32_t socket;
    char appType[8];
    std::int32_t pid;
    // The word the client's process puts into each request header beside its process id (0: not
    // told). A process that has the id of one before it (each the first process of a container)
    // has another word.
    std::uint16_t processWord;
    std::int16_t numContracts;
    std::int16_t vaskProtocol;
    std::uint16_t inetProtocol;  // TransportBits
    // Set once packets came under another process id than before: entries of contracts that
    // another process made may remain (srveng_removal.h, endLinksTakenOver). Under the kernel
    // mutex.
    std::int16_t otherProcessLinks;
    // The cycle's time of the last round of asks that other processes' subscriptions here be
    // renewed (srveng_processes.h); 0 before the first. Under the kernel mutex.
    double renewalsAskedAt;
};

#endif
