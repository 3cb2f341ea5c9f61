/*
 * Translates numeric error codes into short texts. Lookups go through one table that is created by
 * the first call and shared by all threads. A code without an entry gets a text made on the spot
 * in a buffer of the calling thread, so get_error_string() never returns null.
 */
#include "kavro/eq_errors.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// Built on first use, read-only afterwards: other load-time initialisers (the client state)
// may need a text before this file's own initialisers have run.
const std::map<int, std::string>& eq_error_tab()
{
    // Codes have gaps, for example 12 and 110, and need not be added in order because the map
    // sorts them. Each code may appear once: a second entry with the same key would be dropped
    // silently.
    static const std::map<int, std::string> table = {
        {0, "ok"}, {1, "not available"}, {2, "illegal function"}, {3, "illegal type"},
        {4, "illegal device no"}, {5, "illegal parameter"}, {6, "offline"}, {7, "warning"},
        {8, "frame error"}, {9, "re error"}, {10, "parity error"}, {11, "device not resp"},
        {13, "device offline"}, {14, "device online"}, {15, "system restart"},
        {16, "booking error"}, {17, "nubex line err"}, {18, "illegal system"},
        {19, "read error"}, {20, "write error"}, {21, "automat. off"}, {22, "state error"},
        {23, "can not switch"}, {24, "overload"}, {25, "open error"}, {26, "wrong order"},
        {27, "not opened"}, {28, "remote error"}, {29, "out of range"},
        {30, "archiving error"}, {31, "io access error"}, {32, "dma access error"},
        {33, "device timeout"}, {34, "operation error"}, {35, "device power off"},
        {40, "nubex frame error"}, {41, "nubex no response"}, {42, "nubex parity error"},
        {43, "nubex timeout"}, {50, "profibus ue"}, {51, "profibus rs"}, {52, "profibus na"},
        {53, "profibus bad"}, {54, "profibus timeout"}, {55, "profibus no conf."},
        {56, "profibus no ind."}, {57, "profibus telegram"}, {58, "profibus blk. size"},
        {59, "profibus sigbus"}, {60, "profibus no jobs"}, {61, "profibus rr"},
        {62, "profibus hi"}, {63, "profibus lo"}, {64, "profibus dl"}, {65, "profibus nr"},
        {66, "profibus dh"}, {67, "profibus rdl"}, {68, "profibus rdh"}, {69, "profibus ls"},
        {70, "profibus nlt"}, {71, "profibus no"}, {72, "profibus lr"}, {73, "profibus iv"},
        {74, "profibus nj"}, {75, "profibus nd"}, {100, "unavailable server"},
        {101, "illegal service"}, {102, "rpc error"}, {103, "ens error"},
        {104, "illegal monitor"}, {105, "illegal protocol"}, {106, "epics error"},
        {107, "service in use"}, {108, "no epics"}, {109, "not implemented"},
        {111, "not compatible"}, {116, "no connection"}, {117, "connection timeout"},
        {118, "no data"}, {119, "no ens entry"}, {120, "faulty channels"},
        {121, "shmem error"}, {122, "unsupported domain"}, {123, "vask error"},
        {124, "stale data"}, {125, "zmq error"}, {126, "zmq send error"},
        {127, "zmq receive error"}, {143, "device error"}, {500, "no beam"},
        {1000, "illegal location"}, {1001, "illegal property"}, {1002, "no subscription"},
        {1003, "illegal value"}, {1004, "illegal operation"}, {1006, "no permission"},
        {1007, "illegal address"}, {1008, "alias_disabled"}, {1009, "conf. file error"},
        {1010, "not active"}, {1012, "read only"}, {1013, "illegal format"},
        {1014, "unimplemented"}, {1015, "system error"},
    };
    return table;
}

} // namespace

// The text of a listed code stays valid while the table exists. The text of an unlisted one is
// overwritten by the next unlisted code asked for in the same thread, so copy it if it must be
// kept.
const char* get_error_string(int code)
{
    const std::map<int, std::string>& table = eq_error_tab();
    auto it = table.lower_bound(code);
    // lower_bound() gives the first code not less than the one asked for, so the key has to be
    // compared too. Code 12 lands on 13 and goes to the fallback; code 2000 lands on end().
    if (it != table.end() && it->first == code)
        return it->second.c_str();

    // The longest text is 13 characters of prefix plus 11 for -2147483648 and the terminator, 25
    // in all, so 32 bytes are enough.
    thread_local char fallback[32];
    std::snprintf(fallback, sizeof fallback, "undef. err = %d", code);
    return fallback;
}

int error_table_size()
{
    return static_cast<int>(eq_error_tab().size());
}
