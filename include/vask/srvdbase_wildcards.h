#ifndef VASK_SRVDBASE_WILDCARDS_H
#define VASK_SRVDBASE_WILDCARDS_H

// Wildcard device and property names: a pattern is a prefix, an infix (between two stars)
// or a suffix around '*'; comparisons ignore case.

constexpr int wildcardTokenWidth = 64;

// Splits up to 64 characters of pattern into its tokens; each output holds 65 bytes.
void getWildcardTokens(const char* pattern, char* prefix, char* suffix, char* infix);
// -1 when the name begins with the prefix, ends with the suffix and holds the infix (empty
// tokens are no condition), else 0; an empty name never matches.
int wildcardMatches(const char* name, const char* prefix, int prefixLength, const char* suffix, int suffixLength,
                    const char* infix, int infixLength);
// 0 when the name matches the pattern ("*" matches everything, a pattern without '*' is
// compared as a name), non-zero otherwise.
int wc_stricmp(const char* pattern, const char* name);
// The first place of part in text, case ignored (at most 255 characters of each), or null.
const char* stristr(const char* text, const char* part);
// -1 when the names (64 characters each, *count of them) matching the pattern form one run:
// *first is the index of the first, *count their number. 0 for a gap between matches (the
// count is then left alone), no match, an unknown module or a null argument.
int isContiguous(const char* localName, const char* pattern, const char (*names)[64], int* first, int* count);

#endif
