#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

// A fuzz target's own check beside the sanitizers': a failed one ends the run as a finding,
// naming the target's file and the condition.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

#endif
