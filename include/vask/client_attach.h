#ifndef VASK_CLIENT_ATTACH_H
#define VASK_CLIENT_ATTACH_H

// Attaching a link: the request is normalised, bound to a connection-table entry (an equal
// running link makes it a dependent; a cancelled identical one is re-used; an old cancelled
// one recycled; else a new slot) and marked for the next subscription pass. Results are the
// link id or the negated completion code.

#include "vask/client_contbl.h"
#include "vask/syslib_formats.h"

// A callback that takes the link's user reference as third argument.
typedef void (*LinkCallbackRef)(int callbackId, int status, void* reference);

constexpr int noCallbackId = static_cast<int>(0xEEEEEEEE);  // the link id serves instead
constexpr int foreignLinkBit = 0x1000000;  // marks the ids of the foreign device interface

int AttachLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
               LinkCallback callback, int mode);
int AttachLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                 LinkCallback callback, int mode, int callbackId);
int AttachLinkEx2(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                  LinkCallbackRef callback, int mode, int callbackId, void* reference);
// linkIndex -1 for a new request, else the entry to re-initialise with these names.
int _attachLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                LinkCallback callback, int mode, int callbackId, void* reference, int linkIndex);

// The entry of one normalised request (output and input may be null, context may be null).
int getConTblEntry(DTYPE* output, DTYPE* input, const char* context, const char* server, const char* device,
                   const char* property, int access, int linkIndex);

// The polling interval that a link of the mode runs with.
int makeValidPollingInterval(int ms, int mode);

// An optional foreign device-interface library installs these; both stay null otherwise.
extern const char* (*getBvqLinkNameHook)(const char* fullName);
extern int (*bvqAttachLinkHook)(const char* name, const char* property, DTYPE* output, DTYPE* input, int access,
                                int interval, LinkCallback callback, int mode, int callbackId);

#endif
