#ifndef VASK_CSVLIB_TEXT_H
#define VASK_CSVLIB_TEXT_H

// Small text helpers of the configuration code.

// Removes white space at both ends in place and returns the text; bytes outside 1..126 are
// never trimmed. Null and empty texts are returned as they are.
char* strtrm(char* text);
// The same within the first n characters; a NUL is written at n - 1 when the trimmed text
// is shorter than n. Null gives null.
char* strntrm(char* text, int n);
// 1 when the first 8 characters read TRUE, YES or ON in any case; else 0 (also for null).
int strtobool(const char* text);
// Two upper-case hex digits per byte and a terminating NUL (text holds 2 n + 1).
void BytesToHex(const unsigned char* bytes, char* text, int n);
// digits / 2 bytes from the hex text (an optional "0x" skipped); a shorter text counts as
// padded on the left with zeros. The caller's text is left untouched.
void HexToBytes(const char* text, unsigned char* bytes, int digits);
// The unsigned value of upper-case hex digits (no prefix).
unsigned int HexToDec(const char* text);

#endif
