#ifndef VASK_IPLIB_H
#define VASK_IPLIB_H

// Reports a failed socket or thread operation: "in <where> (socket: n): <what> : <error
// text>" with the system's last error, logged as an ERROR once per error, text and second;
// repeats go to the debug output when level is at most the debug level. Written into out
// (256 bytes) when given. Nothing while the process exits.
void rprtSckErr(const char* where, const char* what, int socket, int level, char* out);

#endif
