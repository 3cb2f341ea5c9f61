#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "toolkit_text_fixture.h"

namespace {

using namespace texttest;

constexpr int rounds = 2000;

// Runs body(thread index) in two threads at once; each returns its count of wrong results.
template <typename Body>
void inTwoThreads(Body body)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] { wrong += body(t); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TextPerThread, DataAsStringKeepsEachThreadsText)
{
    inTwoThreads([](int t) {
        const std::int32_t value = t == 0 ? 111 : 222;
        const char* mine = GetDataAsString(&value, 0, 515, nullptr);
        int wrong = 0;
        for (int i = 0; i < rounds; ++i) {
            const std::int32_t next = value + i;
            if (GetDataAsString(&next, 0, 515, nullptr) != mine || std::to_string(next) != mine)
                ++wrong;
        }
        return wrong;
    });
}

TEST(TextPerThread, ScratchCopiesAreTheThreadsOwn)
{
    inTwoThreads([](int t) {
        char names[4][16];
        std::memset(names, t == 0 ? 'a' : 'b', sizeof names);  // full width: copied
        const std::string expected(16, t == 0 ? 'a' : 'b');
        char* pointers[4];
        const DTYPE src = object(4, 521, names);
        int wrong = 0;
        for (int i = 0; i < rounds; ++i) {
            if (GetValuesAsStringEx(&src, pointers, 569, 4, 0) != 0)
                ++wrong;
            for (const char* p : pointers)
                wrong += expected != p;
        }
        return wrong;
    });
}

TEST(TextPerThread, SeparatorChangesWhileOthersRender)
{
    const double values[] = {1, 2};
    const DTYPE d = object(2, 512, values);
    inTwoThreads([&](int t) {
        int wrong = 0;
        for (int i = 0; i < rounds; ++i) {
            if (t == 0) {
                SetValuesAsStringSeparator(i % 2 == 0 ? ";" : "\n");
                continue;
            }
            char buffer[100];
            int length = sizeof buffer;
            GetValuesAsString(&d, buffer, &length);
            wrong += std::strcmp(buffer, "1;2\n") != 0 && std::strcmp(buffer, "1\n2\n") != 0;
        }
        return wrong;
    });
    SetValuesAsStringSeparator("\n");
}

class TextPerThreadStructures : public Structures {};

TEST_F(TextPerThreadStructures, IndentationOfConcurrentPrinting)
{
    const Outer outer{5, {1, 2.5}};
    inTwoThreads([&](int) {
        int wrong = 0;
        for (int i = 0; i < rounds; ++i) {
            char buffer[300];
            wrong += GetStructureAsString("Outer", &outer, buffer, sizeof buffer) != 0;
            wrong += std::strcmp(buffer, outer_text) != 0;
        }
        return wrong;
    });
}

} // namespace
