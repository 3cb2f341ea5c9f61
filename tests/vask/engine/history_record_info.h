#ifndef TESTS_VASK_HISTORY_RECORD_INFO_H
#define TESTS_VASK_HISTORY_RECORD_INFO_H

// "HRSr4", a history record as the history stock properties exchange it.

#include <cstdint>

namespace hsttest {

struct RecordInfo {
    char property[64];
    char device[64];
    std::int32_t dataSize, dataFormat, pollingRate, archiveRate, depthShort, depthLong, heartbeat;
    float tolerancePct, toleranceAbs;
};
static_assert(sizeof(RecordInfo) == 164, "HRSr4 is 164 bytes");

} // namespace hsttest

#endif
