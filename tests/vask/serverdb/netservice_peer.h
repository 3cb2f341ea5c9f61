/*
 * Stands in for a front end so that a test can steer what server lookups return. Construction
 * opens one socket to hear requests and a second to reply from, then starts a thread that passes
 * each request through answer() and sends back the delivery filled in there. The test's thread may
 * add rows, script codes and read the recorded queries meanwhile, so that state sits behind one
 * mutex. A test checks joined() first, as a failed bind or group join is reported only there.
 */
#ifndef TESTS_VASK_NETSERVICE_PEER_H
#define TESTS_VASK_NETSERVICE_PEER_H

// A test front end's net-service side: joined to the net-service multicast group on the
// loopback interface at the net-service port, it answers "SRVADDR" for the servers it holds
// (seven names in the width of the asked format) from a loopback host of its own, after the
// scripted codes are used up; a query for no server it holds gets 86. It records every
// request. Written apart from the library on the test-side header codec.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ens_peer.h"
#include "wire_peer.h"

namespace netpeer {

struct ServerRow {
    int portOffset = 0;
    std::string fecName, context, module, exportName, subSystem, rules = "MODERN";
};

struct Query {
    wirepeer::SubRequest request;
    std::vector<unsigned char> input;
};

class NetServicePeer {
public:
    static constexpr int name32 = 525 - 512, name16 = 521 - 512;

    NetServicePeer(const std::string& group, int port, const std::string& host)
    {
        listener_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        // Has to come before bind, so that other sockets with the same option can share this group
        // and port.
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, group.c_str(), &address.sin_addr);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ip_mreq membership{};
        membership.imr_multiaddr = address.sin_addr;
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        // Bound to the group address, not the wildcard, so that on Linux datagrams for other
        // destinations on this port stay out.
        joined_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  setsockopt(listener_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
        replier_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        // Only a loopback host answers.
        if (inet_pton(AF_INET, host.c_str(), &own.sin_addr) != 1 || (ntohl(own.sin_addr.s_addr) >> 24) != 127)
            own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left zero, so the system picks a free one and only the source address is
        // fixed.
        joined_ = joined_ && bind(replier_, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~NetServicePeer()
    {
        // The thread uses both sockets, so it is stopped and joined before they are closed.
        stop_ = true;
        thread_.join();
        close(listener_);
        close(replier_);
    }
    NetServicePeer(const NetServicePeer&) = delete;
    NetServicePeer& operator=(const NetServicePeer&) = delete;

    bool joined() const { return joined_; }
    void add(const ServerRow& row)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(row);
    }
    // Replaces whatever is left of an earlier script.
    void script(std::vector<int> codes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.assign(codes.begin(), codes.end());
    }
    std::vector<Query> queries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }

private:
    void serve()
    {
        wirepeer::receiveRequests(listener_, stop_, [this](const wirepeer::Received& r) {
            wirepeer::Delivery d = wirepeer::answering(r.request);
            d.tvSec = static_cast<std::int32_t>(time(nullptr));
            answer(r.request, r.input, r.inputLength, d);
            // Scripted and looked-up refusals both pass here; the status text replaces the data,
            // so the element count and data size go back to zero.
            if (d.compCode != 0) {
                // A refusal carries its status text.
                d.data.assign(wirepeer::statusBytes, 0);
                wirepeer::putText(d.data, 0, "refused", wirepeer::statusBytes);
                d.statusSize = static_cast<int>(wirepeer::statusBytes);
                d.sizeElements = d.dataSize = 0;
            }
            wirepeer::sendReply(replier_, r, wirepeer::response("NETFEC", {d}));
        });
    }

    void answer(const wirepeer::SubRequest& request, const unsigned char* input, std::size_t length, wirepeer::Delivery& d)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queries_.push_back({request, std::vector<unsigned char>(input, input + length)});
        // A scripted code is used up by any request, before its property is looked at. A 0 skips
        // the lookup as well, and -1 is sent as a code, not kept as silence.
        if (!codes_.empty()) {
            d.compCode = codes_.front();
            codes_.pop_front();
            return;
        }
        // Any format but name16 counts as 32 wide. The input must hold three fields, 48 or 96
        // bytes, before the second and third are read below; the first is ignored.
        const std::size_t width = request.formatIn == name16 ? 16 : 32;
        if (request.property != "SRVADDR" || length < 3 * width) {
            d.compCode = 86;
            return;
        }
        const std::string module = enspeer::upper(wirepeer::text(input + width, width));
        const std::string server = enspeer::upper(wirepeer::text(input + 2 * width, width));
        // The first matching row in the order of adding wins. An empty module or server name
        // matches every row, but both empty match none.
        for (const ServerRow& row : rows_) {
            if ((module.empty() || enspeer::upper(row.module) == module) &&
                (server.empty() || enspeer::upper(row.exportName) == server) && !(module.empty() && server.empty())) {
                const std::string names[7] = {std::to_string(row.portOffset), row.fecName, row.context, row.module,
                                              row.exportName, row.subSystem, row.rules};
                // Seven zero-filled fields, 112 bytes at width 16 or 224 at 32, with name i
                // starting at i * width.
                d.data.assign(7 * width, 0);
                for (std::size_t i = 0; i < 7; ++i)
                    wirepeer::putText(d.data, i * width, names[i], width);
                d.sizeElements = 7;
                return;
            }
        }
        d.compCode = 86;
    }

    int listener_ = -1;
    int replier_ = -1;
    bool joined_ = false;
    std::atomic<bool> stop_{false};
    // Guards rows_, codes_ and queries_; answer() releases it before the reply is sent.
    mutable std::mutex mutex_;
    std::vector<ServerRow> rows_;
    std::deque<int> codes_;
    std::vector<Query> queries_;
    std::thread thread_;
};

} // namespace netpeer

#endif
