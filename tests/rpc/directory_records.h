#ifndef KAVRO_TESTS_RPC_DIRECTORY_RECORDS_H
#define KAVRO_TESTS_RPC_DIRECTORY_RECORDS_H

#include <string>
#include <utility>
#include <vector>

struct ldap;

// Records of the name-service test directory (127.0.0.1:389) that a test writes for the
// servers it runs itself, written as the directory's root entry.
namespace rpc_test {

class DirectoryRecords {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    // Binds to the directory and removes what an earlier run may have left below
    // facility=<facility>.
    explicit DirectoryRecords(std::string facility);
    // Removes every record below the facility, the facility included.
    ~DirectoryRecords();
    DirectoryRecords(const DirectoryRecords&) = delete;
    DirectoryRecords& operator=(const DirectoryRecords&) = delete;

    // Adds the entry rdn (for example "location=L1,device=D") below the facility, or the
    // facility itself for an empty rdn; objectClass ensEntry is added. Throws on failure.
    void add(const std::string& rdn, const Attributes& attributes);
    // Adds location <location> of <device>, entry <index> of the device's list, with a ZeroMQ
    // server <server> of its own at 127.0.0.1:<port>.
    void add_zmq_location(const std::string& device, const std::string& location, const std::string& server,
                          int port, int index);
    void remove(const std::string& rdn);

private:
    std::string dn_of(const std::string& rdn) const;
    void remove_tree();

    std::string facility_;
    ldap* ld_ = nullptr;
};

} // namespace rpc_test

#endif
