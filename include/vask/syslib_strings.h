#ifndef VASK_SYSLIB_STRINGS_H
#define VASK_SYSLIB_STRINGS_H

// Text helpers of the vask runtime. Names and keywords compare case-insensitively by folding
// to upper case (ASCII only).

// The ELF hash of the text with every character upper-cased and taken as a signed byte;
// callers take it modulo their bucket count.
unsigned int ElfHash(const char* text);
// The same over at most n characters (all for a negative n): the hash of a fixed-width name.
unsigned int ElfHashN(const char* text, int n);

// The difference of the first differing upper-cased characters, 0 when equal.
int stricmp(const char* a, const char* b);
// The same over at most n characters (one character when n is 0 or less).
int strnicmp(const char* a, const char* b, int n);

// Change the case in place and return the text (a null text as is).
char* strupr(char* text);
char* strlwr(char* text);
// Reverses the text in place and returns it.
char* strrev(char* text);
// -1 for no pointer, 0 when the n bytes are all zero, else 1 + the index of the first
// non-zero byte.
int zerocmp(const void* bytes, int n);

#endif
