// RPC records decoded from arbitrary bytes. The first byte chooses the record (bits 0-1:
// version 2 reply, version 1 reply, version 2 request, 64-bit time block) and whether the
// stream hides its inline buffer (bit 2); the rest is the wire form. Besides memory errors
// and leaks it checks that a decoded record encodes again, that the per-member path decodes
// what the inline path decodes, and that wrapping, copying and appending keep every count
// within the storage.

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "kavro/eq_data.h"
#include "fuzz_check.h"
#include "kavro/eq_rpc_xdr.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Ops = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

struct Stream {
    Stream(unsigned char* data, std::size_t size, xdr_op op, bool with_inline)
    {
        xdrmem_create(&xdrs, reinterpret_cast<char*>(data), u_int(size), op);
        if (!with_inline) {
            ops = *xdrs.x_ops;
            ops.x_inline = [](XDR*, u_int) -> int32_t* { return nullptr; };
            xdrs.x_ops = &ops;
        }
    }
    ~Stream() { xdr_destroy(&xdrs); }
    XDR xdrs{};
    Ops ops{};
};

template <class T>
Bytes encode(bool_t (*fn)(XDR*, T*), T* record)
{
    const unsigned long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(fn), record);
    FUZZ_CHECK(size > 0);
    Bytes bytes(size);
    Stream stream(bytes.data(), bytes.size(), XDR_ENCODE, true);
    FUZZ_CHECK(fn(&stream.xdrs, record));
    FUZZ_CHECK(xdr_getpos(&stream.xdrs) == size);
    return bytes;
}

template <class T>
bool decode(bool_t (*fn)(XDR*, T*), const unsigned char* data, std::size_t size, T* record,
            bool with_inline)
{
    Bytes copy(data, data + size);
    Stream stream(copy.data(), copy.size(), XDR_DECODE, with_inline);
    return fn(&stream.xdrs, record);
}

template <class T>
void release(bool_t (*fn)(XDR*, T*), T* record)
{
    xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(record));
}

void exercise(EqDataBlock* block)
{
    EqData wrapped(block, false);
    FUZZ_CHECK(wrapped.array_length() >= 0);
    FUZZ_CHECK(wrapped.length() >= 0);
    FUZZ_CHECK(wrapped.size(1, -1) >= 0);
    FUZZ_CHECK(wrapped.size(0, 3) >= 0);
    for (int i : {-1, 0, 1, wrapped.length() - 1, wrapped.length()})
        FUZZ_CHECK(wrapped.string_length(i) >= 0);
    char message[100];
    wrapped.check_error(message, sizeof message);
    (void)wrapped.get_value<double>();
    (void)wrapped.get_value<unsigned long>();
    const tovel::string_view text = wrapped.get_string_view();
    FUZZ_CHECK(text.size() < std::size_t(wrapped.length()) || text.empty());

    EqData copy;
    copy.copy_from(&wrapped);
    FUZZ_CHECK(copy.type() == wrapped.type());
    // A text copy counts its terminating zero even when the sender sent none.
    const int copied = copy.array_length();
    FUZZ_CHECK(copied <= wrapped.array_length() + 1);
    copy.add_from(&wrapped);
    FUZZ_CHECK(copy.array_length() >= copied || copy.error() != 0);
    EqData assigned;
    assigned = copy;
    FUZZ_CHECK(assigned.array_length() == copy.array_length());
    (void)copy.data_equal(wrapped);
}

// Decodes, checks, re-encodes and frees one record.
template <class T>
void check_record(bool_t (*fn)(XDR*, T*), const unsigned char* data, std::size_t size,
                  bool with_inline, EqDataBlock* (*block_of)(T*))
{
    T record{};
    const bool decoded = decode(fn, data, size, &record, with_inline);
    T other{};
    FUZZ_CHECK(decode(fn, data, size, &other, !with_inline) == decoded);
    if (decoded) {
        const Bytes first = encode(fn, &record);
        FUZZ_CHECK(encode(fn, &other) == first);
        T again{};
        FUZZ_CHECK(decode(fn, first.data(), first.size(), &again, true));
        FUZZ_CHECK(encode(fn, &again) == first);
        release(fn, &again);
        if (EqDataBlock* block = block_of(&record))
            exercise(block);
    }
    release(fn, &other);
    release(fn, &record);
}

EqDataBlock* itself(EqDataBlock* b) { return b; }
EqDataBlock* data_of(param_block* p) { return p->data; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned mode = data[0];
    const bool with_inline = (mode & 4) == 0;
    ++data;
    --size;
    switch (mode & 3) {
    case 0: check_record(xdr_res_block, data, size, with_inline, itself); break;
    case 1: check_record(xdr_res_block_old, data, size, with_inline, itself); break;
    case 2: check_record(xdr_param_block, data, size, with_inline, data_of); break;
    default: check_record(xdr_EqDataBlock64, data, size, with_inline, itself); break;
    }
    return 0;
}
