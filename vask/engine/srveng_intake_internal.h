#ifndef VASK_SRVENG_INTAKE_INTERNAL_H
#define VASK_SRVENG_INTAKE_INTERNAL_H

// What the parts of request intake share about the sub-request in hand.

#include <cstdint>

#include "vask/iplib_udpcall.h"
#include "vask/srveng_hooks.h"
#include "vask/srvip_reqhdr.h"
#include "vask/srveng_reqhdr.h"
#include "vask/srveng_tables.h"
#include "runtime/formats.h"

namespace vask::intake {

constexpr int statusBytes = 192;
constexpr int extensionBytes = 1024;
namespace fmt = vask::fmt;

struct Packet {
    ClnTblEntry* caller = nullptr;
    unsigned char* bytes = nullptr;
    long long received = 0;  // bytes of the packet that arrived
    long long total = 0;     // bytes the packet holds requests in
    int level = 0;
    bool noReply = false;
    bool untold = false;  // the header told no process id (AttachRequest::untold)
};

// A sub-request's fields, made afresh for each sub-request of a packet.
struct SubFields {
    SubReqHdr h{};
    long long start = 0;  // offset of its header in the packet
    int headerBytes = 0;  // 104, 204 or 212
    char status[statusBytes] = {};
    int extSize = 0;
    long long outBytes = 0;
    int outElement = 0;
    long long inBytes = 0;
    int inElement = 0;
    const unsigned char* input = nullptr;
    int contractIndex = -1;
    bool made = false;
    bool single = false;
    ClnTblEntry* client = nullptr;
    bool stock = false, meta = false;
};

// Only the first extSize bytes of the extension are ever read: its room is not cleared for
// every sub-request.
struct Sub : SubFields {
    unsigned char ext[extensionBytes + 2];
};

// Where the sub-request's input starts in the packet: after its header and the extension the
// header announces, whether or not this datagram's extension is kept.
inline long long inputStart(const Sub& s)
{
    return s.start + s.headerBytes + s.h.extSize;
}

// Output and input sizes: 0, or the code that ends the sub-request; waiting is set when a
// long input still lacks datagrams (no answer).
int sizeOutput(Packet& p, Sub& s);
int sizeInput(Packet& p, Sub& s, bool* waiting);
// Reassembly of an input spanning datagrams: 0 with s.input set when complete, waiting when
// not, else the code.
int assembleInput(Packet& p, Sub& s, long long blockStart, long long blockLength, bool* waiting);
// Frees the slots of completed inputs.
void releaseCompleteAssemblies();
// The line of a write in "commands.log".
void logCommand(const Packet& p, const Sub& s, const Contract* contract);
// A network subscription's caller becomes the NETWORK client, made from the caller the
// first time: 0 (done set for a cancel, which ends the sub-request), or the code.
int networkClient(Packet& p, Sub& s, Contract* contract, bool* done);
// The contract of the sub-request, found or made and checked, its caller attached: 0, or the
// code that ends it (answered unless noAnswer).
int takeContract(Packet& p, Sub& s, bool* noAnswer);

} // namespace vask::intake

#endif
