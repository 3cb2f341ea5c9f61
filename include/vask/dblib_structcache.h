#ifndef VASK_DBLIB_STRUCTCACHE_H
#define VASK_DBLIB_STRUCTCACHE_H

// Layouts of tagged structures learned from servers, kept in the cache directory as
// STRUCTS/<context>/<server>/<tag>.csv ("Format, Size, Field"). The server key is
// "/context/server".

#include "vask/syslib_formats.h"

// 0, 57 malformed key, 62 tag unknown for the key, 141 a name that would leave the cache
// directory, 132, 43 written less than an hour ago, 21.
int writeStructCacheFile(const char* serverKey, const char* tag);
// Fills a NAME64DBLDBL (557) output with one row per field (name, count, format code) and a
// closing row (tag, total size, 767). 0, 20, 2, 57, 141, 132, 25 or the reader's code.
int readStructCacheFile(const char* serverKey, const char* tag, DTYPE* output);

#endif
