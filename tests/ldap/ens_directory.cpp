/*
 * Controls the test directory through a shell script, creates clients against it and reads back
 * their answers as plain strings. A direct LDAP search supplies an expected order that does not
 * depend on the client under test. Failures of the script or of that search are thrown, so a test
 * does not carry on with a directory in the wrong state.
 */
#include "ens_directory.h"

#include <ldap.h>

#include <cstdlib>
#include <stdexcept>

#include "kavro/ens_settings.h"

namespace ens_test {

namespace {

// The arguments reach the shell as they are, so callers put quotes around paths and names
// themselves.
void run_fixture(const std::string& arguments)
{
    const std::string command = std::string(ENS_DIRECTORY_SCRIPT) + " " + arguments;
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

} // namespace

void stop_directory()
{
    run_fixture(std::string("stop '") + ENS_DIRECTORY_STATE + "'");
}

void start_directory()
{
    run_fixture(std::string("start '") + ENS_DIRECTORY_STATE + "' '" + FIND_DN + "'");
}

// ENSHOST is set for the whole process before the client is constructed, and stays set afterwards.
std::unique_ptr<eq_ens> make_client(const char* enshost, eq_ens::Clock clock)
{
    setenv("ENSHOST", enshost, 1);
    return std::make_unique<eq_ens>(std::move(clock));
}

// A missing element or text becomes an empty string, so positions still match those in the answer.
std::vector<std::string> names_of(const EqData& out)
{
    std::vector<std::string> names;
    for (int i = 0; i < out.length(); ++i) {
        const USTR* element = out.get_ustr(i);
        names.emplace_back(element != nullptr && element->text.data != nullptr ? element->text.data
                                                                               : "");
    }
    return names;
}

std::vector<std::string> directory_order(const std::string& base, const std::string& attribute)
{
    LDAP* ld = nullptr;
    // This only prepares the handle; an unreachable directory shows up in the search's result
    // code.
    if (ldap_initialize(&ld, "ldap://127.0.0.1") != LDAP_SUCCESS)
        throw std::runtime_error("ldap_initialize failed");
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);

    char* attributes[] = {const_cast<char*>(attribute.c_str()), nullptr};
    LDAPMessage* result = nullptr;
    // The presence filter, "(cn=*)" for cn, skips entries without the attribute, and the one-level
    // scope leaves out base itself.
    const int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL,
                                     ("(" + attribute + "=*)").c_str(), attributes, 0, nullptr,
                                     nullptr, nullptr, LDAP_NO_LIMIT, &result);
    std::vector<std::string> values;
    if (rc == LDAP_SUCCESS) {
        for (LDAPMessage* entry = ldap_first_entry(ld, result); entry != nullptr;
             entry = ldap_next_entry(ld, entry)) {
            struct berval** found = ldap_get_values_len(ld, entry, attribute.c_str());
            // Only an entry's first value is taken, by its length rather than up to a zero byte.
            if (found != nullptr && found[0] != nullptr)
                values.emplace_back(found[0]->bv_val, found[0]->bv_len);
            ldap_value_free_len(found);
        }
    }
    ldap_msgfree(result);
    ldap_unbind_ext(ld, nullptr, nullptr);
    // Thrown only after the result and the connection are released, so a failed search leaks
    // neither.
    if (rc != LDAP_SUCCESS)
        throw std::runtime_error("search of " + base + " failed: " + ldap_err2string(rc));
    return values;
}

Info::Info()
{
    init_ens_info(&info_);
}

Info::~Info()
{
    free_ens_info(&info_);
}

std::string text_of(const EnsText& text)
{
    return text.text != nullptr ? std::string(text.text) : std::string();
}

} // namespace ens_test
