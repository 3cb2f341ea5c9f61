/*
 * Builds name-service answers by hand, so that a client can be made for a test server without a
 * lookup, then sends single calls through it and turns the replies into plain values. A call needs
 * a record that has been connected first. The credential helper runs the whole path: client,
 * connection, a read of CRED, then parsing of the text.
 */
#include "rpc_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "kavro/eq_adr.h"
#include "kavro/eq_services.h"

namespace rpc_test {

namespace {

void set_text(EnsText& field, const char* text)
{
    kavro::allocate_and_copy_string(text, field.text, field.length);
}

} // namespace

Answer::Answer(int program, const char* host, const char* server)
{
    init_ens_info(&info_);
    set_text(info_.facility, "TEST");
    set_text(info_.device, "DEV");
    set_text(info_.location, "LOC");
    set_text(info_.server, server);
    set_text(info_.host, host);
    info_.protocol = 1;
    info_.lib_prog = program;
    info_.server_mask = 2;
    info_.cycle_mask = 15;
}

Answer::~Answer() { free_ens_info(&info_); }

std::unique_ptr<kavro::SyncClient> make_client(int program, kavro::SyncClient::Seam seam)
{
    // The answer is freed on return, so the client can use only what its constructor copied from
    // it.
    Answer answer(program);
    return std::make_unique<kavro::SyncClient>(nullptr, nullptr, answer.get(), std::move(seam));
}

int call(kavro::SyncClient& client, kavro::svr_con* record, const std::string& property,
         int procedure, Input* input, EqData& out, int& status)
{
    EqAdr address;
    // The location goes before the device here, although the address reads TEST/DEV/LOC.
    address.set("TEST", "LOC", "DEV", property);
    EqDataBlock empty{};
    param_block request{address.name_string(), input != nullptr ? &input->block : &empty};
    res_block reply{};
    status = 0;
    const int done = client.rpc_call(record, &request, &reply, &status, procedure);
    // On failure out keeps its earlier value, so check the result before reading it.
    if (done == 1) {
        EqData view(&reply, true);
        out.copy_from(&view);
    }
    // The view points into the reply, so the copy has to be made before this release.
    client.rpc_free(record, &reply);
    return done;
}

std::string text_of(const EqData& value)
{
    const char* text = value.get_char_array();
    return text != nullptr ? text : "";
}

SeenCredential parse_credential(const std::string& text)
{
    SeenCredential seen;
    const size_t newline = text.find('\n');
    // "1000 100 4 27\nhost" gives uid 1000, gid 100, groups 4 and 27, machine name "host"; without
    // a newline the whole text is read as ids.
    std::istringstream ids(text.substr(0, newline));
    ids >> seen.uid >> seen.gid;
    unsigned group = 0;
    while (ids >> group)
        seen.groups.push_back(group);
    if (newline != std::string::npos)
        seen.machine_name = text.substr(newline + 1);
    return seen;
}

SeenCredential credential_seen_by_server()
{
    auto client = make_client(program_v2);
    kavro::svr_con* record = client->connection_record(0);
    EXPECT_EQ(client->rpc_connect(record, false), 1);
    EqData out;
    int status = 0;
    EXPECT_EQ(call(*client, record, "CRED", 1, nullptr, out, status), 1) << "status " << status;
    return parse_credential(text_of(out));
}

} // namespace rpc_test
