#ifndef VASK_CLIENT_NOTIFY_H
#define VASK_CLIENT_NOTIFY_H

// The notification of a link: whether its callback runs now (unchanged data, suspension,
// groups, closing), the black-listing count of "not found" answers, the error value, the
// dependents that share the data, the queued deliveries, and the close of links to static
// information after their first answer.

#include <atomic>
#include <cstdint>

#include "vask/client_contbl.h"

// A link's notification tolerance (malloc'ed; the entry frees it).
struct LinkTolerance {
    float absolute;
    float relative;  // a fraction of the previous value
    std::int32_t first;  // first element compared
    std::int32_t count;  // elements compared
    std::int32_t flags;  // toleranceMarksStatus: out of tolerance sets dataStatus 182
};
constexpr int toleranceMarksStatus = 0x2;

// Read by other threads while a notification runs.
extern std::atomic<int> _gIsInsideNofityClient;
extern std::atomic<int> LastCompletionDataType;  // 767 until a link completes
extern std::atomic<int> LastCompletionDataSize;
extern std::atomic<int> LastIncomingLinkId;  // -1 until a link completes
extern int gAutoLinkWatchdogs;  // -1

void NotifyClient(int linkId, int status);
// Non-zero when the size bytes of dataOut differ from lastData beyond the link's tolerance.
int isOOT(ConTblEntry* link, std::uint32_t size);
// The parent's current data into the dependent's own buffer.
void copyDpdData(ConTblEntry* dependent, ConTblEntry* parent);

#endif
