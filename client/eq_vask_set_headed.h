#ifndef KAVRO_CLIENT_EQ_VASK_SET_HEADED_H
#define KAVRO_CLIENT_EQ_VASK_SET_HEADED_H

// Writes in the vask formats whose value is not a plain run of elements: "GSPECTRUM" and
// "MDA" go as one element record that points at its body, "KEYVALUE" as pointers to texts.

#include <cstddef>
#include <cstring>
#include <vector>

#include "kavro/eq_types.h"

#include "vask/syslib_formats.h"

class EqData;

// value at offset of a record, in the machine's byte order.
template <class T>
void vask_put(unsigned char* at, std::size_t offset, T value)
{
    std::memcpy(at + offset, &value, sizeof value);
}

// A comment of at most 79 characters into the zero-filled 80-character field at field.
void vask_put_comment(unsigned char* field, const Counted<char>& comment);

// The element record of a "GSPECTRUM" or "MDA" write; the body lies in the caller's buffer.
struct VaskHeadedRecord {
    alignas(8) unsigned char bytes[384] = {};
};

// "GSPECTRUM": the header of in into record, n floats into body (n floats long); the input
// object points at the record. False without a spectrum value.
bool vask_fill_gspectrum(const EqData& in, int n, unsigned char* body, VaskHeadedRecord& record, DTYPE& input);

// "MDA": in must be "MDA_FLOAT" or "MDA_DOUBLE" with at most n values in all; the header into
// record, the values into body (room for n of them), the input object's count becomes the
// number of values and its tag names their type. False otherwise.
bool vask_fill_mda(const EqData& in, int n, unsigned char* body, VaskHeadedRecord& record, DTYPE& input);

// "KEYVALUE": up to n texts of in ("key:value") into storage, which begins with one pointer
// per text; the input object gets the count and the storage. The storage is sized from the
// texts themselves.
void vask_fill_keyvalues(const EqData& in, int n, std::vector<unsigned char>& storage, DTYPE& input);

#endif
