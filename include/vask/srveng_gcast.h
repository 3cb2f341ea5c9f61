#ifndef VASK_SRVENG_GCAST_H
#define VASK_SRVENG_GCAST_H

// The server engine's broadcast of the network globals: each pass packs the due globals
// into as few datagrams as the payload limit allows.

#include <atomic>
#include <cstdint>

// Non-zero while the server may send network globals.
extern int canSendGlobals;
// Passes made so far.
extern std::atomic<int> gcastPasses;
// The largest globals datagram, bytes (1466).
extern int gGCastMaxPayload;
// The globals protocol level: 7, or 4 for legacy receivers.
extern int gGlobalsProtocol;

// One item's header at level 7 (level 4 has its own form of the same size).
struct GlbDataHdr {
    char keyword[64];
    std::int16_t size, format, status, interval;
    std::int32_t dataStamp, sysStamp, timeStamp, timeStampUSec;
};
constexpr int gcastItemHeaderBytes = 88;

// One broadcast pass at the cycle time (seconds); the globals' due times are measured
// against it. Nothing when the kernel mutex is not had within a tick.
void doGCast(double cycleTime);
void SetSendLegacyGlobals(int flag);
int GetGlobalsProtocol();
// Writes the item header in the level's form at dst: 88.
int prepOutgoingGCastHeader(int level, const GlbDataHdr* header, unsigned char* dst);

#endif
