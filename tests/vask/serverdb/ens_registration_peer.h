#ifndef TESTS_VASK_ENS_REGISTRATION_PEER_H
#define TESTS_VASK_ENS_REGISTRATION_PEER_H

// The name servers' side of registration: the test name server records each "EXPORT" write
// on ENSEQM, a test group name server at the GENS port (the name server's + 101) each "JOIN"
// on GRPEQM; each answers with the next scripted code (0 once the script is used up), or
// keeps silent for a scripted -1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ens_peer.h"

namespace enspeer {

constexpr int keepSilent = -1;

struct Write {
    wirepeer::SubRequest request;
    std::vector<unsigned char> input;
};

class ScriptedWrites {
public:
    void script(std::vector<int> codes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.assign(codes.begin(), codes.end());
    }
    // Records the write; the code to answer.
    int take(const wirepeer::SubRequest& request, const unsigned char* input, std::size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back({request, std::vector<unsigned char>(input, input + length)});
        if (codes_.empty())
            return 0;
        const int code = codes_.front();
        codes_.pop_front();
        return code;
    }
    std::vector<Write> writes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<int> codes_;
    std::vector<Write> writes_;
};

// The answer of a scripted code: nothing, a bare code, or silence.
inline TestNameServer::Scripted scriptedCode(int code, wirepeer::Delivery& d)
{
    if (code == keepSilent)
        return TestNameServer::Scripted::silent;
    d.compCode = code;
    return TestNameServer::Scripted::answered;
}

// The name server's "EXPORT" writes go to exports; its other requests are answered as before.
inline void recordExports(TestNameServer& ens, ScriptedWrites& exports)
{
    ens.setScript([&exports](const wirepeer::SubRequest& request, const unsigned char* input, std::size_t length,
                             wirepeer::Delivery& d) {
        if (request.eqm != "ENSEQM" || request.property != "EXPORT")
            return TestNameServer::Scripted::no;
        return scriptedCode(exports.take(request, input, length), d);
    });
}

// A group name server on 127.0.0.1 at a given port: every request is a scripted write.
class GroupNameServer {
public:
    explicit GroupNameServer(int port)
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~GroupNameServer()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    GroupNameServer(const GroupNameServer&) = delete;
    GroupNameServer& operator=(const GroupNameServer&) = delete;

    bool bound() const { return bound_; }
    ScriptedWrites joins;

private:
    void serve()
    {
        wirepeer::receiveRequests(socket_, stop_, [this](const wirepeer::Received& r) {
            wirepeer::Delivery d = wirepeer::answering(r.request);
            const int code = joins.take(r.request, r.input, r.inputLength);
            if (scriptedCode(code, d) == TestNameServer::Scripted::silent)
                return;
            wirepeer::sendReply(socket_, r, wirepeer::response("GENS", {d}));
        });
    }

    int socket_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace enspeer

#endif
