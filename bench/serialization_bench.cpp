// Throughput of the structured-data writer and reader, each beside a memcpy of the same
// number of bytes in the same run. Bytes per second count the encoded size throughout.
//
// Expected: writing one large array runs at no less than half the memcpy speed; a viewing
// read costs the same for 1 Ki and 1 Mi elements.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/serialization.h"

namespace {

using kavro::Field;
using kavro::Owning;
using kavro::Structure;

// 1 << 20 is 1048576 elements, so the float payload of the large array is 4 MiB.
constexpr std::size_t mebi_floats = 1 << 20;

// Builds one Field named "data" around the whole array, so nearly all of the encoding is payload
// and the per-Field work hardly counts. The count is narrowed to 32 bits for resize, so it must
// stay below 2^32.
Structure large_array(std::size_t count)
{
    Field::Vector<float> values;
    values.resize(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(i) * 0.5f;
    return Structure{Field("data", std::move(values))};
}

// 10000 small Fields: one int32, one double or one short text each. The reader takes at
// most 1000 Fields per level, so they sit in 10 nested Fields of 1000.
Structure small_fields()
{
    Structure outer;
    for (int group = 0; group < 10; ++group) {
        Structure inner;
        inner.reserve(1000);
        for (int i = 0; i < 1000; ++i) {
            // The number runs on across the groups, so no two names repeat: group 3, i 7 gives
            // "field3007", and 7 % 3 = 1 makes it a double of 1.75. A group of 1000 holds 334
            // integers, 333 doubles and 333 texts.
            const std::string name = "field" + std::to_string(group * 1000 + i);
            switch (i % 3) {
            case 0:
                inner.push_back(Field(name, Field::Vector<std::int32_t>{i}));
                break;
            case 1:
                inner.push_back(Field(name, Field::Vector<double>{i * 0.25}));
                break;
            default:
                inner.push_back(Field(name, Field::Vector<std::string>{"value"}));
                break;
            }
        }
        outer.push_back(Field("group" + std::to_string(group), kavro::StructureHolder(std::move(inner))));
    }
    return outer;
}

std::vector<char> encode(const Structure& s)
{
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(s);
    return writer.storage().bytes();
}

// 8-aligned copy of the encoding, so that viewing reads work in place.
struct AlignedInput {
    // Rounds up to whole 8-byte words: 13 bytes take (13 + 7) / 8 = 2 words. The true length is
    // kept in size, so span() leaves out the padding at the end.
    explicit AlignedInput(const std::vector<char>& bytes) : words((bytes.size() + 7) / 8), size(bytes.size())
    {
        std::memcpy(words.data(), bytes.data(), size);
    }
    // The span points into words, so it is valid only while this object lives.
    tovel::span<const char> span() const { return {reinterpret_cast<const char*>(words.data()), size}; }

    std::vector<std::uint64_t> words;
    std::size_t size;
};

// Both buffers are allocated before the timed loop. DoNotOptimize and ClobberMemory make the
// copied bytes count as used; without them the compiler could drop the memcpy.
void memcpy_of(benchmark::State& state, std::size_t size)
{
    std::vector<char> source(size, 'x');
    std::vector<char> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A counting pass first finds the encoded size, and reserving that much keeps growth of the
// storage out of the timed loop. The same writer serves every iteration, so its storage is cleared
// before each write.
void write_vector(benchmark::State& state, const Structure& s)
{
    kavro::Serializer<kavro::DummyStorage> counter;
    counter.write(s);
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.storage().reserve(counter.storage().size());
    for (auto _ : state) {
        writer.storage().clear();
        writer.write(s);
        benchmark::DoNotOptimize(writer.storage().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * counter.storage().size()));
}

// The buffer is sized by a counting pass before the loop. Each iteration makes a new writer over
// the same buffer, so the writer's construction is part of the measured time.
void write_span(benchmark::State& state, const Structure& s)
{
    kavro::Serializer<kavro::DummyStorage> counter;
    counter.write(s);
    std::vector<char> buffer(counter.storage().size());
    for (auto _ : state) {
        kavro::Serializer<kavro::SpanStorage> writer{kavro::SpanStorage(tovel::span<char>(buffer.data(), buffer.size()))};
        writer.write(s);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// The structure does not change between iterations, so the size left by the last one holds for all
// of them in the byte total.
void count(benchmark::State& state, const Structure& s)
{
    std::uint64_t size = 0;
    for (auto _ : state) {
        kavro::Serializer<kavro::DummyStorage> counter;
        counter.write(s);
        size = counter.storage().size();
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Encoding and the aligned copy happen once, outside the timing. The input is declared before the
// loop and so outlives each result, which a viewing read needs because its result may refer to
// these bytes. Destroying the result falls inside the timed iteration.
void read(benchmark::State& state, const Structure& s, Owning owning)
{
    const AlignedInput input(encode(s));
    for (auto _ : state) {
        kavro::Deserializer reader(input.span());
        Structure result = reader.read(owning, kavro::Type<Structure>{});
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size));
}

// Built on the first call and shared by the benchmarks after that. The callers pass it as an
// argument, so building it ends before their timed loops start.
const Structure& large() { static const Structure s = large_array(mebi_floats); return s; }
const Structure& small() { static const Structure s = small_fields(); return s; }

// Takes its length from the real encoding, so names and other overhead are included and the byte
// count matches that of the writers and readers.
void BM_LargeArray_Memcpy(benchmark::State& state) { memcpy_of(state, encode(large()).size()); }
void BM_LargeArray_WriteVector(benchmark::State& state) { write_vector(state, large()); }
void BM_LargeArray_WriteSpan(benchmark::State& state) { write_span(state, large()); }
void BM_LargeArray_Count(benchmark::State& state) { count(state, large()); }
void BM_LargeArray_ReadOwning(benchmark::State& state) { read(state, large(), Owning::yes); }

// The argument is the element count: the time should not depend on it.
void BM_LargeArray_ReadViewing(benchmark::State& state)
{
    // Were the time constant, bytes per second would grow about 1024-fold from the smaller count
    // to the larger, so compare the times here, not the throughput.
    const Structure s = large_array(static_cast<std::size_t>(state.range(0)));
    read(state, s, Owning::no);
}

void BM_SmallFields_Memcpy(benchmark::State& state) { memcpy_of(state, encode(small()).size()); }
void BM_SmallFields_WriteVector(benchmark::State& state) { write_vector(state, small()); }
void BM_SmallFields_WriteSpan(benchmark::State& state) { write_span(state, small()); }
void BM_SmallFields_Count(benchmark::State& state) { count(state, small()); }
void BM_SmallFields_ReadOwning(benchmark::State& state) { read(state, small(), Owning::yes); }
void BM_SmallFields_ReadViewing(benchmark::State& state) { read(state, small(), Owning::no); }

} // namespace

BENCHMARK(BM_LargeArray_Memcpy);
BENCHMARK(BM_LargeArray_WriteVector);
BENCHMARK(BM_LargeArray_WriteSpan);
BENCHMARK(BM_LargeArray_Count);
BENCHMARK(BM_LargeArray_ReadOwning);
// 1024 and 1048576 elements; the second equals mebi_floats, so that run reads the same data as the
// owning read above.
BENCHMARK(BM_LargeArray_ReadViewing)->Arg(1 << 10)->Arg(1 << 20);

BENCHMARK(BM_SmallFields_Memcpy);
BENCHMARK(BM_SmallFields_WriteVector);
BENCHMARK(BM_SmallFields_WriteSpan);
BENCHMARK(BM_SmallFields_Count);
BENCHMARK(BM_SmallFields_ReadOwning);
BENCHMARK(BM_SmallFields_ReadViewing);
