#ifndef KAVRO_TESTS_LDAP_ENS_DIRECTORY_H
#define KAVRO_TESTS_LDAP_ENS_DIRECTORY_H

#include <memory>
#include <string>
#include <vector>

#include "kavro/eq_data.h"
#include "kavro/eq_ens.h"

// Helpers of the tests that talk to the test directory on 127.0.0.1:389.
namespace ens_test {

// Stops and starts the test directory with the fixture's own script.
void stop_directory();
void start_directory();

// A name-service client for the given ENSHOST text.
std::unique_ptr<eq_ens> make_client(const char* enshost = "127.0.0.1",
                                    eq_ens::Clock clock = kavro::Timestamp::now);

// The texts of the elements of a names answer.
std::vector<std::string> names_of(const EqData& out);

// The values of attribute, in the order the directory sends them, of a one-level search
// made directly with the LDAP library (not through the client).
std::vector<std::string> directory_order(const std::string& base, const std::string& attribute);

// An ENSinfo that is zeroed on construction and released on destruction.
class Info {
public:
    Info();
    ~Info();
    Info(const Info&) = delete;
    Info& operator=(const Info&) = delete;

    ENSinfo* get() { return &info_; }
    ENSinfo* operator->() { return &info_; }

private:
    ENSinfo info_;
};

std::string text_of(const EnsText& text);

} // namespace ens_test

#endif
