#ifndef VASK_CLIENT_CALLBACK_H
#define VASK_CLIENT_CALLBACK_H

// A link's callback takes (callback id, status) or, when the link was attached with a user
// reference, (callback id, status, reference).

#include "vask/client_attach.h"

namespace vask {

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
