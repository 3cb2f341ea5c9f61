/*
 * Decides whether a link table entry already asks what a new request asks. The scan runs the
 * address check first, then output, then input, and each answers -1 for a match and 0 otherwise.
 * The output check can rewrite the request's output descriptor, so it comes after the address has
 * agreed. The sizes compared here must be computed as the entry's fill computes them, or equal
 * requests stop matching.
 */
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "client_lookup_internal.h"
#include "runtime/formats.h"
#include "client_attach_hooks.h"
#include "vask/client_deliver.h"
#include "vask/client_linkdata.h"
#include "vask/swaplib.h"

namespace vask::lookup {

namespace {

namespace fmt = vask::fmt;

bool isFormat(int format, int code) { return fmt::base(format) == fmt::base(code); }

// A tag may fill its 16 bytes without a terminator, so the length is bounded.
std::string tagText(const char (&tag)[16]) { return std::string(tag, strnlen(tag, sizeof tag)); }

bool sameTag(const char (&a)[16], const char (&b)[16]) { return std::strncmp(a, b, 16) == 0; }

// The travelling size of count history records of the tag's element format, or -1.
long long historyBytes(const DTYPE* d)
{
    const int carried = getCarriedFormatSize(tagText(d->tag).c_str());
    if (carried < 0)
        return -1;
    // Each record travels with 16 bytes besides its value: 10 records of a 4-byte value make 200.
    // The product is widened first so that it cannot wrap.
    return static_cast<long long>(d->elemCount) * (carried + 16);
}

bool sameDevice(const ConTblEntry* e, const char* device)
{
    if (strncasecmp(e->devName, device, sizeof e->devName) == 0)
        return true;
    // A long name: the 63 kept characters and the whole tail must agree.
    if (e->devNameTail == nullptr || e->devNameTailLen <= 0 || e->devName[63] != '&')
        return false;
    const std::size_t length = std::strlen(device);
    if (length <= 63 || strncasecmp(e->devName, device, 63) != 0)
        return false;
    const std::size_t tail = length - 63;
    // The kept tail length is even: a name of 100 characters leaves a tail of 37, kept as 38. Only
    // the 37 real characters are compared.
    return static_cast<std::size_t>(e->devNameTailLen) == tail + tail % 2 &&
           strncasecmp(e->devNameTail, device + 63, tail) == 0;
}

// A DEFAULT output takes the running link's format, tag and (at most) its count. Not a format
// whose record holds a pointer (a body apart, an array's data block): a DEFAULT buffer is
// plain bytes, and the link's data would be copied to wherever those bytes point.
void adoptFormat(const ConTblEntry* e, DTYPE* out)
{
    if (out->format != fmt::default_ || e->formatOut == fmt::default_ || isFormat(e->formatOut, fmt::null) ||
        bodyLiesApart(e->formatOut) || isFormat(e->formatOut, fmt::mda))
        return;
    out->format = e->formatOut;
    const int size = GetFormatSize(e->formatOut);
    // The DEFAULT count is taken as bytes: 100 bytes hold 25 elements of 4 bytes, and a remainder
    // is dropped.
    if (size > 0)
        out->elemCount /= static_cast<std::uint32_t>(size);
    std::memcpy(out->tag, e->strTagOut, sizeof out->tag);
    std::uint32_t limit = e->sizeOut;
    if (isFormat(e->formatOut, fmt::struct_)) {
        const StructRegistryEntry* s = structureOf(e->strTagOut, e->context, e->expName);
        // For a structure the entry's size is the count times the structure's size, so dividing
        // gives the records back.
        if (s != nullptr && s->size > 0)
            limit /= static_cast<std::uint32_t>(s->size);
    }
    if (e->mcaLink != nullptr)
        limit = 1;
    // Only lowers the count. Against a link of 10 elements, a request with room for 25 becomes 10
    // and can match; one with room for 5 stays 5 and does not.
    out->elemCount = std::min(out->elemCount, limit);
}

bool sameTravellingInput(const ConTblEntry* e, const DTYPE* in)
{
    if (in->elemCount != e->sizeIn)
        return false;
    const std::size_t bytes = e->bytesTotal;
    if (bytes == 0)
        return true;
    // The request's input in the form the entry keeps it.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[bytes]());
    // Without memory for the comparison the entry merely counts as different, and the scan goes
    // on.
    if (copy == nullptr)
        return false;
    ConTblEntry probe{};
    std::memcpy(probe.context, e->context, sizeof probe.context);
    std::memcpy(probe.expName, e->expName, sizeof probe.expName);
    probe.dataIn = copy.get();
    cpyInputDataBytes(&probe, in, static_cast<int>(bytes));
    return std::memcmp(copy.get(), e->dataIn, bytes) == 0;
}

} // namespace

int travellingElementSize(int format, const char* tag)
{
    if (isFormat(format, fmt::mda)) {
        char name[16 + 1];
        std::snprintf(name, sizeof name, "%.16s", tag);
        return getCarriedFormatSize(name);
    }
    return GetFormatSize(format);
}

const StructRegistryEntry* structureOf(const char* tag, const char* context, const char* server)
{
    char name[16 + 1];
    std::snprintf(name, sizeof name, "%.16s", tag);
    char key[66 + 1];
    // Two slashes and two names of at most 32 characters make the 66 the key has room for.
    std::snprintf(key, sizeof key, "/%.32s/%.32s", context != nullptr ? context : "", server != nullptr ? server : "");
    return findstructEx(name, key);
}

int sameAddress(const ConTblEntry* e, const Request& r)
{
    // An entry hanging on a parent link is passed over unless it has an element number of 1 or
    // more.
    if (parentLinkOf(e) >= 0 && e->mcaElement < 1)
        return 0;
    if (!sameDevice(e, r.device))
        return 0;
    // A request without a context matches on the remaining names and the table rows alone.
    if (r.hasContext && strncasecmp(e->context, r.context, sizeof e->context) != 0)
        return 0;
    // The property first: the address comparisons copy table entries under their mutex.
    if (strncasecmp(e->prpName, r.property, sizeof e->prpName) == 0 && feccmp(e->fecIdx, r.fecIdx) &&
        eqmcmp(e->srvIdx, r.srvIdx))
        return -1;
    // Names or rows that differ can still mean the same link when the entry was redirected from
    // the requested names.
    return clientAttachHooks.redirectedFrom(e, r.context, r.server, r.device, r.property) == 0 ? -1 : 0;
}

int sameOutput(const ConTblEntry* e, Request& r)
{
    DTYPE* out = r.output;
    if (out == nullptr || out->elemCount == 0)
        return e->sizeOut == 0 ? -1 : 0;
    adoptFormat(e, out);
    if (out->format != e->formatOut)
        return 0;
    // The WDOG tag is compared whatever the format, as the fill keeps it for outputs of any
    // format.
    if ((isTaggableFormat(out->format) || std::strncmp(out->tag, "WDOG", 16) == 0) && !sameTag(out->tag, e->strTagOut))
        return 0;
    if (isAdjustableLengthFormat(out->format))
        return -1;  // the tags alone
    if (isFormat(out->format, fmt::struct_)) {
        const StructRegistryEntry* s = structureOf(out->tag, r.context, r.server);
        // Three records of a structure of size 5 are compared as 15; without a known structure the
        // bare count is compared.
        const std::uint64_t size = s != nullptr ? std::uint64_t{out->elemCount} * static_cast<std::uint64_t>(s->size)
                                                : out->elemCount;
        return size == e->sizeOut ? -1 : 0;
    }
    // An unknown element format yields -1, which no unsigned entry size equals, so it never
    // matches.
    if (isFormat(out->format, fmt::history))
        return historyBytes(out) == static_cast<long long>(e->sizeOut) ? -1 : 0;
    if (isFormat(out->format, fmt::mda) && strncasecmp(out->tag, e->strTagOut, 16) != 0)
        return 0;
    return out->elemCount == e->sizeOut ? -1 : 0;
}

int sameInput(const ConTblEntry* e, const Request& r)
{
    const DTYPE* in = r.input;
    if (in == nullptr || in->elemCount == 0)
        return e->sizeIn == 0 ? -1 : 0;
    if (e->dataIn == nullptr || in->format != e->formatIn)
        return 0;
    if (isTaggableFormat(in->format) && !sameTag(in->tag, e->strTagIn))
        return 0;
    if (isFormat(in->format, fmt::struct_)) {
        const StructRegistryEntry* s = structureOf(in->tag, e->context, e->expName);
        char key[66 + 1];
        std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
        // Structures are compared through their registered layout; with none registered, the
        // inputs count as different.
        return s != nullptr && structcmp(s, key, in, e->dataIn, e->sizeIn) == 0 ? -1 : 0;
    }
    if (isFormat(in->format, fmt::history)) {
        const long long bytes = historyBytes(in);
        // The order matters: the size tests reject -1 and keep the comparison within the entry's
        // copy before any byte is read.
        return bytes == static_cast<long long>(e->sizeIn) && bytes <= static_cast<long long>(e->bytesTotal) &&
                       std::memcmp(in->data, e->dataIn, static_cast<std::size_t>(bytes)) == 0
                   ? -1
                   : 0;
    }
    return sameTravellingInput(e, in) ? -1 : 0;
}

} // namespace vask::lookup
