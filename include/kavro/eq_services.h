#ifndef KAVRO_EQ_SERVICES_H
#define KAVRO_EQ_SERVICES_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "kavro/Timestamp.h"
#include "tovel/optional.h"
#include "tovel/string_view.h"

namespace kavro {

// A heap copy of text with a NUL behind it; length excludes the NUL.
// The caller releases out with delete[].
void allocate_and_copy_string(tovel::string_view text, char*& out, uint32_t& length);

// Blocks, in the calling thread, the signals that belong to the host program's own threads:
// SIGALRM, SIGINT, SIGPIPE, SIGTERM, SIGURG, SIGUSR1, SIGUSR2.
void block_unhandled_signals();

// Calls fn with those signals blocked, so that threads it starts inherit the mask;
// the caller's mask is restored afterwards, also when fn throws.
void run_with_blocked_signals(const std::function<void()>& fn);

// Names the calling thread. Names above 15 characters are refused silently by the platform.
void set_thread_name(const std::string& name);

// Local time as strftime formats it; empty for a null or empty format or an unusable time.
std::string format_localtime(std::time_t seconds, const char* format);
std::string format_localtime(Timestamp time, const char* format);

// Decimal (optionally negative) or "0x"/"0X" hexadecimal int; no value when the text is not
// a number that fits into 32 bits.
tovel::optional<int> parse_decimal_or_hexadecimal_int(tovel::string_view text);

// The local host name, at most 63 characters; empty when it cannot be read.
std::string get_hostname();

// "host", "host:port", an IPv6 address or "[IPv6]:port". An empty host means the text was
// not accepted (a bad port rejects the host too).
std::pair<std::string, tovel::optional<uint16_t>> parse_hostname_and_port(tovel::string_view text);

} // namespace kavro

#endif
