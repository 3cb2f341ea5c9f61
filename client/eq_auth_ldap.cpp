#include <ldap.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "directory_settings.h"
#include "kavro/eq_auth.h"
#include "kavro/ldap_escape.h"
#include "kavro/printtostderr.h"
#include "tovel/cat.h"

namespace {

constexpr const char* tag = "authkavro";
constexpr size_t filter_capacity = 128;
constexpr size_t max_value_digits = 15;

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
    const std::string value =
        kavro::escape_ldap_filter_value(kavro::escape_ldap_dn_value(user), false);
    std::string filter = tovel::cat({"uniqueMember=uid=", value, ",*"});
    if (filter.size() > filter_capacity - 1)
        filter.resize(filter_capacity - 1);
    return filter;
}

// At most the first 15 characters, trailing blanks removed, as a decimal group id. A value
// that is not such a number is skipped rather than read as group 0.
bool read_group_id(const berval* value, unsigned& id)
{
    std::string text(value->bv_val, std::min<size_t>(value->bv_len, max_value_digits));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || number < 0 || number > UINT_MAX - 1)
        return false;
    id = static_cast<unsigned>(number);
    return true;
}

int collect_group_ids(LDAP* ld, LDAPMessage* result, unsigned* groups, int max)
{
    int count = 0;
    for (LDAPMessage* entry = ldap_first_entry(ld, result); entry != nullptr && count < max;
         entry = ldap_next_entry(ld, entry)) {
        BerElement* position = nullptr;
        for (char* attribute = ldap_first_attribute(ld, entry, &position); attribute != nullptr;
             attribute = ldap_next_attribute(ld, entry, position)) {
            if (std::strcmp(attribute, "gidNumber") == 0) {
                berval** values = ldap_get_values_len(ld, entry, attribute);
                for (berval** v = values; v != nullptr && *v != nullptr && count < max; ++v) {
                    unsigned id = 0;
                    if (read_group_id(*v, id))
                        groups[count++] = id;
                }
                if (values != nullptr)
                    ldap_value_free_len(values);
            }
            ldap_memfree(attribute);
        }
        if (position != nullptr)
            ber_free(position, 0);
    }
    return count;
}

} // namespace

int get_ldap_groups(const char* uri, const char* user, unsigned* groups, int max)
{
    using kavro::always_print;
    using kavro::printtostderr;
    if (uri == nullptr)
        uri = "";

    Connection connection;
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
    if (user == nullptr || groups == nullptr || max <= 0)
        return 0;

    const std::string filter = member_filter(user);
    char gid_attribute[] = "gidNumber";
    char* attributes[] = {gid_attribute, nullptr};
    Result result;
    const int rc = ldap_search_ext_s(connection.ld, settings->group_base.c_str(),
                                     LDAP_SCOPE_ONELEVEL, filter.c_str(), attributes, 0, nullptr,
                                     nullptr, nullptr, 0, &result.message);
    if (rc != LDAP_SUCCESS || result.message == nullptr ||
        ldap_count_entries(connection.ld, result.message) <= 0)
        return 0;
    return collect_group_ids(connection.ld, result.message, groups, max);
}
