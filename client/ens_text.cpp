/*
 * Allocates and replaces the texts of an ENSinfo record. Each writer fills a new array before
 * handing it to one helper, which frees the old one, so a value may even point into the text being
 * replaced. Views taken earlier of that text become invalid.
 */
#include "ens_text.h"

#include <algorithm>
#include <cstring>

namespace kavro::ens_text {

namespace {

void replace_array(EnsText& target, char* array, uint32_t length)
{
    delete[] target.text;
    target.text = array;
    target.length = length;
}

size_t store_zero_filled(EnsText& target, tovel::string_view value, size_t capacity, size_t extra)
{
    // Capacity must be at least 1, or the subtraction wraps. With capacity 64, a 70-character
    // value keeps 63; the length is 63, or 64 with extra 1.
    const size_t kept = std::min(value.size(), capacity - 1);
    char* array = new char[capacity]();
    if (kept > 0)
        std::memcpy(array, value.data(), kept);
    replace_array(target, array, static_cast<uint32_t>(kept + extra));
    return kept;
}

} // namespace

void store_directory_value(EnsText& target, tovel::string_view value, size_t capacity)
{
    store_zero_filled(target, value, capacity, 0);
}

void store_rewritten_value(EnsText& target, tovel::string_view value, size_t capacity)
{
    store_zero_filled(target, value, capacity, 1);
}

void store_context_value(EnsText& target, tovel::string_view value)
{
    const size_t size = value.empty() ? 2 : value.size() + 1;
    char* array = new char[size]();
    if (!value.empty())
        std::memcpy(array, value.data(), value.size());
    replace_array(target, array, static_cast<uint32_t>(size));
}

void store_failure_host(EnsText& target)
{
    static constexpr char marker[] = "DUMMY";
    char* array = new char[sizeof marker];
    std::memcpy(array, marker, sizeof marker);
    replace_array(target, array, sizeof marker - 1);
}

tovel::string_view view(const EnsText& text)
{
    if (text.text == nullptr)
        return {};
    // Reads up to the zero, not the length, which counts the terminator for some writers.
    return tovel::string_view(text.text);
}

} // namespace kavro::ens_text
