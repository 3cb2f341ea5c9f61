#ifndef KAVRO_EQ_REGEXP_H
#define KAVRO_EQ_REGEXP_H

#include <cstdint>

// A name pattern with one '*': "*" matches everything, "*X" every name that contains X
// before its first blank, "X*" every name that begins with X (up to the pattern's first
// '*'), anything else only the same name. Patterns are cut to 79 characters.
class KAVROregexp {
public:
    static constexpr uint64_t max_length = 79;
    static constexpr char contains_mode = '\n';
    static constexpr char begins_with_mode = '\v';

    // A null pattern is the empty exact pattern.
    explicit KAVROregexp(const char* pattern);

    // 1 when text matches, else 0. A null text counts as empty.
    int find(const char* text) const;
    // The contains search and the begins-with compare of find.
    int starcmpbeg(const char* text) const;
    int starcmpend(const char* text) const;

private:
    char pattern_[max_length + 1] = {};
    uint64_t length_ = 0;           // of the pattern given, at most max_length
    uint64_t compare_length_ = 0;   // of the compare text in the '*' modes
    char star_ = 0;                 // '*' when a mode is set
    char mode_ = 0;
};

#endif
