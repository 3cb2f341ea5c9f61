#ifndef KAVRO_TESTS_RPC_TEST_SUPPORT_H
#define KAVRO_TESTS_RPC_TEST_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "kavro/SyncClient.h"
#include "kavro/ens_info.h"
#include "kavro/eq_data.h"

// Helpers of the tests that talk to the test RPC servers on 127.0.0.1.
namespace rpc_test {

constexpr int program_v2 = KAVRO_TEST_RPC_PROGRAM;
constexpr int program_v1 = KAVRO_TEST_RPC_PROGRAM_V1;
// A program number nobody registers.
constexpr int program_unregistered = KAVRO_TEST_RPC_PROGRAM + 0x2000;

// A name-service answer for an RPC server on host with the given program; released on
// destruction.
class Answer {
public:
    explicit Answer(int program, const char* host = "127.0.0.1", const char* server = "TESTSRV");
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    ENSinfo& get() { return info_; }

private:
    ENSinfo info_;
};

std::unique_ptr<kavro::SyncClient> make_client(int program,
                                               kavro::SyncClient::Seam seam = {});

// A request value: an EqData whose block can be handed to the RPC records.
struct Input {
    Input() : value(&block, false) {}
    EqDataBlock block{};
    EqData value;
};

// One call of procedure for "TEST/DEV/LOC/<property>": 1 with the decoded reply copied into
// out; 0 with the RPC status in status (the reply record is released either way).
int call(kavro::SyncClient& client, kavro::svr_con* record, const std::string& property,
         int procedure, Input* input, EqData& out, int& status);

// The text of a reply, or "" when it holds none.
std::string text_of(const EqData& value);

// What the test server saw of the caller's credential.
struct SeenCredential {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;
    std::string machine_name;
};
SeenCredential parse_credential(const std::string& text);

// The credential the server sees for a new connection of this process; fails the current
// test when the call fails.
SeenCredential credential_seen_by_server();

} // namespace rpc_test

#endif
