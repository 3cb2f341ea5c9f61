/*
 * Joins the blocks of a request too long for one datagram into a buffer held in a conprg slot.
 * assembleInput finds or opens the slot, copies the block in and sets waiting until the expected
 * number of blocks has been counted. Then the request's input points straight into the slot's
 * buffer. releaseCompleteAssemblies frees such buffers, so it must run after the input has been
 * used.
 */
#include <cstdlib>
#include <cstring>

#include "srveng_intake_internal.h"
#include "vask/iplib.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace vask::intake {

namespace {

constexpr std::uint8_t slotFree = 0, slotAssembling = 1, slotComplete = 2;

bool samePeer(const SckAddr& a, const SckAddr& b)
{
    return a.ss_family == b.ss_family && sckadrcmp(&a, &b) == 0;
}

int findSlot(const Packet& p, const Sub& s)
{
    // The whole table is searched for a running transfer before a free slot is taken; otherwise a
    // free slot ahead of the match would split one transfer over two buffers.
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
    // The assignment resets the state to free and clears the buffer pointer, so the memory is not
    // freed twice.
    std::free(slot.buffer);
    slot = AssemblyEntry{};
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
    const auto now = static_cast<std::int32_t>(thisCycleTime);
    // The same peer, sub id and start time with another block id means a new transfer in the same
    // slot, so counting starts again.
    if (slot.assemblyState != slotFree && slot.blkId != static_cast<std::uint16_t>(s.h.blkId)) {
        if (vaskDebug)
            dbglog("re-sync long datagram %d: id %d to %d", i, slot.blkId, s.h.blkId);
        slot.nBlksIn = 0;
        slot.blkId = static_cast<std::uint16_t>(s.h.blkId);
        slot.started = now;
        // The earlier transfer's blocks do not belong to this one.
        std::memset(slot.buffer, 0, static_cast<std::size_t>((s.inBytes & ~7LL) + 8));
    }
    if (slot.assemblyState == slotFree) {
        if (vaskDebug)
            dbglog("new long datagram %d: (%d) sub id %d %lld bytes", i, s.h.blkId, s.h.id, s.inBytes);
        // Rounds down to a multiple of 8 and adds 8, so at least one zero byte follows the data:
        // 20 bytes and 16 bytes both get 24.
        slot.buffer = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>((s.inBytes & ~7LL) + 8)));
        // The state is still free here, so a failed allocation leaves the slot usable.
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
    }
    // A slot keeps the size it was made for: a block of a larger transfer would run past it.
    if (s.inBytes != slot.length) {
        clearSlot(slot);
        return 30;
    }
    ++slot.nBlksIn;
    // A block beyond the expected number is dropped uncopied, and the caller is told to wait.
    if (slot.nBlksIn > s.h.numBlks) {
        ReturnToServerCycle = 0;
        *waiting = true;
        return 0;
    }
    if (vaskDebug > 2)
        dbglog("copy long datagram %d: blk %d to location %lld", i, s.h.blkNum, blockStart);
    // blockStart plus blockLength must lie within s.inBytes, and the source within the packet; the
    // caller has to ensure both.
    std::memcpy(slot.buffer + blockStart, p.bytes + s.start + s.headerBytes + s.extSize,
                static_cast<std::size_t>(blockLength));
    // Blocks still to come: after the third of five this is 2.
    ReturnToServerCycle = static_cast<unsigned>(s.h.numBlks - slot.nBlksIn);
    if (slot.nBlksIn < s.h.numBlks) {
        *waiting = true;
        return 0;
    }
    if (vaskDebug)
        dbglog("in-coming long datagram %d: (%d blocks) complete", i, s.h.numBlks);
    // The slot stays occupied because s.input borrows its buffer until releaseCompleteAssemblies
    // runs.
    slot.assemblyState = slotComplete;
    s.input = slot.buffer;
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
