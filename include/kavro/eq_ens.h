#ifndef KAVRO_EQ_ENS_H
#define KAVRO_EQ_ENS_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/Timestamp.h"
#include "kavro/ens_info.h"

class EqAdr;
class EqData;
struct ldap;
struct ldapmsg;

// Client of the equipment name service, an LDAP directory that tells for an address which
// server serves it and lists facilities, devices, locations and EPICS properties. The
// directory hosts come from ENSHOST (':'-separated, so no port can be given). The connection
// is opened by the first lookup or listing that needs it and closed by disconnect(true) once
// it has been idle for 120 s. Connecting and each search wait at most 3 s for the directory. Every lookup and listing holds one mutex, so the process makes
// one directory search at a time.
class eq_ens {
public:
    struct ServerLists {
        std::vector<std::string> uris;  // "ldap://" + host, in the order given
        std::string unsupported;        // every "ens://" entry, each behind one blank
    };

    // The time source of the idle close; tests drive it.
    using Clock = std::function<kavro::Timestamp()>;

    eq_ens();
    explicit eq_ens(Clock clock);
    ~eq_ens();
    eq_ens(const eq_ens&) = delete;
    eq_ens& operator=(const eq_ens&) = delete;

    // 1: info holds an answer (ens_status 0) or the failure marker (ens_status 1, host
    // "DUMMY"). 0: empty facility (info untouched), or the directory could not be used.
    int ens_resolve(EqAdr* adr, ENSinfo* info);

    // 1: an A_USTR list in out. 0: error 119 "no ens entry" (nothing found) or 103 "ens error"
    // (directory failure) in out.
    int ens_names(EqAdr* adr, EqData* out);

    // With if_idle, closes the connection only when it has been unused for 120 s.
    void disconnect(bool if_idle);

    // Whether a directory connection is open.
    bool connected();

    // The vask read time-out in ms for vask listings, 400 while vask_timeout is empty.
    int get_vask_timeout_ms();

    static ServerLists build_server_lists(const char* text);
    // Result codes after which the connection is not used again.
    static bool ldap_bad_state(int rc);

    // Time-out source of vask listings, set once at start-up.
    std::function<int(int)> vask_timeout;

private:
    int ldap_connect();
    void ldap_disconnect();
    void check_close();
    void update_stamp();

    int ldap_resolve(EqAdr* adr, ENSinfo* info);
    int ldap_get(EqAdr* adr, ENSinfo* info);
    int ldap_get_epics(const std::string& facility, const std::string& device,
                       const std::string& location, const std::string& property, ENSinfo* info);
    int fill_info(ldapmsg* result, ENSinfo* info);
    void fill_info_epics(ldapmsg* result, ENSinfo* info);
    void ens_error(ENSinfo* info);
    bool check_context(EqAdr* adr);
    void add_context(EqAdr* adr);
    bool vask_get(EqAdr* adr, ENSinfo* info);

    int ldap_res_names(EqAdr* adr, EqData* out);
    int ldap_names(EqAdr* adr, EqData* out);

    std::mutex mutex;
    std::vector<std::string> vask_contexts;
    ServerLists servers;
    std::string filter;
    std::string search_base;
    ldap* ld = nullptr;
    kavro::Timestamp last_use;
    Clock clock;
};

#endif
