// Relinked links: the field a caller asked for, cut out of the structure or bitfield that the
// server delivers.
#include "vask/toolkit_client.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codes.h"
#include "dblib_lock.h"
#include "fixed_text.h"
#include "vask/client_relink.h"
#include "vask/client_sync.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"
#include "vask/syslib_dump.h"
#include "vask/toolkit_bitfields.h"

// interim: STRING fields are not handed over until their text area is mapped.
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
    const bool recordsAsAsked = s->variableLength || r->newSize == records || r->newSize == r->oldSize;
    if (field != nullptr && r->callerBuffer != nullptr && recordsAsAsked) {
        // An array field is taken from the first record, a scalar one from each record received.
        const bool array = field->count > 1;
        const int available = array ? field->count : records;
        const int n = std::min(available, r->oldSize);
        const std::size_t stride = array ? static_cast<std::size_t>(GetFormatSize(field->format))
                                         : static_cast<std::size_t>(s->recordSize);
        const auto* from = static_cast<const char*>(e->dataOut) + field->nativeOffset;
        auto* to = static_cast<char*>(r->callerBuffer);
        const std::size_t toSize = static_cast<std::size_t>(GetFormatSize(r->oldFormat));
        vask::ScopedSystemMutex lock(hLinkDataMutex);
        for (int k = 0; lock.held() && k < n; ++k) {
            DTYPE element{1, static_cast<std::int16_t>(r->oldFormat), 0, 0, 0, 0, "", to + k * toSize};
            PutValuesFromAny(&element, from, field->format, 0, static_cast<int>(stride), available, k);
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
    if (r != nullptr && e->dataOut != nullptr && e->strTagOut[0] != '\0' &&
        r->newSize == static_cast<int>(e->sizeOut)) {
        char address[1 + 32 + 1 + 32 + 1];
        std::snprintf(address, sizeof address, "/%.32s/%.32s", e->context, e->expName);
        const vask::FieldText<16> tag(e->strTagOut);
        const vask::FieldText<16> field(r->field);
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
    runRelinkCallback(e);
}
