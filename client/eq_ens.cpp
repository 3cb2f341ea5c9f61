/*
 * Keeps the LDAP connection that address lookups run on. The constructor turns ENSHOST into a list
 * of server URIs once; ldap_connect opens a handle from that list on demand, and disconnect drops
 * it at once or only after it has been idle. The handle ld and the time last_use are shared state:
 * disconnect and connected take the mutex, while ldap_connect, ldap_disconnect and check_close
 * take no lock themselves and rely on their caller for it.
 */
#include "kavro/eq_ens.h"

#include <ldap.h>

#include <cstdlib>

#include "kavro/ens_settings.h"
#include "kavro/printtostderr.h"
#include "ldap_search.h"
#include "tovel/cat.h"
#include "tovel/replace.h"
#include "tovel/split.h"
#include "tovel/trim.h"

namespace {

// 120 seconds in nanoseconds.
constexpr int64_t idle_close_ns = 120000000000;
constexpr const char* ens_prefix = "ens://";
constexpr const char* ldap_prefix = "ldap://";
constexpr char ens_marker = '\x01';

} // namespace

eq_ens::eq_ens() : eq_ens(kavro::Timestamp::now) {}

// The clock serves both update_stamp and check_close, so a substitute clock controls when the
// connection counts as idle.
eq_ens::eq_ens(Clock clock_source) : search_base(FIND_DN), clock(std::move(clock_source))
{
    servers = build_server_lists(std::getenv("ENSHOST"));
    if (!servers.unsupported.empty()) {
        kavro::printtostderr(
            "eq_ens",
            tovel::cat("WARNING: ENSHOST contains unsupported ens:// servers: ", servers.unsupported),
            kavro::always_print);
    }
    update_stamp();
}

eq_ens::~eq_ens()
{
    ldap_disconnect();
}

eq_ens::ServerLists eq_ens::build_server_lists(const char* text)
{
    ServerLists lists;
    if (text != nullptr) {
        std::string hosts = tovel::trim(text);
        tovel::replace_inplace(hosts, ens_prefix, tovel::string_view(&ens_marker, 1));
        tovel::replace_inplace(hosts, ldap_prefix, "");
        for (tovel::string_view entry : tovel::split(hosts, ':')) {
            if (entry.empty())
                continue;
            if (entry.front() == ens_marker)
                lists.unsupported += tovel::cat(' ', entry.substr(1));
            else
                lists.uris.push_back(tovel::cat(ldap_prefix, entry));
        }
        if (!lists.uris.empty())
            return lists;
    }
    lists.uris.push_back(tovel::cat(ldap_prefix, ENS_DEFAULT_HOST));
    return lists;
}

void eq_ens::disconnect(bool if_idle)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (if_idle)
        check_close();
    else
        ldap_disconnect();
}

bool eq_ens::connected()
{
    std::lock_guard<std::mutex> lock(mutex);
    return ld != nullptr;
}

int eq_ens::get_vask_timeout_ms()
{
    return vask_timeout ? vask_timeout(0) : 400;
}

// Returns 0 with a usable handle, also when one was already open, and 1 with ld null.
int eq_ens::ldap_connect()
{
    if (ld != nullptr)
        return 0;

    std::string joined;
    for (const std::string& uri : servers.uris)
        joined += joined.empty() ? uri : tovel::cat(' ', uri);

    // This only prepares the handle from the space-separated URIs. No server is contacted yet, so
    // an unreachable one shows up at the first search.
    if (ldap_initialize(&ld, joined.c_str()) != LDAP_SUCCESS) {
        ld = nullptr;
        kavro::printtostderr("ldap_connect", tovel::cat(joined, " ldap_init error"),
                             kavro::always_print);
        return 1;
    }
    if (ld == nullptr)
        return 1;

    // The library's default version differs between releases; the directory speaks 3. The
    // connect is bounded like each search (ldap_search.h).
    const int version = LDAP_VERSION3;
    const timeval connect_wait{kavro::ens_ldap::directory_wait_seconds, 0};
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_wait) != LDAP_OPT_SUCCESS) {
        kavro::printtostderr("ldap_connect", tovel::cat(joined, " ldap_set_option error"),
                             kavro::always_print);
        // A handle left in place here would make the next call return 0 without its options set.
        ldap_disconnect();
        return 1;
    }
    update_stamp();
    return 0;
}

void eq_ens::ldap_disconnect()
{
    if (ld != nullptr)
        ldap_unbind_ext(ld, nullptr, nullptr);
    // The handle is gone after the unbind; null makes the next ldap_connect create a new one.
    ld = nullptr;
}

void eq_ens::check_close()
{
    // With last_use at 1000 s the connection is closed from 1120 s on.
    if (ld != nullptr && clock() >= last_use + idle_close_ns)
        ldap_disconnect();
}

void eq_ens::update_stamp()
{
    last_use = clock();
}

// True for codes that put the server or the connection in doubt. A plain "no such object" (32) is
// a valid answer and gives false.
bool eq_ens::ldap_bad_state(int rc)
{
    switch (rc) {
    case LDAP_BUSY:                 // 51
    case LDAP_UNAVAILABLE:          // 52
    case LDAP_UNWILLING_TO_PERFORM: // 53
    case LDAP_LOOP_DETECT:          // 54
    case LDAP_OTHER:                // 80
    case LDAP_SERVER_DOWN:          // -1
    case LDAP_TIMEOUT:              // -5
    case LDAP_NO_MEMORY:            // -10
    case LDAP_CONNECT_ERROR:        // -11
        return true;
    default:
        return false;
    }
}
