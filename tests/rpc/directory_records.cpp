/*
 * Writes and deletes the entries of one facility in the LDAP test directory. The constructor opens
 * and binds a single session and clears the facility's subtree; every later call uses that
 * session, and the destructor clears the subtree again before closing it. Callers name entries
 * relative to the facility, and dn_of completes the names. Failures while binding, adding or
 * removing a single entry become exceptions, while clearing the subtree ignores result codes, so
 * an absent facility is no error. LDAP needs a parent before its children, so the facility itself
 * has to be added first.
 */
#include "directory_records.h"

#include <ldap.h>

#include <algorithm>
#include <stdexcept>

#include "kavro/ens_settings.h"

namespace rpc_test {

namespace {

constexpr const char* directory_uri = "ldap://127.0.0.1:389";
constexpr const char* records_password = "kavro-test-records";   // set by slapd-fixture.sh

// Puts the failed step in front of the library's text, so adding an entry twice reads "add <dn>:
// Already exists".
void check(int rc, const std::string& what)
{
    if (rc != LDAP_SUCCESS)
        throw std::runtime_error(what + ": " + ldap_err2string(rc));
}

} // namespace

DirectoryRecords::DirectoryRecords(std::string facility) : facility_(std::move(facility))
{
    check(ldap_initialize(&ld_, directory_uri), "ldap_initialize");
    const int version = LDAP_VERSION3;
    // Set before the bind, because the bind request carries the protocol version.
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    const std::string root = std::string("cn=admin,") + FIND_DN;
    // The length leaves out the terminating null. The cast is needed because berval has a
    // non-const pointer; the bind only reads the bytes.
    berval password{static_cast<ber_len_t>(std::char_traits<char>::length(records_password)),
                    const_cast<char*>(records_password)};
    const int rc = ldap_sasl_bind_s(ld_, root.c_str(), LDAP_SASL_SIMPLE, &password, nullptr,
                                    nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        // A constructor that throws gets no destructor call, so the session is closed here. The
        // code was kept in rc, and check then always throws.
        ldap_unbind_ext_s(ld_, nullptr, nullptr);
        ld_ = nullptr;
        check(rc, "bind as " + root);
    }
    remove_tree();
}

DirectoryRecords::~DirectoryRecords()
{
    if (ld_ == nullptr)
        return;
    // The deletions need the bound session, so they come before the unbind.
    remove_tree();
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// For facility RSLVFAC, "device=WILD" becomes "device=WILD,facility=RSLVFAC," followed by FIND_DN.
// Nothing is escaped: a comma in rdn separates levels.
std::string DirectoryRecords::dn_of(const std::string& rdn) const
{
    const std::string facility = "facility=" + facility_ + "," + FIND_DN;
    return rdn.empty() ? facility : rdn + "," + facility;
}

void DirectoryRecords::add(const std::string& rdn, const Attributes& attributes)
{
    std::vector<LDAPMod> mods(attributes.size() + 1);
    // Owns the null-terminated value arrays that mods points into, so it must live until the add
    // returns. Slot 0 of both vectors is for objectClass, which is why they hold one more than the
    // attributes.
    std::vector<std::vector<char*>> values(attributes.size() + 1);
    char object_class[] = "objectClass";
    char ens_entry[] = "ensEntry";
    values[0] = {ens_entry, nullptr};
    mods[0] = LDAPMod{LDAP_MOD_ADD, object_class, {values[0].data()}};
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        // Each pair gives one value. The strings stay the caller's and only have to last for this
        // call.
        values[i + 1] = {const_cast<char*>(attributes[i].second.c_str()), nullptr};
        mods[i + 1] = LDAPMod{LDAP_MOD_ADD, const_cast<char*>(attributes[i].first.c_str()),
                              {values[i + 1].data()}};
    }
    // The library takes an array of pointers ended by null: two attributes give three mods and
    // four pointers. mods must not grow from here on, or the pointers would dangle.
    std::vector<LDAPMod*> list;
    for (auto& mod : mods)
        list.push_back(&mod);
    list.push_back(nullptr);
    check(ldap_add_ext_s(ld_, dn_of(rdn).c_str(), list.data(), nullptr, nullptr),
          "add " + dn_of(rdn));
}

void DirectoryRecords::add_zmq_location(const std::string& device, const std::string& location,
                                        const std::string& server, int port, int index)
{
    // The device entry must exist already, since the location is added below it. Here lib-prog
    // carries the port.
    add("location=" + location + ",device=" + device, {{"facility", facility_},
                                                       {"device", device},
                                                       {"location", location},
                                                       {"server", server},
                                                       {"host", "127.0.0.1"},
                                                       {"protocol", "5"},
                                                       {"lib-prog", std::to_string(port)},
                                                       {"server-mask", "4"},
                                                       {"status", "0"},
                                                       {"index", std::to_string(index)}});
}

void DirectoryRecords::remove(const std::string& rdn)
{
    // LDAP deletes only leaf entries, so an entry that still has children throws, as does one that
    // is absent.
    check(ldap_delete_ext_s(ld_, dn_of(rdn).c_str(), nullptr, nullptr), "delete " + dn_of(rdn));
}

void DirectoryRecords::remove_tree()
{
    // Only the names of the entries are needed, so the search asks for no attributes.
    char no_attributes[] = LDAP_NO_ATTRS;
    char* attributes[] = {no_attributes, nullptr};
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(ld_, dn_of("").c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                     attributes, 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT,
                                     &result);
    std::vector<std::string> found;
    if (rc == LDAP_SUCCESS) {
        for (LDAPMessage* entry = ldap_first_entry(ld_, result); entry != nullptr;
             entry = ldap_next_entry(ld_, entry)) {
            char* dn = ldap_get_dn(ld_, entry);
            found.emplace_back(dn);
            ldap_memfree(dn);
        }
    }
    // Freed outside the success branch, because a failed search can also hand back a result.
    ldap_msgfree(result);
    // Children before their parents.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A child's DN is its parent's DN with more text in front, so it is always longer, and sorting
    // by falling length puts it first. Entries of equal length cannot contain each other.
    for (const std::string& dn : found)
        ldap_delete_ext_s(ld_, dn.c_str(), nullptr, nullptr);
}

} // namespace rpc_test
