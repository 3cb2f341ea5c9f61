#ifndef KAVRO_CLIENT_EQ_XDR_CODEC_H
#define KAVRO_CLIENT_EQ_XDR_CODEC_H

// Building blocks of the record XDR functions: counted arrays coded in bulk through the
// stream's inline buffer where it offers one, texts, opaque bytes and runs of 4-byte
// members. Decoding allocates with calloc and free mode releases with free, as the XDR
// layer's own functions do.

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>

#include "kavro/eq_types.h"

namespace eq_xdr {

// Codes n elements, each in its own unit (two for 64-bit types); char and short are
// sign-extended, unsigned char and unsigned short zero-extended.
template <class T>
bool_t code_elements(XDR* xdrs, T* data, u_int n);

// Codes n consecutive 4-byte members (int, unsigned int or float) starting at first.
bool_t code_word_run(XDR* xdrs, void* first, u_int n);

// A counted array of numbers (char, unsigned char, short, unsigned short, int, unsigned
// int, long, unsigned long, float, double) with at most max elements.
template <class T>
bool_t code_counted(XDR* xdrs, Counted<T>* array, u_int max);

// A text: a counted char array of at most max characters. Decoding always allocates, one
// byte more than the count, so that the text ends in a zero.
bool_t code_text(XDR* xdrs, Counted<char>* text, u_int max);

// Opaque bytes (count, bytes, zero padding to a multiple of 4), at most max.
bool_t code_opaque(XDR* xdrs, Counted<char>* bytes, u_int max);

// Opaque pixel bytes with every whole pixel of pixel_size (2 or 4) bytes most significant
// byte first on the wire; other sizes travel unchanged.
bool_t code_pixels(XDR* xdrs, Counted<unsigned char>* pixels, u_int max, int pixel_size);

// Releases a decoded array and leaves it empty.
template <class T>
void release(Counted<T>* array)
{
    std::free(array->data);
    array->data = nullptr;
    array->count = 0;
}

// Checks a count before coding: not above max, and an encoded non-empty array has data.
// Allocates a zeroed array for a decode into a null pointer. Sets the count when decoding.
// Returns FALSE on any failure; *done tells that nothing more is to be coded (count 0).
bool_t prepare_count(XDR* xdrs, u_int* count, void** data, u_int max, std::size_t element_size,
                     std::size_t extra_bytes, bool* done);

// A counted array of records coded with element; free mode releases every element first.
template <class T>
bool_t code_records(XDR* xdrs, Counted<T>* array, u_int max, bool_t (*element)(XDR*, T*))
{
    if (xdrs->x_op == XDR_FREE) {
        if (array->data != nullptr)
            for (u_int i = 0; i < array->count; ++i)
                element(xdrs, &array->data[i]);
        release(array);
        return TRUE;
    }
    bool done = false;
    void* data = array->data;
    if (!prepare_count(xdrs, &array->count, &data, max, sizeof(T), 0, &done))
        return FALSE;
    array->data = static_cast<T*>(data);
    if (done)
        return TRUE;
    for (u_int i = 0; i < array->count; ++i)
        if (!element(xdrs, &array->data[i]))
            return FALSE;
    return TRUE;
}

} // namespace eq_xdr

#endif
