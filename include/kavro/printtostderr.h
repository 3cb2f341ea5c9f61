#ifndef KAVRO_PRINTTOSTDERR_H
#define KAVRO_PRINTTOSTDERR_H

#include <cstdint>

#include "tovel/string_view.h"

// Levels printed besides those with bit 31 set. The host program sets it by this name;
// the library only reads it.
extern "C" int KAVRO_debug;

namespace kavro {

// Level bit that makes a line print whatever KAVRO_debug says.
constexpr uint32_t always_print = 0x80000000u;

// One line on standard error: local time, the tag padded (or cut) to 20 characters, the
// message. Printed when level has bit 31 set or shares a bit with KAVRO_debug.
void printtostderr(tovel::string_view tag, tovel::string_view message, uint32_t level);

// printf-style forms; the message is cut to 1023 characters. Without a level the line is
// always printed.
void printftostderr(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void printftostderr(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace kavro

#endif
