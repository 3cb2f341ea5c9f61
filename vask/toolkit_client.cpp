// interim: the least form of the relinked links' field mapping; the client toolkit's bitfield
// and structure registry replaces it.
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
#include "vask/swaplib.h"
#include "vask/syslib_dump.h"

// interim: fixed-size fields only; the toolkit's own also hands over STRING fields and checks
// the record counts of fixed-size structures.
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
    if (field != nullptr && r->callerBuffer != nullptr) {
        // An array field is taken from the first record, a scalar one from each record.
        const bool array = field->count > 1;
        const int available = array ? field->count : static_cast<int>(e->receivedSize);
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

// interim: without the toolkit's bitfield registry the field cannot be cut out; the caller
// still learns the link's status.
void mapAndCallbackBitfield(ConTblEntry* e)
{
    runRelinkCallback(e);
}
