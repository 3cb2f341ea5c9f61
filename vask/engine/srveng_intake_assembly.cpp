#include <cstdlib>
#include <cstring>

#include "transport/dblib_lock.h"
#include "srveng_intake_internal.h"
#include "vask/iplib.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace vask::intake {

namespace {

constexpr std::uint8_t slotFree = 0, slotAssembling = 1, slotComplete = 2;
// A transfer whose sender went quiet for this long is given up.
constexpr int strandedSeconds = 5;

bool samePeer(const SckAddr& a, const SckAddr& b)
{
    return a.ss_family == b.ss_family && sckadrcmp(&a, &b) == 0;
}

int findSlot(const Packet& p, const Sub& s)
{
    for (int i = 0; i < assemblySlots; ++i)
        if (conprg[i].assemblyState != slotFree && samePeer(conprg[i].peer, p.caller->address) &&
            conprg[i].subId == s.h.id && conprg[i].starttime == static_cast<std::uint32_t>(s.h.startTime))
            return i;
    for (int i = 0; i < assemblySlots; ++i)
        if (conprg[i].assemblyState == slotFree)
            return i;
    return -1;
}

void clearSlot(AssemblyEntry& slot)
{
    std::free(slot.buffer);
    std::free(slot.firstExt);
    slot = AssemblyEntry{};
}

// Block 1's extension is kept for the request the last block completes.
int keepFirstExtension(AssemblyEntry& slot, const Sub& s)
{
    if (s.h.blkNum != 1 || s.extSize <= 0)
        return 0;
    slot.firstExt = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(s.extSize)));
    if (slot.firstExt == nullptr)
        return 74;
    std::memcpy(slot.firstExt, s.ext, static_cast<std::size_t>(s.extSize));
    slot.firstExtSize = s.extSize;
    return 0;
}

long long capacityOf(long long bytes)
{
    return (bytes & ~7LL) + 8;
}

// The slot takes the transfer as its datagram announces it (the size passed sizeInput): the
// input's buffer is followed by one received mark a block.
int makeSlot(AssemblyEntry& slot, int index, const Packet& p, const Sub& s, std::int32_t now)
{
    if (vaskDebug)
        dbglog("new long datagram %d: (%d) sub id %d %lld bytes", index, s.h.blkId, s.h.id, s.inBytes);
    const long long marks = (s.h.numBlks + 7) / 8;
    slot.buffer = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>(capacityOf(s.inBytes) + marks)));
    if (slot.buffer == nullptr)
        return 74;
    slot.peer = p.caller->address;
    slot.subId = s.h.id;
    slot.started = now;
    slot.starttime = static_cast<std::uint32_t>(s.h.startTime);
    slot.blkId = static_cast<std::uint16_t>(s.h.blkId);
    slot.nBlksIn = 0;
    slot.assemblyState = slotAssembling;
    slot.length = s.inBytes;
    slot.mtu = s.h.mtu;
    slot.numBlks = s.h.numBlks;
    return 0;
}

} // namespace

int assembleInput(Packet& p, Sub& s, long long blockStart, long long blockLength, bool* waiting)
{
    const int i = findSlot(p, s);
    if (i < 0) {
        if (vaskDebug)
            dbglog("incoming data assembly table has reached capacity (%d)", assemblySlots);
        return 77;
    }
    AssemblyEntry& slot = conprg[i];
    const auto now = static_cast<std::int32_t>(vask::cycleTime());
    if (slot.assemblyState != slotFree && slot.blkId != static_cast<std::uint16_t>(s.h.blkId)) {
        if (vaskDebug)
            dbglog("re-sync long datagram %d: id %d to %d", i, slot.blkId, s.h.blkId);
        // The earlier transfer's blocks do not belong to this one, and the restart may
        // announce another size: the slot is made anew for it.
        clearSlot(slot);
    }
    if (slot.assemblyState == slotFree)
        if (const int cc = makeSlot(slot, i, p, s, now))
            return cc;
    // A slot keeps the cut it was made for: a block cut otherwise would land elsewhere or run
    // past it.
    if (s.inBytes != slot.length || s.h.mtu != slot.mtu || s.h.numBlks != slot.numBlks) {
        clearSlot(slot);
        return 30;
    }
    // sizeInput admitted 1 <= blkNum <= numBlks.
    const int block = s.h.blkNum - 1;
    unsigned char& mark = slot.buffer[capacityOf(slot.length) + block / 8];
    const auto bit = static_cast<unsigned char>(1u << (block % 8));
    // A repeated datagram brings a block that is there already: it completes nothing.
    if ((mark & bit) == 0) {
        if (const int cc = keepFirstExtension(slot, s)) {
            clearSlot(slot);
            return cc;
        }
        mark = static_cast<unsigned char>(mark | bit);
        ++slot.nBlksIn;
        if (vaskDebug > 2)
            dbglog("copy long datagram %d: blk %d to location %lld", i, s.h.blkNum, blockStart);
        std::memcpy(slot.buffer + blockStart, p.bytes + inputStart(s), static_cast<std::size_t>(blockLength));
    }
    ReturnToServerCycle = static_cast<unsigned>(slot.numBlks - slot.nBlksIn);
    if (slot.nBlksIn < slot.numBlks) {
        *waiting = true;
        return 0;
    }
    if (vaskDebug)
        dbglog("in-coming long datagram %d: (%d blocks) complete", i, s.h.numBlks);
    slot.assemblyState = slotComplete;
    s.input = slot.buffer;
    if (slot.firstExtSize > 0)
        std::memcpy(s.ext, slot.firstExt, static_cast<std::size_t>(slot.firstExtSize));
    s.extSize = slot.firstExtSize;
    return 0;
}

void releaseCompleteAssemblies()
{
    for (int i = 0; i < assemblySlots; ++i)
        if (conprg[i].assemblyState == slotComplete) {
            if (vaskDebug > 1)
                dbglog("discarding long datagram %d", i);
            clearSlot(conprg[i]);
        }
}

} // namespace vask::intake

void CleanupStrandedDatagrams()
{
    // Intake fills the slots under the kernel mutex; a pass that cannot have it now looks
    // again on the next cycle.
    const vask::ScopedSystemMutex kernel(hSystemKernelMutex, gSystemTick);
    if (!kernel.held())
        return;
    int busy = 0;
    for (int i = 0; i < assemblySlots; ++i) {
        AssemblyEntry& slot = conprg[i];
        if (slot.assemblyState == vask::intake::slotFree)
            continue;
        if (static_cast<double>(slot.started) + vask::intake::strandedSeconds < vask::cycleTime()) {
            if (vaskDebug > 1)
                dbglog("stale long datagram %d", i);
            vask::intake::clearSlot(slot);
            continue;
        }
        ++busy;
    }
    nBusyContractProgress = busy;
}
