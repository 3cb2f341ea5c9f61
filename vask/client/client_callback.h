#ifndef VASK_CLIENT_CALLBACK_H
#define VASK_CLIENT_CALLBACK_H

// A link's callback takes (callback id, status) or, when the link was attached with a user
// reference, (callback id, status, reference).

#include "vask/client_attach.h"
#include "vask/client_contbl.h"

namespace vask {

// A link's callback pointer is read and written as a whole word: CloseLink clears it even when
// a callback of another link outlasts its bounded wait for the callbacks' mutex, while the
// notification reads it. A reader loads it once and calls what it loaded.
inline LinkCallback loadLinkCallback(const ConTblEntry* e)
{
    return __atomic_load_n(&e->callback, __ATOMIC_ACQUIRE);
}

inline void storeLinkCallback(ConTblEntry* e, LinkCallback callback)
{
    __atomic_store_n(&e->callback, callback, __ATOMIC_RELEASE);
}

inline void runLinkCallback(LinkCallback callback, int callbackId, int status, bool withReference, void* reference)
{
    if (callback == nullptr)
        return;
    if (withReference)
        reinterpret_cast<LinkCallbackRef>(reinterpret_cast<void (*)()>(callback))(callbackId, status, reference);
    else
        callback(callbackId, status);
}

} // namespace vask

#endif
