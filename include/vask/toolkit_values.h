#ifndef VASK_TOOLKIT_VALUES_H
#define VASK_TOOLKIT_VALUES_H

// Reading the values of a data object as numbers; the text forms are in toolkit.h.

#include <cstdint>

#include "vask/syslib_formats.h"
#include "vask/toolkit.h"

// The first min(n, elemCount) values of src converted into out (floating values truncated
// toward zero for integer targets). flag non-zero: BOOLEAN data are 32-bit values. 0, 20 for
// no src, data or out, 23 for no elements or n below 1, 2 for a format that cannot be read.
int _GetValuesAsDouble(const DTYPE* src, double* out, int n, int flag);
int _GetValuesAsFloat(const DTYPE* src, float* out, int n, int flag);
int _GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n, int flag);
int _GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n, int flag);
int _GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n, int flag);
int _GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n, int flag);

#endif
