/*
 * Works out two timings for a link's subscription: its heartbeat, taken from the mode, poll rate
 * and status, and the number of remaining transfers at which renewal falls due. The second scales
 * with the link's transfer rate unless a threshold stored in the entry replaces it. The threshold
 * setter and getter take a link id and share one check of it, while the other two functions work
 * on the entry directly.
 */
#include "vask/client_renewal.h"

#include "vask/client_contbl.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "runtime/codes.h"

namespace transfer = vask::transfer;

namespace {

using namespace vask::codes;
constexpr int eventHeartbeat = 62;
constexpr int longestHeartbeat = 600;
constexpr int defaultThreshold = 16;
constexpr int legacyRateLimit = 4;  // levels 5 and below renew as if at most 4 transfers a second

// Transfers per second: as measured from the deliveries, else as polled, else 1.
int transferRate(const ConTblEntry* e)
{
    if (e->transfersPerSecond >= 2)
        return e->transfersPerSecond;
    // Integer division: a pollRate of 300 gives 3 a second, 600 gives 1. From 1000 upwards the
    // final fallback applies.
    if (e->pollRate > 0 && e->pollRate < 1000)
        return 1000 / e->pollRate;
    return 1;
}

int limitedRate(const ConTblEntry* e)
{
    const int rate = transferRate(e);
    return e->protocolLevel <= 5 && rate > legacyRateLimit ? legacyRateLimit : rate;
}

// The entry of a link id: 0, 63 outside the table, 58 empty.
int linkEntry(int linkId, ConTblEntry** out)
{
    if (linkId < 0 || linkId >= gConTblCapacity)
        return cc_invalid_index;
    *out = conTblEntry(linkId);
    return *out != nullptr ? 0 : cc_invalid_link;
}

} // namespace

int assignHeartbeat(ConTblEntry* e)
{
    int heartbeat;
    switch (e->mode & transfer::modeMask) {
    case transfer::cancel: heartbeat = 0; break;
    case transfer::dataChange:
    case transfer::event: heartbeat = eventHeartbeat; break;
    default:
        heartbeat = e->pollRate / 1000;
        heartbeat = heartbeat < 1 ? 1 : heartbeat > longestHeartbeat ? longestHeartbeat : heartbeat;
    }
    if (e->linkStatus == cc_link_timeout || e->linkStatus == cc_notification_pending)
        heartbeat = 1;
    // Tested last so that its 0 wins over the values chosen above. Only the low 12 bits are
    // compared, so higher status bits do not hide the code.
    if ((e->linkStatus & 0xFFF) == cc_static_information) {
        e->mode = transfer::registered;
        e->linkStatus = 0;
        heartbeat = 0;
    }
    return heartbeat;
}

// A stored cutoff wins. Otherwise it is ten seconds' worth of transfers: a rate of 20 gives 200,
// but 40 at level 5, where the rate is held to 4.
int getSubsRenewalCutoff(const ConTblEntry* e)
{
    if (e->renewalCutoff > 0)
        return e->renewalCutoff;
    return 10 * limitedRate(e);
}

int SetSubscriptionRenewalThreshold(int linkId, int percent)
{
    ConTblEntry* e = nullptr;
    if (const int cc = linkEntry(linkId, &e); cc != 0)
        return cc;
    if (percent < 10 || percent > 90)
        return cc_out_of_range;
    // A share of one minute's transfers at the present rate: 50 percent at 4 a second stores 120,
    // while 10 percent at 1 a second gives 6 and is raised to 10. Later rate changes do not alter
    // the stored number.
    const int cutoff = percent * limitedRate(e) * 60 / 100;
    e->renewalCutoff = cutoff < 10 ? 10 : cutoff;
    feclog("renewal threshold for %.192s set to %d percent (%d remaining transfers)", getLinkKey(e), percent,
           e->renewalCutoff);
    return 0;
}

int GetSubscriptionRenewalThreshold(int linkId, int* out)
{
    ConTblEntry* e = nullptr;
    if (const int cc = linkEntry(linkId, &e); cc != 0)
        return cc;
    if (out == nullptr)
        return cc_argument_list_error;
    *out = e->renewalCutoff != 0 ? e->renewalCutoff : defaultThreshold;
    return 0;
}
