#ifndef TESTS_VASK_TEST_FEC_ACCESS_H
#define TESTS_VASK_TEST_FEC_ACCESS_H

// Write access control on the test front end's requests, decided by the vask library's server
// database of this process: the denied users refuse every request, writes pass the library's
// write decision, and ACCESSLOCK writes take or release the module's lock.
// interim: until the server engine makes this check on its own requests.

#include <mutex>
#include <string>
#include <vector>

#include "test_fec.h"

namespace testfec {

struct AccessDecision {
    std::string user;
    std::string address;  // as received, without the port
    std::string property;
    bool write = false;
    int code = 0;
    std::string status;
};

class FecAccessControl {
public:
    explicit FecAccessControl(TestFec& fec);  // the front end checks its requests from now on
    ~FecAccessControl();                      // and stops checking them
    FecAccessControl(const FecAccessControl&) = delete;
    FecAccessControl& operator=(const FecAccessControl&) = delete;

    std::vector<AccessDecision> decisions() const;

private:
    int decide(const wirepeer::Request& header, const sockaddr_storage& peer, const wirepeer::RequestPart& part,
               std::string& status);

    TestFec& fec_;
    mutable std::mutex mutex_;
    std::vector<AccessDecision> decisions_;
};

} // namespace testfec

#endif
