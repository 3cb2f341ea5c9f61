#ifndef VASK_CLIENT_CLOSE_DEFERRED_H
#define VASK_CLIENT_CLOSE_DEFERRED_H

// Closes that CloseLink left to the notification walk: its bounded wait for the link-callback
// mutex ran out, so the link's fields, which the notification reads under that mutex, are not
// its to change. The walk closes them under the mutex.

// Whether a close waits for the walk.
bool linkClosesDeferred();

// Closes the links left to the walk; the caller holds the link-callback mutex.
void closeDeferredLinks();

#endif
