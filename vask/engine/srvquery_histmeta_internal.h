#ifndef VASK_SRVQUERY_HISTMETA_INTERNAL_H
#define VASK_SRVQUERY_HISTMETA_INTERNAL_H

// The parameters of a history read as the ".HIST" handler takes them from the request's input.

#include <cstdint>

struct Contract;

namespace vask::histmeta {

// The longest item a key is looked for in.
constexpr int keyItemWidth = 128;

struct Params {
    double startTime = 0;
    double stopTime = 0;  // now
    std::int32_t index = 0;
    std::int32_t sample = 0;
    std::int32_t startStamp = 0;
    std::int32_t stopStamp = 0;
    std::int32_t useUserStamp = 0;
    std::int32_t fieldIndex = 0;
    float valueLow = 0;
    float valueHigh = 0;
};

// "now" of a history read: the time plus the whole seconds of the data time-stamp offset, less 1.
double historyNow();
// The input of the contract into p: 0, 2 (an input format not taken), 20 (a number no int32
// holds where one is wanted) or 103 (text items missing).
int readInput(const Contract* contract, const void* dataIn, Params* p);

} // namespace vask::histmeta

#endif
