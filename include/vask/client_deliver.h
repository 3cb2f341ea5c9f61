#ifndef VASK_CLIENT_DELIVER_H
#define VASK_CLIENT_DELIVER_H

// A complete delivery into the caller's layout: fixed-size data copied and padded, header
// formats with their separate body, structures converted record by record, histories and
// adjustable-length formats rebuilt as records pointing into the library's copy. Also the
// capacity of links whose deliveries vary in size, and the link-data lock that lets
// applications read output buffers consistently with the receive paths.

#include <cstdint>

struct ConTblEntry;

// Converts length received bytes at source into destination, which holds capacity bytes, in
// the link's layout; sets the link's receivedSize. Nothing is read past length or written past
// capacity. endianness is not used.
void prepIncomingData(void* destination, const void* source, std::uint32_t capacity, std::uint32_t length,
                      int format, int endianness, ConTblEntry* link);
// The body a caller's record of the format points to and the body's room in bytes, read only
// from a record that lies whole within the declared bytes: false (body null, room 0) for a
// format without a body apart or a record cut short.
bool recordBody(const void* record, std::uint32_t declared, int format, void** body, std::uint64_t* bodyBytes);
// -1 when the caller's record of the format points to its body (IMAGE, GSPECTRUM): a delivery
// is copied to where that pointer points, so only a buffer of such records can take it; else 0.
int bodyLiesApart(int format);
// -1 when the link's structure has text or body fields, whose records point into the link's
// copy of the last delivery (so a second delivery cannot wait in the queue), else 0.
int recordsPointIntoDelivery(const ConTblEntry* link);
// -1 when deliveries of the format (and tag, in the context) may be longer than the link's
// declared size, else 0.
int hasVolatileDataSize(int format, const char* tag, const char* context, const ConTblEntry* link);
// The most bytes a server may announce for one transfer to a link whose deliveries vary in
// size: room for the largest data of the system (32 MiB images and byte arrays) in blocks of
// any size. A link never grows past it on the word of a peer.
constexpr std::int64_t maxAnnouncedTransfer = std::int64_t{64} << 20;

// Readies the link's block state for a transfer of numBlocks blocks of mtu bytes: 0, 25 (an
// announcement past maxAnnouncedTransfer), or 51.
int assertBufferCapacity(ConTblEntry* link, int numBlocks, int mtu, int volatileSize);

// Copies under the link-data mutex: 0, or 132.
int LinkDataMemcpy(void* destination, const void* source, int length);
int LockLinkData();
int UnlockLinkData();
// Binds the link's output to the caller's buffer of size bytes: 0, 63, 65, 132, 135 (the
// buffer is the library's), 10 (exactly one of the buffers is null), 25 (smaller than the
// link's output).
int ReassignLinkData(int linkId, void* buffer, int size);

#endif
