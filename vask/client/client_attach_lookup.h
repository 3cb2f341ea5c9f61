#ifndef VASK_CLIENT_ATTACH_LOOKUP_H
#define VASK_CLIENT_ATTACH_LOOKUP_H

// The link lookup as an attach makes it. The entry is found, or made (a dependent put in its
// parent's list), under the link-callback mutex, and the attach keeps that mutex until it has
// filled the link in: the notification of a parent serves its dependents under the same mutex,
// as soon as it can take it, and must find each one whole.

#include <optional>

#include "client_cb_lock.h"
#include "vask/syslib_formats.h"

// As getConTblEntry. `notification` takes the mutex (three ticks at most) once the address is
// known, and still holds it on return when it was had: always when the result is an entry.
int lookUpLink(std::optional<LinkCallbackHold>& notification, DTYPE* output, DTYPE* input, const char* context,
               const char* server, const char* device, const char* property, int access, int linkIndex);

#endif
