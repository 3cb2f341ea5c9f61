// XDR encoding and decoding of the two largest everyday payloads, an "A_FLOAT" of 262144
// elements and an 8 MiB "IMAGE", beside a memcpy of the same bytes. The target is at least
// a quarter of memcpy's throughput.

#include <benchmark/benchmark.h>

#include <rpc/rpc.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavro/eq_rpc_xdr.h"

namespace {

constexpr uint32_t float_count = 262144;
constexpr uint32_t image_bytes = 8u << 20;

// The wire form of a payload with n data bytes needs them plus a few header units.
std::vector<char> wire_buffer(std::size_t data_bytes)
{
    return std::vector<char>(data_bytes + 4096);
}

bool code(DataUnion* d, std::vector<char>& wire, xdr_op op)
{
    XDR xdrs;
    xdrmem_create(&xdrs, wire.data(), u_int(wire.size()), op);
    const bool ok = xdr_DataUnion(&xdrs, d);
    xdr_destroy(&xdrs);
    return ok;
}

struct FloatArray {
    std::vector<float> values = std::vector<float>(float_count);
    DataUnion d{};
    FloatArray()
    {
        for (uint32_t i = 0; i < float_count; ++i)
            values[i] = float(i) * 0.25f;
        d.type = DATA_A_FLOAT;
        d.payload.a_float = {float_count, values.data()};
    }
};

struct Image {
    std::vector<unsigned char> pixels = std::vector<unsigned char>(image_bytes);
    DataUnion d{};
    explicit Image(int bpp)
    {
        for (uint32_t i = 0; i < image_bytes; ++i)
            pixels[i] = static_cast<unsigned char>(i * 13);
        d.type = DATA_IMAGE;
        d.payload.image.header.bpp = bpp;
        d.payload.image.header.width = 2048;
        d.payload.image.header.height = int(image_bytes / 2048 / unsigned(bpp));
        d.payload.image.pixels = {image_bytes, pixels.data()};
    }
};

void memcpy_bytes(benchmark::State& state, std::size_t bytes)
{
    std::vector<char> from(bytes, 1);
    std::vector<char> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_MemcpyAFloat(benchmark::State& state)
{
    memcpy_bytes(state, std::size_t(float_count) * 4);
}

void BM_EncodeAFloat(benchmark::State& state)
{
    FloatArray a;
    std::vector<char> wire = wire_buffer(std::size_t(float_count) * 4);
    for (auto _ : state) {
        if (!code(&a.d, wire, XDR_ENCODE))
            state.SkipWithError("encode failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(float_count) * 4);
}

// Decoding into the array of an earlier reply, as a caller reusing its record does.
void BM_DecodeAFloat(benchmark::State& state)
{
    FloatArray a;
    std::vector<char> wire = wire_buffer(std::size_t(float_count) * 4);
    code(&a.d, wire, XDR_ENCODE);
    std::vector<float> target(float_count);
    for (auto _ : state) {
        DataUnion d{};
        d.payload.a_float.data = target.data();
        if (!code(&d, wire, XDR_DECODE))
            state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(float_count) * 4);
}

// Decoding a fresh reply: the XDR layer allocates the array, the caller frees it.
void BM_DecodeAFloatAllocating(benchmark::State& state)
{
    FloatArray a;
    std::vector<char> wire = wire_buffer(std::size_t(float_count) * 4);
    code(&a.d, wire, XDR_ENCODE);
    for (auto _ : state) {
        DataUnion d{};
        if (!code(&d, wire, XDR_DECODE))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(d.payload.a_float.data);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_DataUnion), reinterpret_cast<char*>(&d));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(float_count) * 4);
}

void BM_MemcpyImage(benchmark::State& state)
{
    memcpy_bytes(state, image_bytes);
}

// state.range(0): bytes per pixel (1 travels as is, 2 and 4 are reordered).
void BM_EncodeImage(benchmark::State& state)
{
    Image image(int(state.range(0)));
    std::vector<char> wire = wire_buffer(image_bytes);
    for (auto _ : state) {
        if (!code(&image.d, wire, XDR_ENCODE))
            state.SkipWithError("encode failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_bytes));
}

void BM_DecodeImage(benchmark::State& state)
{
    Image image(int(state.range(0)));
    std::vector<char> wire = wire_buffer(image_bytes);
    code(&image.d, wire, XDR_ENCODE);
    std::vector<unsigned char> target(image_bytes);
    for (auto _ : state) {
        DataUnion d{};
        d.payload.image.pixels.data = target.data();
        if (!code(&d, wire, XDR_DECODE))
            state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
        std::free(d.payload.image.comment.data);  // the pixels stay the caller's
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_bytes));
}

} // namespace

BENCHMARK(BM_MemcpyAFloat);
BENCHMARK(BM_EncodeAFloat);
BENCHMARK(BM_DecodeAFloat);
BENCHMARK(BM_DecodeAFloatAllocating);
BENCHMARK(BM_MemcpyImage);
BENCHMARK(BM_EncodeImage)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_DecodeImage)->Arg(1)->Arg(2)->Arg(4);
