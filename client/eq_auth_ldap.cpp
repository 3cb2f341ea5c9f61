/*
 * Finds the numeric ids of a user's groups in an LDAP directory. get_ldap_groups prepares a
 * connection, binds with the service account from the directory settings, searches the entries
 * directly below the group base and passes them on to be turned into ids. The connection and the
 * search result sit in local guard objects, so an early return releases them too.
 */
#include <ldap.h>

#include <optional>
#include <string>

#include "directory_settings.h"
#include "kavro/eq_auth.h"
#include "kavro/ldap_escape.h"
#include "kavro/printtostderr.h"
#include "ldap_entries.h"
#include "ldap_group_ids.h"
#include "tovel/cat.h"

namespace {

constexpr const char* tag = "authkavro";
constexpr size_t filter_capacity = 128;

struct Connection {
    LDAP* ld = nullptr;
    ~Connection()
    {
        if (ld != nullptr)
            ldap_unbind_ext(ld, nullptr, nullptr);
    }
};

struct Result {
    LDAPMessage* message = nullptr;
    ~Result()
    {
        if (message != nullptr)
            ldap_msgfree(message);
    }
};

// The member DN of a group entry begins with "uid=<user>,"; the user name is escaped so
// that it can neither end the filter early nor act as a wildcard.
std::string member_filter(const char* user)
{
    // The DN escape goes first because the server decodes in the opposite order: the filter, then
    // the DN inside it.
    const std::string value =
        kavro::escape_ldap_filter_value(kavro::escape_ldap_dn_value(user), false);
    std::string filter = tovel::cat({"uniqueMember=uid=", value, ",*"});
    if (filter.size() > filter_capacity - 1)
        filter.resize(filter_capacity - 1);
    return filter;
}

} // namespace

int get_ldap_groups(const char* uri, const char* user, unsigned* groups, int max)
{
    using kavro::always_print;
    using kavro::printtostderr;
    if (uri == nullptr)
        uri = "";

    Connection connection;
    // ldap_initialize only prepares the handle; an unreachable server shows up at the bind below,
    // as -2 and not -1.
    if (ldap_initialize(&connection.ld, uri) != LDAP_SUCCESS || connection.ld == nullptr) {
        connection.ld = nullptr;
        printtostderr(tag, tovel::cat(uri, " connect failed"), always_print);
        return -1;
    }

    // A bind of the library's default version 2 is refused by current servers.
    int version = LDAP_VERSION3;
    ldap_set_option(connection.ld, LDAP_OPT_PROTOCOL_VERSION, &version);

    std::string problem;
    std::optional<kavro::DirectorySettings> settings = kavro::load_directory_settings(&problem);
    if (!settings) {
        printtostderr(tag, tovel::cat({uri, " bind failed: ", problem}), always_print);
        return -2;
    }

    // The berval borrows the bytes of settings->bind_password, so settings has to live until the
    // bind returns.
    berval password{};
    password.bv_val = settings->bind_password.empty() ? nullptr : &settings->bind_password[0];
    password.bv_len = settings->bind_password.size();
    const int bound = ldap_sasl_bind_s(connection.ld, settings->bind_dn.c_str(), LDAP_SASL_SIMPLE,
                                       &password, nullptr, nullptr, nullptr);
    if (bound != LDAP_SUCCESS) {
        printtostderr(tag, tovel::cat({uri, " bind failed: ", ldap_err2string(bound)}),
                      always_print);
        return -2;
    }
    // Tested after the bind, so a failed bind gives -2 even for a null user.
    if (user == nullptr || groups == nullptr || max <= 0)
        return 0;

    const std::string filter = member_filter(user);
    char gid_attribute[] = "gidNumber";
    char* attributes[] = {gid_attribute, nullptr};
    Result result;
    const int rc = ldap_search_ext_s(connection.ld, settings->group_base.c_str(),
                                     LDAP_SCOPE_ONELEVEL, filter.c_str(), attributes, 0, nullptr,
                                     nullptr, nullptr, 0, &result.message);
    // A partial answer, such as one cut by a server's size limit, comes with a code other than
    // success and is dropped: the result is 0.
    if (rc != LDAP_SUCCESS || result.message == nullptr ||
        ldap_count_entries(connection.ld, result.message) <= 0)
        return 0;
    return kavro::ldap_group_ids::collect_group_ids(kavro::ldap_entries::read_entries(connection.ld, result.message),
                                                    groups, max);
}
