#ifndef VASK_TOOLKIT_H
#define VASK_TOOLKIT_H

// The client toolkit's text side: values as text, texts parsed back into values and copies
// between the text-array formats. The public forms pass boolean flag 0 to their "_" workers;
// a non-zero flag means BOOLEAN data are 32-bit values whatever gMarshallBooleanAsByte says.
// Nothing here locks; the per-thread buffers are named where they are returned.

#include "vask/syslib_formats.h"

// Values as text.

// The values of src as text in buffer; length is the buffer size in and the text length out
// (untouched on failure). Without separator and with a buffer of at most 64 bytes only the
// first value is written; elements are separated by the separator (else the process-wide
// one) and the last is followed by "\n". 0, 20 no src or data, 12 no buffer or length, 23 a
// buffer below 16 bytes, 2 a format without text form (its name and " values" as text),
// 25 a spectrum buffer below 256 bytes, 160 an unregistered structure tag.
int _GetValuesArrayAsString(const DTYPE* src, char* buffer, int* length, const char* separator, int flag);
int GetValuesArrayAsString(const DTYPE* src, char* buffer, int* length, const char* separator);
int GetValuesAsString(const DTYPE* src, char* buffer, int* length);
// The separator used when a caller gives none ("\n" at start): one or two characters,
// copied. 20 for none, an empty text or a longer one.
int SetValuesAsStringSeparator(const char* separator);
// One record of a registered structure as "{\n", a line "name: values" per field (nested
// structures indented) and "}\n". 0, 160 tag not registered, 20 no data or buffer, 25 a
// buffer below 32 bytes per field, or the code of a nested structure.
int GetStructureAsString(const char* tag, const void* data, char* buffer, int size);

// Element index of data as the single-value text that stringToDataValue reads back, in
// buffer (at least 256 bytes); width is the text width of char data (below 1: 255). The
// buffer, or null when it holds only a placeholder ("image data", a spectrum header ...).
char* dataValueToString(char* buffer, const void* data, int index, int format, const char* tag, int width,
                        int flag);
char* DataValueToString(char* buffer, const void* data, int index, int format, const char* tag, int width);
// The same with width 128 in a 512-byte buffer of the calling thread, which the thread's next
// call overwrites; placeholders are returned too.
char* _GetDataAsString(const void* data, int index, int format, const char* tag, int flag);
char* GetDataAsString(const void* data, int index, int format, const char* tag);

// A CSV cell: at most limit characters of source (up to size - 1, size capped at 256),
// trimmed, and quoted when it holds a comma, blank or tab and does not begin with a quote;
// source may be destination. The destination, or null for no destination or source.
char* getValidCsvString(char* destination, const char* source, int size, int limit);
// Non-zero: getValidCsvString never adds quotes.
extern int _useCsvStringLiteral;

// Text to values.

// Element index of data from its single-value text; count is the text width of char data
// (below 1: 255). text "<path" with count above 1 loads count raw elements from the file at
// path: meant for the operator's own settings files only, never for a peer's text. The
// caller's text is left intact. 0, 12 no data, 20 no text, 2 a format without parser, and
// for a file 42 not opened, 103 not count elements long, 21 read short.
int stringToDataValue(void* data, const char* text, int index, int format, const char* unused, int count,
                      int flag);
int StringToDataValue(void* data, const char* text, int index, int format, const char* unused, int count);

// Text arrays: the fixed-width formats char, NAME8-NAME64, USTRING, UNAME (and NAME64DBL,
// NAME64TIME as destination, BYTE as source of GetValuesAsStringEx) and the pointer arrays
// STRING and KEYVALUE.

// src's texts into count elements of format at texts, from element first on; an in-place copy
// gives what a separate one gives. 0, 20 no src, data or texts, 23 no source elements, a
// count below 1 or first outside the array, 2 a format without text, 25 scratch area full.
int GetValuesAsStringEx(const DTYPE* src, void* texts, int format, int count, int first);
// count elements of format at texts, from element first on, into dst; codes as above.
int PutValuesFromString(DTYPE* dst, const void* texts, int format, int count, int first);
// kind 1: src pointers into dst's fixed-width texts; 2: dst pointers at src's fixed-width
// texts, or at terminated copies of full-width ones in the calling thread's scratch area
// (valid until its next mapping; when that is full the remaining pointers get an empty text
// and the result is 25); 3: pointers copied. 0, 20, 23, 2, 25 or 60 no scratch area.
int mapStringArrays(DTYPE* dst, const DTYPE* src, int kind, int first);

// interim: whether values of format may be loaded from a companion file.
int isAllowedSrFile(int format);

#endif
