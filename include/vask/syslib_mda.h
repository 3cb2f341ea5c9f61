#ifndef VASK_SYSLIB_MDA_H
#define VASK_SYSLIB_MDA_H

// Multi-dimensional arrays: a 376-byte header (the wire layout "MDA") that describes up to
// six dimensions, followed by a pointer to the elements, stored with the last index varying
// fastest. The caller owns the object and its data.

#include <cstdint>

#include "vask/syslib_formats.h"

constexpr int mdaMaxDimensions = 6;

struct MDADimension {
    std::int32_t len;  // elements along this dimension
    std::int32_t reserved;
    char label[16];
    char units[16];
    float min;
    float max;
};

struct MDAHeader {
    char cmt[80];
    std::int32_t ndim;  // 1 to 6
    std::int32_t fmt;   // data format of one element
    MDADimension dim[mdaMaxDimensions];
};

struct MDAObject {
    MDAHeader hdr;
    void* data;
};

static_assert(sizeof(MDADimension) == 48, "dimension record of the wire layout");
static_assert(sizeof(MDAHeader) == 376, "header of the wire layout");

// Fills a zeroed object from ndim pointers to MDADimension records (ndim above 6 is cut to 6,
// noted in the message table). 0, 20 for no object or a null dimension (the object then
// partly filled), 23 for ndim below 1.
int MakeMDA(MDAObject* object, const char* comment, int format, void* data, int ndim, ...);
// The address of the element at one int index per dimension; null for no object or an index
// outside its dimension, which the message table notes.
void* GetMDAElemRef(const MDAObject* object, ...);
// Makes dtype carry the object (format 575, elemCount count, or all the object's elements for
// a count below 1, tag the element format's name). An object without data gets a zeroed
// buffer of count elements, which the caller releases with free(). 0, 20 for no dtype or
// object, 23 for no elements, a negative length or more than INT_MAX elements, 103 for ndim
// outside 1 to 6, 60.
int MDAtoDTYPE(DTYPE* dtype, MDAObject* object, int count);

#endif
