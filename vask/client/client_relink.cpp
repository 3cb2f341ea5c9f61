// The relink table: records of links attached again to the property that really serves what
// they asked for, and the re-attachment itself.

#include "vask/client_relink.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/fixed_text.h"
#include "runtime/fork_held.h"
#include "client_callback.h"
#include "client_cb_lock.h"
#include "client_dependents.h"
#include "vask/client_sync.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/toolkit_bitfields.h"
#include "vask/toolkit_client.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
constexpr int buckets = 211;
using namespace vask::codes;
constexpr int firstBitfieldFormat = 562, lastBitfieldFormat = 565;
constexpr int sendMark = 0x3FFF;
constexpr int blockHeaderBytes = 192;
constexpr int ipxTransport = 1, sharedMemoryTransport = 32, tcpTransport = 4;
constexpr std::size_t propertyWidth = 64;
constexpr int flushTicks = 3;

// Written by the reception (new records) and the cycle (re-attachment), read by the attach.
std::recursive_mutex tableMutex;
// Held over a fork: every attach of the parent's other threads asks the table, and a forked
// child's do too.
[[maybe_unused]] const int heldOverForks = vask::holdOverForks<tableMutex>();
RelinkItem* table[buckets] = {};
// Records a flush took out of the table while links still read through them: a link keeps
// converting into its caller's buffer until it closes or is relinked again. Under tableMutex.
RelinkItem* flushedInUse = nullptr;
// Serial numbers of the records, under tableMutex.
std::uint64_t recordsMade = 0;

RelinkItem** bucketOf(const char* key)
{
    return &table[ElfHash(key) % buckets];
}

int base(int format)
{
    return format % 256;
}

bool isBitfieldFormat(int format)
{
    return format >= firstBitfieldFormat && format <= lastBitfieldFormat;
}

void entryKey(char* key, const ConTblEntry* e)
{
    makeLinkKey(key, vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
                vask::FieldText<64>(e->devName).c_str(), vask::FieldText<64>(e->prpName).c_str());
}

RelinkItem* find(const char* key, int size, int format)
{
    for (RelinkItem* r = *bucketOf(key); r != nullptr; r = r->next) {
        if (strncasecmp(r->key, key, sizeof r->key) != 0)
            continue;
        if (r->code == cc_invalid_data_request) {
            if (r->newSize == size && base(r->newFormat) == base(format))
                continue;
            if (r->oldSize == size && base(r->oldFormat) == base(format))
                return r;
            continue;
        }
        if (r->newSize == size)
            return r;
    }
    return nullptr;
}

// The text after the last '.', when there is one inside the name.
bool fieldAfterDot(const char* name, char* field, std::size_t size)
{
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name || dot[1] == '\0')
        return false;
    std::snprintf(field, size, "%s", dot + 1);
    return true;
}

// A server serves a field of a structure or bitfield only within the whole property, under the
// property's own name: the name of a link relinked to one is cut back to it at its last '.', when
// the text after the dot is the record's field (compared over a field name's 16 characters).
bool cutToProperty(char* name, std::size_t width, const RelinkItem* r)
{
    if ((r->code != cc_has_structure_tag && r->code != cc_has_bitfield_tag) || r->field[0] == '\0')
        return false;
    char text[propertyWidth + 1] = {};
    std::memcpy(text, name, strnlen(name, std::min(width, propertyWidth)));
    char field[propertyWidth + 1];
    if (!fieldAfterDot(text, field, sizeof field) ||
        strncasecmp(field, vask::FieldText<16>(r->field).c_str(), sizeof r->field) != 0)
        return false;
    const std::size_t at = std::strlen(text) - std::strlen(field) - 1;
    std::memset(name + at, 0, width - at);
    return true;
}

void setField(char* field, std::size_t size, const char* text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text, strnlen(text, size));
}

int payloadOf(int transport)
{
    if (transport == ipxTransport)
        return 1378;
    if (transport == sharedMemoryTransport)
        return 64912;
    if (transport == tcpTransport)
        return 16296;
    return 1384;
}

// More blocks for a larger output: the map is made again at the next delivery.
void enlargeBlocks(ConTblEntry* e, std::uint32_t bytes)
{
    const int payload = payloadOf(e->transport);
    const std::uint32_t blocks = (bytes + blockHeaderBytes + payload - 1) / payload * 3;
    if (blocks <= e->numBlocks)
        return;
    std::free(e->blockMap);
    e->blockMap = nullptr;
    e->numBlocks = blocks;
}

// The caller's buffer stays with the link; the link reads into one of the library's, of the
// bytes the server's shape needs. A link relinked again (the server changed the property) gets
// one anew for the new shape: the caller's buffer was taken at its first relink and stays.
int takeBuffer(ConTblEntry* e, std::uint32_t bytes)
{
    void* buffer = std::calloc(bytes > 0 ? bytes : 1, 1);
    if (buffer == nullptr)
        return cc_out_of_client_memory;
    if (e->callerBuffer == nullptr)
        e->callerBuffer = e->userBuffer != nullptr ? e->userBuffer : (e->bytesAllocated == 0 ? e->dataOut : nullptr);
    if (e->bytesAllocated != 0)
        std::free(e->dataOut);
    e->dataOut = buffer;
    e->userBuffer = nullptr;
    e->bytesAllocated = static_cast<std::int32_t>(bytes);
    e->outputBytes = bytes;
    enlargeBlocks(e, bytes);
    return 0;
}

// The layout is asked of the server by a synchronous call, whose wait runs the client cycle and
// so the reception: never under the relink table's mutex, which the reception takes.
void learnStructureLayout(const ConTblEntry* e, const char* key)
{
    char tag[16 + 1] = {};
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex);
        const RelinkItem* r = find(key, static_cast<int>(e->sizeOut), e->formatOut);
        if (r == nullptr)
            return;
        std::snprintf(tag, sizeof tag, "%s", vask::FieldText<16>(r->tag).c_str());
    }
    char address[1 + 32 + 1 + 32 + 1 + 64 + 1];
    std::snprintf(address, sizeof address, "/%.32s/%.32s/%.64s", e->context, e->expName, e->devName);
    acquireAndRegisterStruct(address, tag, 1);  // the registry tells what it gave
}

// A bitfield's layout is registered under the server's address; the registry tells what the
// server gave.
void learnBitfield(const char* context, const char* server, const char* device, const char* tag)
{
    char fullName[1 + 32 + 1 + 32 + 1 + 64 + 1];
    std::snprintf(fullName, sizeof fullName, "/%.32s/%.32s/%.64s", context, server, device);
    acquireAndRegisterBitfield(fullName, tag);
}

// The same for a bitfield record.
void learnBitfieldLayout(const ConTblEntry* e, const char* key)
{
    char tag[16 + 1] = {};
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex);
        const RelinkItem* r = find(key, static_cast<int>(e->sizeOut), e->formatOut);
        if (r == nullptr || r->code != cc_has_bitfield_tag)
            return;
        std::snprintf(tag, sizeof tag, "%s", vask::FieldText<16>(r->tag).c_str());
    }
    learnBitfield(vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
                  vask::FieldText<64>(e->devName).c_str(), tag);
}

// Whether the name ends in a member of the server's bitfield; the name itself stays whole.
bool namesBitfieldMember(const char* address, const char* tag, const char* name)
{
    char copy[64 + 1];
    std::snprintf(copy, sizeof copy, "%.64s", name);
    char member[16 + 1];
    return isBitfieldProperty(address, tag, copy, member) != 0;
}

// A link attached from a bitfield record is cut to its member from its first delivery on: the
// bitfield that names the member in the device name, or else in the property name, is learnt
// from the server when this process does not know it (yet, or any more).
void knowRecordBitfield(const char* context, const char* server, const char* device, const char* property,
                        const char* tag)
{
    char address[1 + 32 + 1 + 32 + 1];
    std::snprintf(address, sizeof address, "/%.32s/%.32s", context, server);
    if (namesBitfieldMember(address, tag, device) || namesBitfieldMember(address, tag, property))
        return;
    learnBitfield(context, server, device, tag);
}

// The elements arrive in the caller's own buffer, where each is replaced by the field's value.
int reAttachBitfield(ConTblEntry* e, const RelinkItem* r)
{
    char address[1 + 32 + 1 + 32 + 1];
    std::snprintf(address, sizeof address, "/%.32s/%.32s", e->context, e->expName);
    const vask::FieldText<16> tag(r->tag);
    if (findBitField(address, tag.c_str()) == nullptr)
        return cc_invalid_structure_tag;
    const vask::FieldText<16> field(r->field);
    if (GetFieldFromBitfield(address, tag.c_str(), field.c_str(), 0) < 0)
        return cc_invalid_field;
    if (cutToProperty(e->prpName, sizeof e->prpName, r))
        entryKey(e->linkKey, e);
    return 0;
}

int reAttachStructure(ConTblEntry* e, RelinkItem* r)
{
    const vask::FieldText<16> tag(r->tag);
    char key[66 + 1];
    std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
    StructRegistryEntry* s = findstructEx(tag.c_str(), key);
    if (s == nullptr)
        return cc_invalid_structure_tag;
    const StructFieldEntry* field = s->fields;
    while (field != nullptr && strncasecmp(field->name, r->field, sizeof field->name) != 0)
        field = field->next;
    if (field == nullptr)
        return cc_invalid_field;
    if (cutToProperty(e->prpName, sizeof e->prpName, r))
        entryKey(e->linkKey, e);
    if (field->count > 1)
        e->sizeOut = 1;
    if (base(e->callerFormat) == base(fmt::default_))
        e->callerFormat = static_cast<std::int16_t>(field->format);
    e->sizeOut *= static_cast<std::uint32_t>(s->size);
    if (const int cc = takeBuffer(e, e->sizeOut))
        return cc;
    if (s->variableLength)
        e->sizeOut = static_cast<std::uint32_t>(s->size);
    return 0;
}

int reAttachSizeOrFormat(ConTblEntry* e, RelinkItem* r)
{
    if (base(r->oldFormat) == base(fmt::default_)) {
        r->oldFormat = r->newFormat;
        r->oldSize = 1;
    }
    if (base(e->callerFormat) == base(fmt::default_)) {
        e->callerFormat = static_cast<std::int16_t>(r->newFormat);
        e->callerSize = 1;
    }
    e->sizeOut = static_cast<std::uint32_t>(r->newSize);
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(r->newSize * GetFormatSize(r->newFormat) + GetFormatHeaderSize(r->newFormat));
    return takeBuffer(e, bytes);
}

bool sameRequest(const ConTblEntry* a, const ConTblEntry* b)
{
    if (strncasecmp(a->context, b->context, sizeof a->context) != 0 ||
        strncasecmp(a->expName, b->expName, sizeof a->expName) != 0 ||
        strncasecmp(a->devName, b->devName, sizeof a->devName) != 0 ||
        strncasecmp(a->prpName, b->prpName, sizeof a->prpName) != 0)
        return false;
    if (std::strncmp(a->strTagOut, b->strTagOut, sizeof a->strTagOut) != 0 || a->sizeOut != b->sizeOut ||
        a->formatOut != b->formatOut || a->sizeIn != b->sizeIn)
        return false;
    if (a->sizeIn == 0 || a->dataIn == nullptr || b->dataIn == nullptr)
        return true;
    const std::size_t bytes = static_cast<std::size_t>(a->sizeIn) * static_cast<std::size_t>(GetFormatSize(a->formatIn));
    return a->formatIn == b->formatIn && std::memcmp(a->dataIn, b->dataIn, bytes) == 0;
}

bool usedByALink(const RelinkItem* r)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i)
        if (const ConTblEntry* e = conTblEntry(i); e != nullptr && e->reLnkItem == r)
            return true;
    return false;
}

void freeRecord(RelinkItem* r)
{
    for (RelinkMember* m = r->members; m != nullptr;) {
        RelinkMember* after = m->next;
        std::free(m);
        m = after;
    }
    std::free(r);
}

// Frees the flushed records no link reads through any more. Under tableMutex.
void freeUnusedFlushed()
{
    for (RelinkItem** at = &flushedInUse; *at != nullptr;) {
        RelinkItem* r = *at;
        if (usedByALink(r)) {
            at = &r->next;
            continue;
        }
        *at = r->next;
        freeRecord(r);
    }
}

// The link's caller (its callback, id and reference) goes with the link to its new record.
// Under tableMutex.
void moveMember(RelinkItem* from, RelinkItem* to, int linkId)
{
    for (const RelinkMember* m = to->members; m != nullptr; m = m->next)
        if (m->linkId == linkId)
            return;
    for (RelinkMember** at = &from->members; *at != nullptr; at = &(*at)->next) {
        RelinkMember* m = *at;
        if (m->linkId != linkId)
            continue;
        *at = m->next;
        m->inCallback = 0;
        m->next = to->members;
        to->members = m;
        return;
    }
}

// The link reads through the record from now on. Its caller's format and count are kept at its
// first record: what the link asks from then on is the server's shape. A link relinked again
// has its caller's callback in the record it had (its own callback is the cross-reference one
// by then). Under tableMutex.
void joinRecord(ConTblEntry* e, RelinkItem* r)
{
    if (e->reLnkItem == nullptr) {
        e->callerFormat = e->formatOut;
        e->callerSize = static_cast<std::int32_t>(e->sizeOut);
    } else if (e->reLnkItem != r) {
        moveMember(e->reLnkItem, r, e->linkId);
    }
    e->reLnkItem = r;
    takeRelinkCallback(e);
}

} // namespace

int gReLnkTblSize = 0;

void appendReLnkLst(ConTblEntry* e, const char* tag, int newFormat, int newSize, int code)
{
    if (e == nullptr)
        return;
    char key[linkKeySize];
    entryKey(key, e);
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    if (find(key, static_cast<int>(e->sizeOut), e->formatOut) != nullptr)
        return;
    auto* r = static_cast<RelinkItem*>(std::calloc(1, sizeof(RelinkItem)));
    if (r == nullptr) {
        msglog(60, "appendReLnkLst: out of memory");
        return;
    }
    r->code = code;
    r->serial = ++recordsMade;
    setField(r->key, sizeof r->key, key);
    setField(r->tag, sizeof r->tag, tag != nullptr ? tag : "");
    r->oldFormat = e->formatOut;
    r->oldSize = static_cast<std::int32_t>(e->sizeOut);
    r->newFormat = newFormat;
    r->newSize = newSize;
    if (code != cc_invalid_data_request) {
        char field[64 + 1] = "";
        if (fieldAfterDot(vask::FieldText<64>(e->prpName).c_str(), field, sizeof field) ||
            (isBitfieldFormat(newFormat) && fieldAfterDot(vask::FieldText<64>(e->devName).c_str(), field, sizeof field)))
            setField(r->field, sizeof r->field, field);
    }
    joinRecord(e, r);
    RelinkItem** bucket = bucketOf(key);
    r->next = *bucket;
    *bucket = r;
    ++gReLnkTblSize;
    freeUnusedFlushed();
    feclog("%.192s will be re-linked (field %.16s)", key, vask::FieldText<16>(r->field).c_str());
}

RelinkItem* getReLnkLstItem(const char* context, const char* server, const char* device, const char* property,
                            int size, int format)
{
    // Every attach asks: with the table empty, no key is made.
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    if (gReLnkTblSize == 0)
        return nullptr;
    char key[linkKeySize];
    makeLinkKey(key, context, server, device, property);
    return find(key, size, format);
}

RelinkItem* getReLnkTblEntry(const ConTblEntry* e)
{
    return e != nullptr ? e->reLnkItem : nullptr;
}

void appendReLnkCb(ConTblEntry* e)
{
    RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    if (r == nullptr || e->callback == _relinkXrefCb)
        return;
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    for (RelinkMember* m = r->members; m != nullptr; m = m->next) {
        if (m->callback == e->callback && m->callbackId == e->callbackId && m->userRef == e->userRef &&
            m->hasUserRef == e->hasUserRef) {
            m->linkId = e->linkId;
            return;
        }
    }
    auto* m = static_cast<RelinkMember*>(std::calloc(1, sizeof(RelinkMember)));
    if (m == nullptr)
        return;
    *m = RelinkMember{e->callback, e->linkId, e->callbackId, e->userRef, e->hasUserRef, 0, r->members};
    r->members = m;
}

void takeRelinkCallback(ConTblEntry* e)
{
    if (e == nullptr || e->reLnkItem == nullptr)
        return;
    appendReLnkCb(e);
    // A synchronous caller is released by its own callback, after everything else: it keeps it.
    if (e->callback == _cbExecLink)
        return;
    e->callback = _relinkXrefCb;
    e->callbackId = e->linkId;
    e->userRef = nullptr;
    e->hasUserRef = 0;
}

RelinkItem* relinkLink(const char* context, const char* server, char* property, const char* device,
                       DTYPE* output, std::uint64_t* serial)
{
    if (output == nullptr)
        return nullptr;
    const int size = static_cast<int>(output->elemCount);
    const int format = output->format;
    char key[linkKeySize];
    char bitfieldTag[16 + 1] = "";
    {
        // Every attach asks: with the table empty, no key is made.
        std::lock_guard<std::recursive_mutex> lock(tableMutex);
        if (gReLnkTblSize == 0)
            return nullptr;
        makeLinkKey(key, context, server, device, property);
        const RelinkItem* r = find(key, size, format);
        if (r == nullptr)
            return nullptr;
        if (r->code == cc_has_bitfield_tag)
            std::snprintf(bitfieldTag, sizeof bitfieldTag, "%s", vask::FieldText<16>(r->tag).c_str());
    }
    // A bitfield's layout is asked of the server by a synchronous call, whose wait runs the
    // client cycle (never under the table's mutex), from a copy of the record's tag: a flush
    // meanwhile may free the record, and a record made anew may name another bitfield, whose
    // layout is asked in turn (a few times at most).
    std::unique_lock<std::recursive_mutex> lock(tableMutex, std::defer_lock);
    RelinkItem* r = nullptr;
    for (int asked = 0;; ++asked) {
        if (bitfieldTag[0] != '\0')
            knowRecordBitfield(context, server, device, property, bitfieldTag);
        // The record is found again and read and the descriptor adapted in one hold: a flush
        // takes the record from the table under this mutex.
        lock.lock();
        if ((r = find(key, size, format)) == nullptr)
            return nullptr;
        const vask::FieldText<16> tag(r->tag);
        if (r->code != cc_has_bitfield_tag || std::strcmp(tag.c_str(), bitfieldTag) == 0 || asked == 2)
            break;
        std::snprintf(bitfieldTag, sizeof bitfieldTag, "%s", tag.c_str());
        lock.unlock();
    }
    const std::string askedFormat = GetFormatAsString(output->format);
    feclog("re-link %.192s (%d %s %.16s -> %d %s %.16s) from re-link table", key, size, askedFormat.c_str(),
           vask::FieldText<16>(output->tag).c_str(), r->newSize, GetFormatAsString(r->newFormat),
           vask::FieldText<16>(r->tag).c_str());
    *serial = r->serial;
    if (r->code == cc_invalid_data_request) {
        if (r->newSize == size)
            return r;
        // The server's count in its format is read into a buffer of the library, as the
        // cycle's re-attachment does: the caller's buffer holds its own count only, and gets
        // what fits in its format from the relink callback.
        output->data = nullptr;
        output->elemCount = static_cast<std::uint32_t>(r->newSize);
    } else if (r->code == cc_has_structure_tag) {
        output->data = nullptr;
    }
    cutToProperty(property, propertyWidth, r);
    output->format = static_cast<std::int16_t>(r->newFormat);
    std::memcpy(output->tag, r->tag, sizeof output->tag);
    return r;
}

int relinkKeyDiffers(const ConTblEntry* e, const char* key)
{
    const RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    return r != nullptr && strncasecmp(r->key, key, sizeof r->key) != 0 ? -1 : 0;
}

int reAttachLink(int linkId, int structure)
{
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return cc_invalid_link;
    char key[linkKeySize];
    entryKey(key, e);
    if (structure)
        learnStructureLayout(e, key);
    else
        learnBitfieldLayout(e, key);
    const ConTblEntry* parent = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex);
        RelinkItem* r = find(key, static_cast<int>(e->sizeOut), e->formatOut);
        if (r == nullptr)
            return cc_invalid_link;
        joinRecord(e, r);
        if (base(r->oldFormat) == base(fmt::default_)) {
            r->newSize = 1;
            e->sizeOut = 1;
        }
        int cc = 0;
        if (structure)
            cc = reAttachStructure(e, r);
        else if (r->code == cc_has_bitfield_tag)
            cc = reAttachBitfield(e, r);
        else
            cc = reAttachSizeOrFormat(e, r);
        if (cc != 0)
            return cc;
        e->formatOut = static_cast<std::int16_t>(r->newFormat);
        std::memcpy(e->strTagOut, r->tag, sizeof e->strTagOut);
        e->heartbeat = sendMark;
        freeUnusedFlushed();
        parent = getReLnkParent(e);
    }
    // A link that asks exactly what another relinked link asks shares that one's contract: the
    // server keeps one subscription per caller and property, so the later request would take
    // the deliveries from the earlier link. The sharer is a dependent in the other's list (a
    // dependent sends no request of its own).
    if (parent != nullptr) {
        e->parentLink = parentLinkFor(parent->linkId);
        if (addDependentLink(linkId) != 0)
            e->parentLink = 0;
    }
    return 0;
}

ConTblEntry* getReLnkParent(const ConTblEntry* e)
{
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    for (RelinkItem* r : table) {
        for (; r != nullptr; r = r->next) {
            for (const RelinkMember* m = r->members; m != nullptr; m = m->next) {
                // A member whose link closed keeps its fields in its cancelled slot: it sends
                // nothing any more, so a link made its dependent would get nothing.
                ConTblEntry* other = m->linkId != e->linkId ? conTblEntry(m->linkId) : nullptr;
                if (other != nullptr && other->mode != 0 && parentLinkOf(other) < 0 && sameRequest(other, e))
                    return other;
            }
        }
    }
    return nullptr;
}

int dumpRelinkTable()
{
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    for (const RelinkItem* r : table) {
        for (; r != nullptr; r = r->next) {
            char what[128];
            if (r->tag[0] != '\0') {
                std::snprintf(what, sizeof what, "field %.16s to %s %.16s", r->field,
                              r->code == cc_has_structure_tag ? "structure" : "bitfield", r->tag);
            } else {
                const std::string oldName = GetFormatAsString(r->oldFormat);
                std::snprintf(what, sizeof what, "%d %s(s) to %d %s(s)", r->oldSize, oldName.c_str(), r->newSize,
                              GetFormatAsString(r->newFormat));
            }
            ttyoutput("%.96s relinks %s\n", r->key, what);
        }
    }
    return 0;
}

void runRelinkCallback(const ConTblEntry* e)
{
    if (e != nullptr)
        runRelinkCallback(e, e->linkStatus);
}

void runRelinkCallback(const ConTblEntry* e, int status)
{
    RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    if (r == nullptr)
        return;
    RelinkMember called{};
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex);
        RelinkMember* m = r->members;
        while (m != nullptr && m->linkId != e->linkId)
            m = m->next;
        if (m == nullptr)
            return;
        called = *m;
        m->inCallback = -1;
    }
    // Run unlocked: the caller's callback may attach or call links itself.
    vask::runLinkCallback(called.callback, called.callbackId, status, called.hasUserRef != 0, called.userRef);
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    if (e->reLnkItem != r)
        return;  // the link let go of the record meanwhile (closed after a flush)
    for (RelinkMember* m = r->members; m != nullptr; m = m->next)
        if (m->linkId == e->linkId)
            m->inCallback = 0;
}

void flushReLnkLst()
{
    // The relink callbacks read their link's record and fields under the link callbacks' mutex:
    // the records go under it too. Had here already or within a few ticks (a callback that
    // attaches holds it and then waits for the relink table); else the records stay for a later
    // flush.
    const LinkCallbackHold callbacks(flushTicks * gSystemTick);
    if (!callbacks.held()) {
        feclog("relink records kept: the link callbacks are busy");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    // New attaches find no record any more. A record a link still reads through stays that
    // link's: without it the link would read on in the server's format and call its caller
    // back with nothing new in the caller's buffer.
    for (RelinkItem*& head : table) {
        while (head != nullptr) {
            RelinkItem* r = head;
            head = r->next;
            r->next = flushedInUse;
            flushedInUse = r;
        }
    }
    gReLnkTblSize = 0;
    freeUnusedFlushed();
}

bool relinkRecordKept(const RelinkItem* item, std::uint64_t serial)
{
    // A flushed record is no new link's (the next try finds none, or a new one); a record of the
    // table is compared by its serial too: a freed record's memory may hold another property's.
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    for (const RelinkItem* head : table)
        for (const RelinkItem* r = head; r != nullptr; r = r->next)
            if (r == item)
                return r->serial == serial;
    return false;
}

void releaseFlushedRelink(ConTblEntry* e)
{
    if (e == nullptr || e->reLnkItem == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(tableMutex);
    for (const RelinkItem* r = flushedInUse; r != nullptr; r = r->next) {
        if (r == e->reLnkItem) {
            e->reLnkItem = nullptr;
            freeUnusedFlushed();
            return;
        }
    }
}
