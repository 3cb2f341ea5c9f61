#ifndef VASK_SRVQUERY_HISTMETA_H
#define VASK_SRVQUERY_HISTMETA_H

// A property's local history as its meta properties read it (".HIST", ".HST" and their '@'
// forms; the archive forms redirect), for clients and for programs in the server process.

struct DTYPE;

// The value of the first item "key=value" or "key:value" whose key is the key (any case): a
// time text for keys containing "time", else a number; 0 when no item has the key.
double assignKeyValue(const char* key, const char* const* items, int count);
// Reads the property's local history as a client's single call would: the output's count and
// stamps follow on 0; a code.
int GetLocalHistoryData(const char* module, const char* property, const char* device, DTYPE* out, DTYPE* in);

#endif
