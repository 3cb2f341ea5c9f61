/*
 * Builds the AUTH_UNIX credential that an RPC client presents to servers. authkavro_create_default
 * gathers the host name, the account name and the account's group ids, cuts them to what the
 * credential can hold and hands them to authunix_create. The groups come through authkavro_groups,
 * from the local group database or an LDAP directory; the environment decides which at the first
 * credential. A missing host name, account or group list gives a null result, not a reduced
 * credential.
 */
#include "kavro/eq_auth.h"

#include <grp.h>
#include <pwd.h>
#include <rpc/rpc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "directory_settings.h"
#include "kavro/eq_services.h"
#include "kavro/printtostderr.h"
#include "kavro/process_identity.h"
#include "tovel/cat.h"

// local_groups casts the caller's unsigned array to gid_t and copies gid_t items into it with
// memcpy, which needs equal sizes.
static_assert(sizeof(gid_t) == sizeof(unsigned), "group ids are handed over as unsigned");

namespace kavro {

namespace {

constexpr const char* tag = "authkavro_create_default";
constexpr size_t max_machine_name = 255;
constexpr size_t max_process_name = 15;
constexpr int max_credential_groups = 16;

// Fixed at the first credential and kept for the life of the process.
struct CredentialConfig {
    std::string ldap_svr;
    CredentialSource cred_src = CredentialSource::local;
};

const CredentialConfig& credential_config()
{
    // The language runs this initializer once even with concurrent first callers, so later changes
    // of KAVROCREDC have no effect.
    static const CredentialConfig config = [] {
        CredentialConfig c;
        const char* host = std::getenv("KAVROCREDC");
        if (host == nullptr)
            return c;
        c.ldap_svr = authkavro_ldaphost(host);
        // The directory needs a service account; without its settings the local group
        // database serves.
        std::string problem;
        if (load_directory_settings(&problem)) {
            c.cred_src = CredentialSource::directory;
        } else {
            printtostderr("authkavro", tovel::cat("KAVROCREDC is set, but ", problem,
                                                  "; groups from the local database"),
                          always_print);
        }
        return c;
    }();
    return config;
}

// Name of the account of uid; empty when there is none.
std::string account_name(uid_t uid)
{
    long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small. From 4096 bytes it doubles up to 1 MiB; ERANGE at
        // that size counts as no account.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr)
            return {};
        // pw_name points into buffer, so it is copied into the returned string before the buffer
        // goes.
        return found->pw_name;
    }
}

int local_groups(const char* user, unsigned gid, int max, unsigned* groups)
{
    if (max <= 0)
        return 0;
    int count = max;
    if (getgrouplist(user, gid, reinterpret_cast<gid_t*>(groups), &count) >= 0)
        return count;
    // On a short array getgrouplist fails and reports the count it needs: with max 16 and 20
    // groups, the full 20 are fetched and the first 16 returned. A count not above max means
    // another failure.
    if (count <= max)
        return 0;
    std::vector<gid_t> all(static_cast<size_t>(count));
    int needed = count;
    if (getgrouplist(user, gid, all.data(), &needed) < 0)
        return 0;
    std::memcpy(groups, all.data(), static_cast<size_t>(max) * sizeof(gid_t));
    return max;
}

} // namespace

std::string credential_machine_name(const std::string& facility, const std::string& host,
                                    const std::string& process_name, long pid)
{
    const std::string head = tovel::cat("<", facility, ">");
    const std::string pid_text = std::to_string(pid);
    // Process a_very_long_process_name with pid 42 ends the name as "a_very_long_pro,42".
    std::string name = tovel::cat({head, " ", host, " ",
                                   tovel::string_view(process_name).substr(0, max_process_name),
                                   ",", pid_text});
    // Each check measures the previous result: the process name goes first, then the process id,
    // then the host, and at last the facility itself is cut at 255 characters.
    if (name.size() > max_machine_name)
        name = tovel::cat({head, " ", host, " ", pid_text});
    if (name.size() > max_machine_name)
        name = tovel::cat(head, " ", host);
    if (name.size() > max_machine_name)
        name = head.substr(0, max_machine_name);
    return name;
}

} // namespace kavro

using kavro::CredentialSource;

int authkavro_max_groups() { return 1024; }

std::string authkavro_ldaphost(const char* host)
{
    if (host == nullptr)
        host = "";
    while (*host != '\0' && std::isspace(static_cast<unsigned char>(*host)))
        ++host;
    constexpr tovel::string_view prefix = "ldap://";
    if (std::strncmp(host, prefix.data(), prefix.size()) == 0)
        return host;
    return tovel::cat(prefix, host);
}

int authkavro_groups(const char* user, unsigned gid, int max, unsigned* groups,
                     CredentialSource source, const char* ldaphost)
{
    if (user == nullptr || groups == nullptr)
        return 0;
    switch (source) {
    case CredentialSource::local:
        return kavro::local_groups(user, gid, max, groups);
    case CredentialSource::directory: {
        const int n = get_ldap_groups(ldaphost != nullptr ? ldaphost : "", user, groups, max);
        // Negative codes become 0, so callers test one failure value for both sources.
        return n < 0 ? 0 : n;
    }
    }
    return 0;
}

AUTH* authkavro_create_default()
{
    using namespace kavro;
    const CredentialConfig& config = credential_config();

    const std::string host = get_hostname();
    if (host.empty()) {
        printtostderr(tag, "gethostname failed", always_print);
        return nullptr;
    }

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const std::string user = account_name(getuid());
    if (user.empty()) {
        printtostderr(tag, "authkavro_groups failed", always_print);
        return nullptr;
    }

    std::vector<unsigned> found(static_cast<size_t>(authkavro_max_groups()));
    const int n = authkavro_groups(user.c_str(), gid, authkavro_max_groups(), found.data(),
                                   config.cred_src, config.ldap_svr.c_str());
    if (n <= 0) {
        printtostderr(tag, "authkavro_groups failed", always_print);
        return nullptr;
    }

    // gid travels in its own field of the credential and is left out here, so that it does not use
    // up one of the sixteen places: gid 100 with 100, 20 and 30 found gives 20 and 30, count 2.
    gid_t ids[max_credential_groups];
    int count = 0;
    for (int i = 0; i < n && count < max_credential_groups; ++i) {
        if (found[static_cast<size_t>(i)] != gid)
            ids[count++] = found[static_cast<size_t>(i)];
    }

    const char* procname = client_procname_get();
    std::string machine = credential_machine_name(get_process_facility(), host,
                                                  procname != nullptr ? procname : "",
                                                  static_cast<long>(getpid()));
    // authunix_create encodes the values during the call, so the local string and array may end
    // with this function.
    return authunix_create(&machine[0], uid, gid, count, ids);
}
