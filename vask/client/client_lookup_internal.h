#ifndef VASK_CLIENT_LOOKUP_INTERNAL_H
#define VASK_CLIENT_LOOKUP_INTERNAL_H

// One request as the link lookup sees it, and the steps of the lookup split by concern:
// deciding whether an entry asks the same (client_lookup_match.cpp) and filling an entry
// (client_lookup_fill.cpp).

#include <cstdint>

#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/syslib_formats.h"

struct StructRegistryEntry;

namespace vask::lookup {

struct Request {
    DTYPE* output;
    DTYPE* input;
    bool hasContext;
    char context[32 + 1];
    char server[32 + 1];
    char property[64 + 1];
    char device[1024 + 1];
    int access;
    std::uint32_t now;
    int reqFormatOut;
    int reqSizeOut;
    int fecIdx;
    // The front end's row as locate found it: a start in another thread empties the tables and
    // look-ups fill them again meanwhile, under their lock.
    FecTblEntry fec;
    int srvIdx;
    RelinkItem* relink;
    std::uint64_t relinkSerial;  // the record's, when found: a flush before the hold may free it
    void* callerBuffer;  // the caller's output, when the relink record has the link read elsewhere
};

// The element size that a link's data travel with: the carried size of the tag's element
// format for MDA, else the format's own.
int travellingElementSize(int format, const char* tag);
// A sealed structure of the tag under /context/server, or none.
const StructRegistryEntry* structureOf(const char* tag, const char* context, const char* server);

// -1 when the entry serves the request's address, else 0.
int sameAddress(const ConTblEntry* e, const Request& r);
// -1 when the entry delivers what the request asks for; a DEFAULT output adopts the entry's
// format, tag and (at most) its count on the way.
int sameOutput(const ConTblEntry* e, Request& r);
// -1 when the entry sends the same input.
int sameInput(const ConTblEntry* e, const Request& r);

// The transport a link to the front end starts with.
int linkTransport(const FecTblEntry& fec);
// Makes a cancelled identical entry ready again without touching its buffers.
void reuseInactive(ConTblEntry* e, const Request& r);
// The start of a new link in a slot whose last link started at previousStart (0: none): the
// clock's second, or the one after the last start while the clock has not passed it. The
// server keys a contract on the slot and the start, and so does the reception: an answer to
// the slot's last link, late or taken in after a stop and a start, is never taken for one to
// the new link, however often the slot is made again within one second.
std::uint32_t nextStart(std::uint32_t previousStart, std::uint32_t now);
// The names, formats, sizes and state of a new request; 0 or a code.
int fillEntry(ConTblEntry* e, const Request& r, std::uint32_t previousStart);
// The input and output buffers and the block map; 0 or a code.
int fillData(ConTblEntry* e, Request& r);

} // namespace vask::lookup

#endif
