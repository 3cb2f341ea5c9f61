/*
 * Matches names against a pattern with at most a simple star form. The constructor picks the mode:
 * a leading '*' searches for the rest of the pattern, a trailing '*' compares a prefix, and no
 * star at either end asks for an exact match. find() then chooses the comparison from that mode
 * and treats a null text as empty.
 */
#include "kavro/eq_regexp.h"

#include <cstring>

namespace {

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

} // namespace

KAVROregexp::KAVROregexp(const char* pattern)
{
    if (pattern == nullptr)
        return;
    length_ = strnlen(pattern, max_length);
    const char* const end = pattern + length_;

    if (length_ > 0 && pattern[0] == '*') {
        star_ = '*';
        mode_ = contains_mode;
        if (length_ == 1) {
            pattern_[0] = '*';   // matches everything: compare length stays 0
            return;
        }
        compare_length_ = length_ - 1;
        std::memcpy(pattern_, pattern + 1, compare_length_);
        return;
    }
    if (length_ > 0 && pattern[length_ - 1] == '*') {
        star_ = '*';
        mode_ = begins_with_mode;
        // The prefix ends at the first '*': "AB*" gives length 2.
        compare_length_ = static_cast<uint64_t>(static_cast<const char*>(std::memchr(pattern, '*', length_)) - pattern);
        std::memcpy(pattern_, pattern, compare_length_);
        return;
    }
    // No terminator is copied, so the strcmp() in find() depends on the rest of pattern_ being
    // zero already.
    std::memcpy(pattern_, pattern, static_cast<std::size_t>(end - pattern));
}

int KAVROregexp::find(const char* text) const
{
    if (mode_ == 0)
        return std::strcmp(or_empty(text), pattern_) == 0 ? 1 : 0;
    // Must follow the exact-match test, since that mode sets no compare length. Only "*" gets here
    // with 0, and it matches even an empty text.
    if (compare_length_ == 0)
        return 1;
    if (mode_ == begins_with_mode)
        return starcmpend(text);
    return starcmpbeg(text);
}

int KAVROregexp::starcmpbeg(const char* text) const
{
    text = or_empty(text);
    if (text[0] == '\0' || text[0] == ' ')
        return 0;
    // A blank ends the name: what follows it is not searched.
    for (const char* p = text; *p != '\0' && *p != ' '; ++p) {
        if (*p == pattern_[0] && std::strncmp(p, pattern_, compare_length_) == 0)
            return 1;
    }
    return 0;
}

int KAVROregexp::starcmpend(const char* text) const
{
    return std::strncmp(or_empty(text), pattern_, compare_length_) == 0 ? 1 : 0;
}
