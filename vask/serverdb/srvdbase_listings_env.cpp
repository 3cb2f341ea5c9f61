/*
 * Prints the environment variables of a fixed table with their present values, one line each, in
 * the table's order. dumpEnv reads them afresh on each call and keeps nothing, so the listing
 * shows the environment at that moment, not what the program may have read from it earlier.
 */
#include <cstdlib>

#include "vask/srvdbase_listings.h"
#include "vask/ttycmd.h"

namespace {

// The library's environment in the listing's order; an older second name still read is shown
// under the first name when only it is set.
struct EnvName {
    const char* name;
    // Null where the variable has no second name.
    const char* older;
};

// A new variable needs only a row here, placed where it should appear; the loop in dumpEnv takes
// its bounds from the array.
constexpr EnvName environment[] = {
    {"VASK_HOME", nullptr},
    {"VASK_ENS", nullptr},
    {"VASK_STANDALONE", nullptr},
    {"VASK_CACHE", nullptr},
    {"VASK_BURSTLIMIT", nullptr},
    {"VASK_NETWORKADDRESS_RESOLUTION", nullptr},
    {"VASK_USE_GLOBAL_SYNCHRONIZATION", nullptr},
    {"VASK_USE_CYCLE_TRIGGER", nullptr},
    {"VASK_LEGACY_MULTICAST", nullptr},
    {"VASK_TRANSPORT", nullptr},
    {"VASK_QUEUEDEPTH", nullptr},
    {"VASK_CONNECTION_TABLE_MIN_CAPACITY", nullptr},
    {"VASK_CYCLE_KEY", nullptr},
    {"VASK_STATE_KEY", nullptr},
    {"VASK_USE_LOOPBACK", "USE_LOOPBACK"},
    {"VASK_FORCE_SHARED_MEMORY", "FORCE_SHARED_MEMORY"},
    {"VASK_MCAST_ADDR", nullptr},
    {"VASK_GCAST_ADDR", nullptr},
    {"VASK_MCAST_MASK", nullptr},
    {"VASK_GCAST_MASK", nullptr},
    {"VASK_GLOBALS_BROADCAST_ONLY", nullptr},
    {"VASK_RECV_BUFFER_SIZE", nullptr},
    {"VASK_SEND_BUFFER_SIZE", nullptr},
    {"VASK_DBG_PIPE", nullptr},
    {"VASK_START_CYCLER", nullptr},
    {"VASK_REMOTE_PIPE", nullptr},
    {"VASK_STD_TIME_STR", nullptr},
    {"VASK_DST_TIME_STR", nullptr},
    {"VASK_CYCLE_THREAD_PRIORITY", nullptr},
    {"VASK_HISTORY_ALLOC_FILESET", nullptr},
    {"VASK_HISTORY_HOME", "HISTORY_HOME"},
    {"VASK_HISTORY_FREE_BLOCKS", "HISTORY_FREE_BLOCKS"},
    {"VASK_HISTORY_EXTRA_LOGGING", nullptr},
    {"VASK_HISTORY_NOPOI", nullptr},
    {"VASK_HISTORY_LATE_ADDITION_WINDOW", nullptr},
    {"VASK_HISTORY_DEACTIVATE_ON_ERROR", nullptr},
    {"VASK_HISTORY_AUTOREMOVE_UNSYNCHRONIZED", nullptr},
    {"FEC_GCAST_ADDR", nullptr},
    {"FEC_PACKETMTU", nullptr},
    {"FEC_ADDRESS", nullptr},
    {"FEC_LOCATION", nullptr},
    {"FEC_HOME", nullptr},
    {"FEC_LOG", "FECLOG"},
    {"FEC_LOGDEPTH", "FECLOGDEPTH"},
    {"FEC_POLLRATE", "FECPOLLRATE"},
    {"FEC_WORKAREASIZE", "FECWORKAREASIZE"},
    {"FEC_REMOTE_MANAGEMENT", nullptr},
    {"FEC_DIE_INUSE", nullptr},
    {"FEC_DIE_SOCKETERROR", nullptr},
    {"FEC_FILES_ALLOW_SCAN", nullptr},
    {"FEC_LOG_COMMANDS", nullptr},
    {"FEC_LAZY_SCHEDULING", nullptr},
    {"FEC_MINIMUM_FREE_MAINBLOCKS", nullptr},
    {"FEC_MINIMUM_FREE_DISKBLOCKS", nullptr},
    {"FEC_MAXIMUM_NUM_CONTRACTS", nullptr},
};

} // namespace

int dumpEnv()
{
    for (const EnvName& variable : environment) {
        const char* value = std::getenv(variable.name);
        // The older name counts only when the first is not set at all. With USE_LOOPBACK=1 alone,
        // the line reads "VASK_USE_LOOPBACK : 1"; with both set, the older value is not shown.
        if (value == nullptr && variable.older != nullptr)
            value = std::getenv(variable.older);
        // A variable set to an empty text is not null, so it prints nothing after the colon
        // instead of "not set", and its older name is not consulted either.
        ttyoutput("%s : %s\n", variable.name, value != nullptr ? value : "not set");
    }
    return 0;
}
