/*
 * Turns the raw arguments of an attach into a normalised AttachRequest. The constructor trims the
 * names and masks the access word, normaliseRequest then splits the name and settles mode,
 * interval and flags, and normaliseData checks the data objects and works out their byte counts.
 * That order matters: structure sizes are looked up with the context and server from the split
 * name, and the output's format may override flags taken from the mode. Steps return 0 or an error
 * code, and restoreInput gives the caller's input object its own data pointer back.
 */
#include "client_attach_request.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_lookup_internal.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "client_attach_hooks.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace vask::attach {

namespace {

using vask::copyBounded;

namespace fmt = vask::fmt;
constexpr int mdaHeaderBytes = 376;
constexpr int eventMinimum = 30000;
constexpr std::size_t prefixLength = 6;  // "vask:/"

bool isFormat(int format, int code) { return fmt::base(format) == fmt::base(code); }

// A bounded copy without the blanks at its end.
void copyTrimmed(char* target, std::size_t capacity, const char* text)
{
    // Trimming follows the cut, so blanks that end up last through truncation go too. A name of
    // blanks only becomes empty.
    copyBounded(target, capacity, text);
    for (std::size_t n = std::strlen(target); n > 0 && target[n - 1] == ' '; --n)
        target[n - 1] = '\0';
}

int carriedOfTag(const DTYPE* d)
{
    char tag[16 + 1];
    std::snprintf(tag, sizeof tag, "%.16s", d->tag);
    return getCarriedFormatSize(tag);
}

const StructRegistryEntry* structureOf(const DTYPE* d, const AttachRequest& q)
{
    return lookup::structureOf(d->tag, q.context, q.server);
}

// Stamp cleared, "NULL" and an empty count made one thing.
void normaliseObject(DTYPE* d)
{
    // Works on the caller's object itself. A null format, a count of 0 or a format of size 0 all
    // end as null format, count 0 and a zeroed tag, so later code has one empty case to test.
    d->timeStamp = 0;
    if (d->format == fmt::null)
        d->elemCount = 0;
    if (d->elemCount == 0 || GetFormatSize(d->format) == 0) {
        d->format = static_cast<std::int16_t>(fmt::null);
        d->elemCount = 0;
    }
    if (d->format == fmt::null)
        std::memset(d->tag, 0, sizeof d->tag);
}

// Bytes of the object's data; native: structures by their native records. -code on error.
long long objectBytes(const DTYPE* d, const AttachRequest& q, bool native)
{
    // The count is widened first so that the products are formed in 64 bits. With 10 elements and
    // a carried size of 4, a history needs 10 * (4 + 16) = 200 bytes and an mda 10 * 4 + 376 =
    // 416. A structure that is not found in the registry falls through to the general formula at
    // the end.
    const long long count = d->elemCount;
    if (isFormat(d->format, fmt::struct_)) {
        if (const StructRegistryEntry* s = structureOf(d, q))
            return count * (native ? s->recordSize : s->size);
    } else if (isFormat(d->format, fmt::history) || isFormat(d->format, fmt::mda)) {
        const int carried = carriedOfTag(d);
        if (carried < 0)
            return carried;
        return isFormat(d->format, fmt::history) ? count * (carried + 16) : count * carried + mdaHeaderBytes;
    }
    return count * GetFormatSize(d->format) + GetFormatHeaderSize(d->format);
}

int normaliseInput(AttachRequest& q)
{
    DTYPE* in = q.input;
    normaliseObject(in);
    // A missing data pointer is an error only when the format and count call for bytes, so an
    // empty object may come without one.
    if (static_cast<long long>(in->elemCount) * GetFormatSize(in->format) + GetFormatHeaderSize(in->format) > 0 &&
        in->data == nullptr)
        return cc_argument_list_error;
    if (isAdjustableLengthFormat(in->format)) {
        q.input = clientAttachHooks.remapAdjustableInput(in);
        if (q.input == nullptr)
            return cc_out_of_client_memory;
        in = q.input;
    }
    const long long bytes = objectBytes(in, q, false);
    if (bytes < 0)
        return static_cast<int>(-bytes);
    q.inputBytes = static_cast<std::uint32_t>(bytes);
    // For 3 booleans the buffer has 12 bytes: the caller's 3 bytes are copied to its start and
    // marshallBoolean converts them in place. The caller's pointer is saved before the swap,
    // because restoreInput needs it.
    if (isFormat(in->format, fmt::boolean) && gMarshallBooleanAsByte) {
        // The caller keeps booleans as bytes; they travel as 32-bit values.
        q.widenedBooleans = std::calloc(in->elemCount, 4);
        if (q.widenedBooleans == nullptr)
            return cc_out_of_local_memory;
        std::memcpy(q.widenedBooleans, in->data, in->elemCount);
        marshallBoolean(q.widenedBooleans, static_cast<int>(in->elemCount), 1);
        q.callerInputData = in->data;
        q.inputReplaced = true;
        in->data = q.widenedBooleans;
    }
    return 0;
}

int normaliseOutput(AttachRequest& q)
{
    DTYPE* out = q.output;
    normaliseObject(out);
    const long long bytes = objectBytes(out, q, true);
    if (bytes < 0)
        return static_cast<int>(-bytes);
    q.outputBytes = static_cast<std::uint32_t>(bytes);
    // With count 2, element size 1, header 4 and capacity 100 this gives 2 * 1 * (4 + 8 + 100) =
    // 224. The copy then has elemCount 224 and the tag "2", while the caller's object keeps its
    // own count. As q.output now points into q itself, a copied request would still refer to the
    // first one's member.
    if (isAdjustableLengthFormat(out->format)) {
        // The link carries the bytes of count records of the format's standard capacity.
        const long long adjustable = static_cast<long long>(out->elemCount) * GetFormatSize(out->format) *
                                     (GetFormatHeaderSize(out->format) + 8 + GetFormatStandardCapacity(out->format));
        q.adjustableOutput = *out;
        std::snprintf(q.adjustableOutput.tag, sizeof q.adjustableOutput.tag, "%u", out->elemCount);
        q.adjustableOutput.elemCount = static_cast<std::uint32_t>(adjustable);
        q.outputBytes = static_cast<std::uint32_t>(adjustable);
        q.output = &q.adjustableOutput;
    }
    // Tested on the caller's format, and after normaliseRequest, so it overrides a noDuplicates
    // asked for in the mode.
    if (!isQueueableFormat(out->format)) {
        q.noDuplicates = false;
        q.noQueue = true;
        q.mode |= transfer::syncNotify;
    }
    return 0;
}

int subscribeGlobal(AttachRequest& q)
{
    char keyword[200];
    if (q.hasContext)
        std::snprintf(keyword, sizeof keyword, "/%.32s/%.32s/%.64s", q.context, q.server, q.property);
    else
        std::snprintf(keyword, sizeof keyword, "%.64s", q.property);
    // The hook reports failure as a negated code, which is turned positive again for the caller.
    // On success the index and flushes stay in q, since holding or dropping the subscription later
    // needs both.
    const int g = clientAttachHooks.recvGlobal(keyword, q.output, &q.globalFlushes);
    if (g < 0) {
        msglog(g, "Unable to subscribe to GLOBALS link %.192s %.64s: %.32s", q.name, q.property, cc2str(-g));
        return -g;
    }
    q.globalIndex = g;
    return 0;
}

bool isBitfieldRequest(const DTYPE* out)
{
    const int base = fmt::base(out->format);
    return base >= fmt::base(562) && base <= fmt::base(564) && out->tag[0] != '\0';
}

} // namespace

AttachRequest::AttachRequest(const char* fullName, const char* propertyName, DTYPE* out, DTYPE* in, int accessWord,
                             int intervalMs, LinkCallback cb, int modeWord, int cbId, void* ref, int index)
    : output(out), input(in), access(accessWord & 0xFF0B), interval(intervalMs > 0xFFFF ? 0xFFFF : intervalMs),
      callback(cb), mode(modeWord), callbackId(cbId), reference(ref), hasUserRef(ref != nullptr), linkIndex(index)
{
    if (strncasecmp(fullName, "vask:/", prefixLength) == 0)
        fullName += prefixLength;
    copyTrimmed(name, sizeof name, fullName);
    copyTrimmed(property, sizeof property, propertyName);
    if (!(access & vask::access::async) && gAlwaysRetry)
        access |= vask::access::forceOutput;
}

// May be called repeatedly, or when nothing was replaced: the flag and the pointer are reset, and
// freeing a null pointer does nothing.
void AttachRequest::restoreInput()
{
    if (inputReplaced)
        input->data = callerInputData;
    inputReplaced = false;
    std::free(widenedBooleans);
    widenedBooleans = nullptr;
}

// "/A/B/C" and "A/B/C" both give context, server and device. With two parts the leading separator
// decides: "/A/B" is context and server, "A/B" server and device. A single part is the server, and
// a name without any part is an error.
int splitName(AttachRequest& q)
{
    struct Token {
        const char* at = "";
        std::size_t length = 0;
    } tokens[3];
    int count = 0;
    const char* at = q.name;
    while (*at != '\0' && count < 3) {
        while (*at == '/' || *at == '\\')
            ++at;
        if (*at == '\0')
            break;
        const std::size_t length = std::strcspn(at, "/\\");
        tokens[count++] = {at, length};
        at += length;
    }
    if (count == 0)
        return cc_argument_list_error;
    const bool leadingSeparator = q.name[0] == '/' || q.name[0] == '\\';
    const bool hasContext = count == 3 || (count == 2 && leadingSeparator);
    const Token none;
    const Token& context = hasContext ? tokens[0] : none;
    const Token& server = hasContext ? tokens[1] : tokens[0];
    const Token& device = count == 3 ? tokens[2] : count == 2 && !leadingSeparator ? tokens[1] : none;
    q.hasContext = hasContext;
    copyBounded(q.context, sizeof q.context, context.at, context.length);
    copyBounded(q.server, sizeof q.server, server.at, server.length);
    // Device names may hold separators: the rest follows the third token with a '/'.
    copyBounded(q.device, sizeof q.device, device.at, device.length);
    // The scan stopped at the separator behind the third token, so "/A/B/C/D" gives the device
    // "C/D". The rest is left out when the device field has no room for it.
    if (count == 3 && *at != '\0') {
        const std::size_t used = std::strlen(q.device);
        if (used + 1 < sizeof q.device) {
            q.device[used] = '/';
            copyBounded(q.device + used + 1, sizeof q.device - used - 1, at + 1);
        }
    }
    return 0;
}

int normaliseRequest(AttachRequest& q)
{
    if (const int cc = splitName(q); cc != 0)
        return cc;
    // Comes before the globals test because the hook may cut the field name off q.property, and
    // the later steps must see the shortened name.
    if (q.output != nullptr && isBitfieldRequest(q.output))
        q.bitfield = clientAttachHooks.bitfieldProperty(q.name, q.context, q.server, q.property, q.output) != 0;
    const bool isGlobal = clientAttachHooks.isGlobalsLink(q.context, q.server, q.property) != 0;
    if (isGlobal) {
        q.mode &= ~(transfer::connect | transfer::stream);
        const int base = q.mode & transfer::modeMask;
        if (base != transfer::single && base != transfer::registered && base != transfer::receive)
            q.mode = transfer::receive | (q.mode & 0xD400);
    }
    if (gUseSynchronousNotification)
        q.mode |= transfer::syncNotify;
    // The option bits move into flags of their own and are then cleared from the mode. This has to
    // follow the rewriting for globals, which can change those bits.
    q.noDuplicates = (q.mode & transfer::noDuplicates) != 0;
    q.syncGroup = (q.mode & transfer::syncGroup) != 0;
    q.grouped = (q.mode & transfer::grouped) != 0 || q.syncGroup;
    q.wait = (q.mode & transfer::wait) != 0;
    q.useOnError = (q.mode & transfer::useOnError) != 0;
    q.mode &= ~(transfer::noDuplicates | transfer::grouped | transfer::syncGroup | transfer::wait | transfer::useOnError);
    if (q.mode & transfer::network) {
        if (const int cc = clientAttachHooks.listenForMulticasts(); cc != 0)
            return cc;
    }
    // Read again because a global may have had its mode replaced above. An event link asking for
    // 1000 ms, for example, is raised to 30000.
    const int base = q.mode & transfer::modeMask;
    q.interval = makeValidPollingInterval(q.interval, q.mode);
    if (base == transfer::event && q.interval < eventMinimum)
        q.interval = eventMinimum;
    if (vaskDebug)
        dbglog("Attach %.192s %.64s (%d msec): %s", q.name, q.property, q.interval, GetModeAsString(q.mode));
    if (isGlobal) {
        if (const int cc = subscribeGlobal(q); cc != 0)
            return cc;
    }
    if (base > transfer::event)
        return cc_illegal_mode;
    // These modes are not grouped, whatever the caller asked. Clearing the flags before the
    // q.grouped test below keeps grouping from setting noQueue for them.
    if (base == transfer::dataChange || base == transfer::event || base == transfer::receive)
        q.grouped = q.syncGroup = false;
    if (SystemSuppressHeartbeatNotification && base == transfer::dataChange)
        q.noDuplicates = true;
    if (q.grouped)
        q.noQueue = true;
    return 0;
}

// An output error can come after the input's data pointer was swapped, so restoreInput is needed
// on that path as well.
int normaliseData(AttachRequest& q)
{
    if (q.input != nullptr) {
        if (const int cc = normaliseInput(q); cc != 0)
            return cc;
    }
    if (q.output != nullptr) {
        if (const int cc = normaliseOutput(q); cc != 0)
            return cc;
    }
    // Tested after normaliseOutput, which sets the count to 0 for empty objects; without room for
    // a result the read access is dropped.
    if (q.output == nullptr || q.output->elemCount == 0)
        q.access &= ~vask::access::read;
    return 0;
}

} // namespace vask::attach
