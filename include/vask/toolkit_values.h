#ifndef VASK_TOOLKIT_VALUES_H
#define VASK_TOOLKIT_VALUES_H

// Reading the values of a data object as numbers or text, and one element as text.

#include <cstdint>

#include "vask/syslib_formats.h"

// The first min(n, elemCount) values of src converted into out (floating values truncated
// toward zero for integer targets). flag non-zero: BOOLEAN data are 32-bit values. 0, 20 for
// no src, data or out, 23 for no elements or n below 1, 2 for a format that cannot be read.
int _GetValuesAsDouble(const DTYPE* src, double* out, int n, int flag);
int _GetValuesAsFloat(const DTYPE* src, float* out, int n, int flag);
int _GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n, int flag);
int _GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n, int flag);
int _GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n, int flag);
int _GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n, int flag);

// The values of src as text in buffer; length is the buffer size in and the text length out.
// 0, 20 for no src or data, 12 for no buffer or length, 23 for a buffer below 16 bytes, 2 for
// a format without text form.
int GetValuesAsString(const DTYPE* src, char* buffer, int* length);

// Element index of data as text in buffer (at least 256 bytes); width is the text width of
// char data (below 1: 255). The buffer, or null when it holds no text of the element.
char* dataValueToString(char* buffer, const void* data, int index, int format, const char* tag,
                        int width, int flag);

#endif
