#ifndef KAVRO_TESTS_XDR_STREAM_UTIL_H
#define KAVRO_TESTS_XDR_STREAM_UTIL_H

// Encoding into and decoding from memory with xdrmem streams, with or without the stream's
// inline buffer (a stream without one makes the XDR functions take their per-member path).

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace eq_test {

using Bytes = std::vector<unsigned char>;

// Big-endian 4-byte units.
inline Bytes words(std::initializer_list<uint32_t> units)
{
    Bytes bytes;
    for (uint32_t u : units)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(u >> shift));
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An xdrmem stream over a byte vector; without_inline hides the inline buffer.
class MemoryStream {
public:
    MemoryStream(Bytes& buffer, xdr_op op, bool with_inline = true)
    {
        xdrmem_create(&xdrs_, reinterpret_cast<char*>(buffer.data()), u_int(buffer.size()), op);
        if (!with_inline) {
            ops_ = *xdrs_.x_ops;
            ops_.x_inline = [](XDR*, u_int) -> int32_t* { return nullptr; };
            xdrs_.x_ops = &ops_;
        }
    }
    ~MemoryStream() { xdr_destroy(&xdrs_); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    XDR* get() { return &xdrs_; }
    u_int position() { return xdr_getpos(&xdrs_); }

private:
    using Ops = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
    XDR xdrs_{};
    Ops ops_{};
};

// Encodes into a buffer of exactly the encoded size; empty when encoding fails.
template <class T>
Bytes encode(bool_t (*fn)(XDR*, T*), T* value, bool with_inline = true)
{
    const unsigned long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(fn), value);
    if (size == 0)
        return {};
    Bytes bytes(size);
    MemoryStream stream(bytes, XDR_ENCODE, with_inline);
    if (!fn(stream.get(), value) || stream.position() != size)
        return {};
    return bytes;
}

// Decodes all of bytes into value (which should start zeroed); false when the function
// fails or leaves bytes unread.
template <class T>
bool decode(bool_t (*fn)(XDR*, T*), Bytes bytes, T* value, bool with_inline = true)
{
    MemoryStream stream(bytes, XDR_DECODE, with_inline);
    return fn(stream.get(), value) && stream.position() == bytes.size();
}

template <class T>
void release(bool_t (*fn)(XDR*, T*), T* value)
{
    xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(value));
}

} // namespace eq_test

#endif
