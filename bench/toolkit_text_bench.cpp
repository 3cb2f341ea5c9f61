// The toolkit's text conversions of 1 Mi doubles beside the C library doing the same work in
// the same run: the array text form with separator "," against a snprintf("%g,") loop that
// keeps a running length, and the single-value parser against a strtod loop. Prints the two
// ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ratio_reporter.h"
#include "vask/toolkit.h"

namespace {

// 1 << 20 is 1,048,576 values, so the text buffers of count * text_room take 25,165,824 bytes,
// which still fits the int that carries a length below.
constexpr int count = 1 << 20;
constexpr std::size_t text_room = 24;  // per value: "%g," and the reserve

// Built on the first call and shared by all the benchmarks, so both sides of a ratio work on the
// same numbers, from -1000 up to 386972.75.
const std::vector<double>& values()
{
    static const std::vector<double> v = [] {
        std::vector<double> out(count);
        for (int i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] = i * 0.37 - 1000.0;
        return out;
    }();
    return v;
}

// One text per value in rows of text_room bytes.
const std::vector<char>& valueTexts()
{
    static const std::vector<char> texts = [] {
        std::vector<char> out(count * text_room);
        // Row i starts at byte i * text_room and ends with its own terminator. Ten significant
        // digits keep both decimals of the largest value, 386972.75, where a plain %g would give
        // 386973.
        for (int i = 0; i < count; ++i)
            std::snprintf(out.data() + i * text_room, text_room, "%.10g", values()[static_cast<std::size_t>(i)]);
        return out;
    }();
    return texts;
}

void BM_ArrayAsText(benchmark::State& state)
{
    DTYPE d{};
    d.elemCount = count;
    d.format = 512;
    d.data = const_cast<double*>(values().data());
    std::vector<char> buffer(count * text_room);
    for (auto _ : state) {
        // Set again in each pass because the call gets its address: it goes in as the buffer's
        // capacity.
        int length = static_cast<int>(buffer.size());
        if (_GetValuesArrayAsString(&d, buffer.data(), &length, ",", 0) != 0)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(length);
    }
}

void BM_SnprintfLoop(benchmark::State& state)
{
    const std::vector<double>& v = values();
    std::vector<char> buffer(count * text_room);
    for (auto _ : state) {
        // snprintf returns the characters written without the terminator, so each text starts on
        // the previous terminator: "-1000," gives 6, then "-999.63," gives 8 and length is 14.
        std::size_t length = 0;
        for (int i = 0; i < count; ++i)
            length += static_cast<std::size_t>(
                std::snprintf(buffer.data() + length, buffer.size() - length, "%g,", v[static_cast<std::size_t>(i)]));
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(length);
    }
}

void BM_TextsToValues(benchmark::State& state)
{
    // Fetched before the timed loop, so that building the texts on first use is not measured.
    const std::vector<char>& texts = valueTexts();
    std::vector<double> out(count);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i)
            stringToDataValue(out.data(), texts.data() + i * text_room, i, 512, nullptr, 0, 0);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the stores into out as seen, so it can't drop them between
        // passes.
        benchmark::ClobberMemory();
    }
}

void BM_StrtodLoop(benchmark::State& state)
{
    const std::vector<char>& texts = valueTexts();
    std::vector<double> out(count);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] = std::strtod(texts.data() + i * text_room, nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_ArrayAsText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextsToValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrtodLoop)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The two names must match the registered functions. Each pair runs under its own filter and
    // reporter, so a reporter sees just the two results its ratio needs.
    RatioReporter toText("BM_ArrayAsText", "BM_SnprintfLoop", "array text / snprintf loop");
    benchmark::RunSpecifiedBenchmarks(&toText, "BM_ArrayAsText|BM_SnprintfLoop");
    RatioReporter toValues("BM_TextsToValues", "BM_StrtodLoop", "text to values / strtod loop");
    benchmark::RunSpecifiedBenchmarks(&toValues, "BM_TextsToValues|BM_StrtodLoop");
    benchmark::Shutdown();
    return 0;
}
