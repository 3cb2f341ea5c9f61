/*
 * Helps links along with a cross-reference table for callbacks, flat copies of adjustable arrays,
 * error texts and image buffers. A link attached through the table carries a slot index as its
 * callback id; when it fires, the trampoline uses that index to find the caller's own callback, id
 * and reference. A slot has to be taken and filled before the attach, and is marked free again by
 * link id. Flattened input and error texts live in storage of the calling thread, which its next
 * call of the same function overwrites.
 */
#include "vask/client_link_utils.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "client_callback.h"
#include "vask/client_contbl.h"
#include "vask/errlist.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"

CbXRefEntry** cbXRefTbl = nullptr;
// Counts the slots ever created, not those in use: a release leaves it alone, and only
// freeCbXRefTable sets it back.
int nCbXRefTblEntries = 0;

namespace {

using namespace vask::codes;
constexpr std::uint32_t localProcessFlag = 0x20;
// Record sizes including 8 bytes for a body's offset and size; remapAdjustableInputData takes
// those 8 off to get the header length.
constexpr int aspectrumRecord = 104, aimageRecord = 196;
int cbXRefTblCapacity = 0;

// Element k of an adjustable array of records.
char* recordAt(const DTYPE* din, std::uint32_t k)
{
    auto* base = static_cast<char*>(din->data);
    // The stride ends just behind the body pointer, which is thus taken to be the last member of a
    // record.
    const auto stride = reinterpret_cast<char*>(GetFormatBodyPtrAddr(base, din->format)) - base + sizeof(void*);
    return base + k * stride;
}

// Texts up to the first null pointer, each with its NUL.
std::size_t flatTextBytes(const DTYPE* din)
{
    // The walk ends at the first null even when elemCount is larger: "ab", "c", null, "d" count 3
    // + 2 = 5 bytes.
    std::size_t bytes = 0;
    const auto* texts = static_cast<char* const*>(din->data);
    for (std::uint32_t k = 0; k < din->elemCount && texts[k] != nullptr; ++k)
        bytes += std::strlen(texts[k]) + 1;
    return bytes;
}

void flattenTexts(const DTYPE* din, char* out)
{
    const auto* texts = static_cast<char* const*>(din->data);
    for (std::uint32_t k = 0; k < din->elemCount && texts[k] != nullptr; ++k) {
        const std::size_t n = std::strlen(texts[k]) + 1;
        std::memcpy(out, texts[k], n);
        out += n;
    }
}

// Body bytes of one record: ASPECTRUM counts floats, AIMAGE bytes.
std::size_t bodyBytes(const DTYPE* din, std::uint32_t k)
{
    const unsigned size = GetFormatBodyBufferSize(recordAt(din, k), din->format);
    return vask::fmt::reduced(din->format) == vask::fmt::aspectrum ? std::size_t{size} * 4 : size;
}

std::size_t flatRecordBytes(const DTYPE* din, int header)
{
    std::size_t bytes = std::size_t{din->elemCount} * static_cast<std::size_t>(header + 8);
    for (std::uint32_t k = 0; k < din->elemCount; ++k)
        bytes += bodyBytes(din, k);
    return bytes;
}

// Headers with each body's offset and size behind them, then the bodies in element order.
void flattenRecords(const DTYPE* din, int header, char* out)
{
    const int record = header + 8;
    // Offsets count from the start of out. Two ASPECTRUM records of 10 floats each take 2 * 104 =
    // 208 bytes of records, so the bodies lie at 208 and 248 and the whole is 288 bytes.
    std::size_t offset = std::size_t{din->elemCount} * static_cast<std::size_t>(record);
    for (std::uint32_t k = 0; k < din->elemCount; ++k) {
        const char* element = recordAt(din, k);
        const std::size_t bytes = bodyBytes(din, k);
        char* at = out + k * static_cast<std::size_t>(record);
        std::memcpy(at, element, static_cast<std::size_t>(header));
        const auto where = static_cast<std::int32_t>(offset), size = static_cast<std::int32_t>(bytes);
        std::memcpy(at + header, &where, 4);
        std::memcpy(at + header + 4, &size, 4);
        // A missing body leaves its space zeroed but still moves the offset on, which keeps the
        // layout in step with flatRecordBytes.
        if (const void* body = GetFormatBodyPtr(element, din->format); body != nullptr && bytes > 0)
            std::memcpy(out + offset, body, bytes);
        offset += bytes;
    }
}

} // namespace

// Gives a slot index, or a negated error code. Under the link table's mutex it reuses the first
// released slot and appends only when there is none; the capacity is fixed when the table is first
// allocated.
int getCbXRefTblId()
{
    if (WaitForMutex(hLinkTblMutex, gSystemTick) != 0)
        return -cc_semaphore_blocked;
    int id = -cc_out_of_client_memory;
    if (cbXRefTbl == nullptr) {
        cbXRefTbl = new (std::nothrow) CbXRefEntry*[static_cast<std::size_t>(gConTblCapacity)]();
        cbXRefTblCapacity = cbXRefTbl != nullptr ? gConTblCapacity : 0;
    }
    if (cbXRefTbl != nullptr) {
        id = -cc_resources_exhausted;
        for (int k = 0; k < nCbXRefTblEntries; ++k) {
            if (cbXRefTbl[k]->linkId == -1) {
                *cbXRefTbl[k] = CbXRefEntry{};
                id = k;
                break;
            }
        }
        if (id < 0 && nCbXRefTblEntries < cbXRefTblCapacity) {
            // The count rises only after the allocation succeeded, so every slot below it can be
            // read without a null test.
            if ((cbXRefTbl[nCbXRefTblEntries] = new (std::nothrow) CbXRefEntry{}) != nullptr)
                id = nCbXRefTblEntries++;
            else
                id = -cc_out_of_client_memory;
        }
    }
    ReleaseSystemMutex(hLinkTblMutex);
    return id;
}

// The callback that attachWithCbXRef gives to the link itself. A late call for a released slot
// ends at the linkId test, before the caller's callback is touched.
void _cbXRef(int xrefId, int status)
{
    if (xrefId < 0 || xrefId >= nCbXRefTblEntries) {
        if (vaskDebug || errorDebug)
            dbglog("bad callback identifier (%d) in cross-reference table (%d entries)", xrefId, nCbXRefTblEntries);
        return;
    }
    CbXRefEntry* x = cbXRefTbl[xrefId];
    if (x->linkId < 0) {
        if (vaskDebug || errorDebug)
            dbglog("callback identifier (%d) called but is no longer active", xrefId);
        return;
    }
    if (x->callback == nullptr)
        return;
    x->inCallback = -1;
    vask::runLinkCallback(x->callback, x->cbId, status, x->hasUserRef != 0, x->userRef);
    x->inCallback = 0;
}

// Only marks the slot with -1, which getCbXRefTblId looks for; the entry stays allocated for
// reuse.
void releaseCbXRef(int foreignLinkId)
{
    for (int k = 0; k < nCbXRefTblEntries; ++k) {
        if (cbXRefTbl[k]->linkId == foreignLinkId) {
            cbXRefTbl[k]->linkId = -1;
            return;
        }
    }
}

int attachWithCbXRef(const char* name, const char* property, DTYPE* output, DTYPE* input, int access,
                     int interval, LinkCallback callback, int mode, int callbackId, void* reference)
{
    const int id = getCbXRefTblId();
    if (id < 0)
        return id;
    CbXRefEntry* x = cbXRefTbl[id];
    x->callback = callback;
    x->cbId = callbackId;
    x->userRef = reference;
    x->hasUserRef = -1;
    // The link gets the slot index as its callback id, while the caller's callbackId waits in the
    // slot. The callback fields are filled first because _cbXRef reads them through that index.
    x->linkId = bvqAttachLinkHook(name, property, output, input, access, interval, _cbXRef, mode, id);
    return x->linkId;
}

void freeCbXRefTable()
{
    for (int k = 0; k < nCbXRefTblEntries; ++k)
        delete cbXRefTbl[k];
    delete[] cbXRefTbl;
    cbXRefTbl = nullptr;
    nCbXRefTblEntries = 0;
    cbXRefTblCapacity = 0;
}

// The result belongs to the calling thread's storage: it must not be freed and holds until the
// next call on that thread. Formats without a flat form give a descriptor with null data and count
// 0; a null input or lack of memory gives null.
DTYPE* remapAdjustableInputData(const DTYPE* din)
{
    thread_local DTYPE flat;
    thread_local std::vector<char> buffer;
    if (din == nullptr)
        return nullptr;
    flat = *din;
    flat.data = nullptr;
    flat.elemCount = 0;
    const int format = vask::fmt::reduced(din->format);
    const bool texts = format == vask::fmt::string || format == vask::fmt::keyvalue;
    const int header = format == vask::fmt::aspectrum ? aspectrumRecord - 8 : aimageRecord - 8;
    if (!texts && format != vask::fmt::aspectrum && format != vask::fmt::aimage)
        return &flat;
    if (din->data == nullptr && din->elemCount > 0)
        return &flat;
    const std::size_t bytes = texts ? flatTextBytes(din) : flatRecordBytes(din, header);
    try {
        buffer.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (texts)
        flattenTexts(din, buffer.data());
    else
        flattenRecords(din, header, buffer.data());
    flat.data = buffer.data();
    flat.elemCount = static_cast<std::uint32_t>(bytes);
    // elemCount now holds the byte length, so the number of elements goes into the tag as decimal
    // text.
    std::snprintf(flat.tag, sizeof flat.tag, "%u", din->elemCount);
    return &flat;
}

const char* GetRPCLastError(int code)
{
    thread_local char text[3 + 2 + 64 + 1];
    static const char* const sources[] = {"LCL", "RMT"};
    int source = lastLnkErrSrc;
    if (source < 0 || source > 1)
        source = 0;
    if (code == -1)
        code = lastLnkErr;
    if (code < 0)
        code = -code;
    // Keeps the low 12 bits of the code: -0x1005 becomes 0x1005 and then 5.
    code &= 0xFFF;
    // The last status string stands in only for codes beyond the error list, and only when it is
    // not empty.
    const char* reason = code >= numErr && gLastStatusString[0] != '\0' ? gLastStatusString : cc2str(code);
    const int width = reason == gLastStatusString ? 64 : 32;  // a short text has at most 32
    std::snprintf(text, sizeof text, "%.3s: %.*s", sources[source], width, reason);
    return text;
}

int AssignImageFrameBuffer(void* element, void* buffer, std::uint32_t size)
{
    if (element == nullptr || buffer == nullptr)
        return vask::cc_argument_list_error;
    void** body = GetFormatBodyPtrAddr(element, vask::fmt::image);
    // Stores the address, not the bytes: the buffer stays the caller's and must live as long as
    // the element uses it.
    std::memcpy(body, &buffer, sizeof buffer);
    std::memcpy(GetFormatBodyBufferSizeAddr(element, vask::fmt::image), &size, sizeof size);
    return 0;
}

int isLinkToLocalProcess(int fecIdx)
{
    if (FecTbl == nullptr || fecIdx < 0 || fecIdx >= numFecTblEntries)
        return 0;
    return (FecTbl[fecIdx].flags & localProcessFlag) ? -1 : 0;
}
