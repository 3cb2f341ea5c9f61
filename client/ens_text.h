#ifndef KAVRO_CLIENT_ENS_TEXT_H
#define KAVRO_CLIENT_ENS_TEXT_H

#include <cstddef>

#include "kavro/ens_info.h"
#include "tovel/string_view.h"

// Writers of ENSinfo texts. Each releases the array it replaces. Readers of the record only
// look at the length to tell empty from set, but the writers fill it in three ways that
// callers of the record have come to expect.
namespace kavro::ens_text {

// A directory value: a zero-filled array of capacity bytes holding at most capacity - 1
// characters; the length is the number of characters kept.
void store_directory_value(EnsText& target, tovel::string_view value, std::size_t capacity);

// A text rewritten from EPICS data: as above, but the length counts the terminator.
void store_rewritten_value(EnsText& target, tovel::string_view value, std::size_t capacity);

// A text of an answer built for a vask context: an array of exactly the characters plus the
// terminator, whose count is the length; an empty text is two zero bytes with length 2.
void store_context_value(EnsText& target, tovel::string_view value);

// The failure marker "DUMMY", length 5.
void store_failure_host(EnsText& target);

tovel::string_view view(const EnsText& text);

constexpr std::size_t name_capacity = 64;     // facility, device, location, property
constexpr std::size_t server_capacity = 128;
constexpr std::size_t long_capacity = 256;    // host, channel

} // namespace kavro::ens_text

#endif
