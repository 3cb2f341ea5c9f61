#ifndef VASK_TTYCMD_H
#define VASK_TTYCMD_H

// The vask console: its output functions and debug settings.

// The library's debug level (0 off, up to 4) and error-debug flag; callers guard their
// debug lines with them.
extern int vaskDebug;
extern int errorDebug;

// One printf-style console line (answers and listings).
int ttyoutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One printf-style debug line.
int dbglog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
