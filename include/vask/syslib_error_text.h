#ifndef VASK_SYSLIB_ERROR_TEXT_H
#define VASK_SYSLIB_ERROR_TEXT_H

// The system's text for the calling thread's last error (errno), in a per-thread buffer of
// 256 characters that the thread's next call overwrites.
const char* SystemGetLastErrorString();

#endif
