// Relinked links: the field a caller asked for, cut out of the structure or bitfield that the
// server delivers.
#include "vask/toolkit_client.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/formats.h"
#include "transport/dblib_lock.h"
#include "runtime/fixed_text.h"
#include "vask/client_relink.h"
#include "vask/client_sync.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"
#include "vask/syslib_dump.h"
#include "vask/toolkit_bitfields.h"

namespace {

// The texts of a STRING field: the field's elements of the first record for an array field,
// else the field of each record received; a record without its text ends them.
std::vector<const char*> fieldTexts(const char* records, const StructRegistryEntry* s, const StructFieldEntry* field,
                                    int received)
{
    const bool array = field->count > 1;
    const int n = array ? field->count : received;
    const std::size_t stride = array ? sizeof(char*) : static_cast<std::size_t>(s->recordSize);
    std::vector<const char*> texts;
    for (int k = 0; k < n; ++k) {
        const char* text;
        std::memcpy(&text, records + field->nativeOffset + static_cast<std::size_t>(k) * stride, sizeof text);
        if (text == nullptr)
            break;
        texts.push_back(text);
    }
    return texts;
}

// The texts into the caller's object: a char buffer gets the first text within its own size,
// any other text format one text per element.
void putFieldTexts(const ConTblEntry* e, const std::vector<const char*>& texts)
{
    if (texts.empty())
        return;
    DTYPE caller{static_cast<std::uint32_t>(e->callerSize), e->callerFormat, 0, 0, 0, 0, "", e->callerBuffer};
    const bool oneText = vask::fmt::reduced(e->callerFormat) == vask::fmt::char_;
    const int n = oneText ? 1 : std::min(static_cast<int>(texts.size()), e->callerSize);
    PutValuesFromString(&caller, texts.data(), vask::fmt::string, n, 0);
}

} // namespace

void mapAndCallbackStructField(ConTblEntry* e)
{
    const RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    if (r == nullptr || e->dataOut == nullptr)
        return;
    char key[66 + 1];
    std::snprintf(key, sizeof key, "/%.32s/%.32s", e->context, e->expName);
    const StructRegistryEntry* s = findstructEx(vask::FieldText<16>(e->strTagOut).c_str(), key);
    if (s == nullptr || s->recordSize <= 0)
        return;
    const StructFieldEntry* field = s->fields;
    while (field != nullptr && strncasecmp(field->name, r->field, sizeof field->name) != 0)
        field = field->next;
    const int records = static_cast<int>(e->receivedSize);
    // A fixed-size structure delivers the records asked for (or as many as the caller wants).
    const bool recordsAsAsked = s->variableLength || r->newSize == records || r->newSize == e->callerSize;
    // A caller that asked the field in the server's own format (DEFAULT) gets the field's.
    if (field != nullptr && vask::fmt::base(e->callerFormat) == vask::fmt::base(vask::fmt::default_))
        e->callerFormat = static_cast<std::int16_t>(field->format);
    // The caller's buffer, format and count are the link's: another link of the record has its own.
    if (field != nullptr && e->callerBuffer != nullptr && e->callerSize > 0 && recordsAsAsked) {
        const auto* from = static_cast<const char*>(e->dataOut) + field->nativeOffset;
        vask::ScopedSystemMutex lock(hLinkDataMutex);
        if (lock.held() && vask::fmt::reduced(field->format) == vask::fmt::string) {
            putFieldTexts(e, fieldTexts(static_cast<const char*>(e->dataOut), s, field, records));
        } else if (lock.held()) {
            // An array field is taken from the first record, a scalar one from each record received.
            const bool array = field->count > 1;
            const int available = array ? field->count : records;
            const int n = std::min(available, e->callerSize);
            const std::size_t stride = array ? static_cast<std::size_t>(GetFormatSize(field->format))
                                             : static_cast<std::size_t>(s->recordSize);
            auto* to = static_cast<char*>(e->callerBuffer);
            // A caller that keeps its BOOLEANs as bytes gets each value narrowed into one.
            const bool bytes = callerKeepsBooleanBytes(e);
            const std::size_t toSize = bytes ? 1 : static_cast<std::size_t>(GetFormatSize(e->callerFormat));
            for (int k = 0; k < n; ++k) {
                std::int32_t word = 0;
                DTYPE element{1, e->callerFormat, 0, 0, 0, 0, "", bytes ? static_cast<void*>(&word) : to + k * toSize};
                PutValuesFromAny(&element, from, field->format, 0, static_cast<int>(stride), available, k);
                if (bytes)
                    to[k] = word != 0 ? 1 : 0;
            }
        }
    }
    runRelinkCallback(e);
}

namespace {

void putBitfieldValue(int format, void* data, int value)
{
    switch (GetBitfieldFormat(format)) {
    case 563: {
        const auto v = static_cast<std::int16_t>(value);
        std::memcpy(data, &v, sizeof v);
        break;
    }
    case 564: {
        const auto v = static_cast<std::int32_t>(value);
        std::memcpy(data, &v, sizeof v);
        break;
    }
    default:
        *static_cast<std::uint8_t*>(data) = static_cast<std::uint8_t>(value);
        break;
    }
}

int bitfieldWidth(int format)
{
    switch (GetBitfieldFormat(format)) {
    case 563:
        return 2;
    case 564:
        return 4;
    default:
        return 1;
    }
}

} // namespace

// Each element received is replaced in place by the value of the field the caller watches.
void mapAndCallbackBitfield(ConTblEntry* e)
{
    const RelinkItem* r = e != nullptr ? e->reLnkItem : nullptr;
    int status = e != nullptr ? e->linkStatus : 0;
    if (r != nullptr && e->dataOut != nullptr && e->strTagOut[0] != '\0' &&
        r->newSize == static_cast<int>(e->sizeOut)) {
        char address[1 + 32 + 1 + 32 + 1];
        std::snprintf(address, sizeof address, "/%.32s/%.32s", e->context, e->expName);
        const vask::FieldText<16> tag(e->strTagOut);
        const vask::FieldText<16> field(r->field);
        // Without the bitfield, or without the field in it, nothing can be cut: the callback
        // learns why, rather than getting that code as the field's value.
        const int refused = -GetFieldFromBitfield(address, tag.c_str(), field.c_str(), 0);
        if (refused != 0) {
            if (status == 0)
                status = refused;
            runRelinkCallback(e, status);
            return;
        }
        const int width = bitfieldWidth(r->newFormat);
        const std::uint32_t n = std::min<std::uint32_t>(e->sizeOut, e->receivedSize);
        auto* data = static_cast<unsigned char*>(e->dataOut);
        vask::ScopedSystemMutex lock(hLinkDataMutex);
        for (std::uint32_t k = 0; lock.held() && k < n; ++k) {
            unsigned char* element = data + k * static_cast<std::uint32_t>(width);
            const int value = GetFieldFromBitfield(address, tag.c_str(), field.c_str(),
                                                   getBitfieldValue(GetBitfieldFormat(r->newFormat), element));
            putBitfieldValue(r->newFormat, element, value);
        }
    }
    runRelinkCallback(e, status);
}
