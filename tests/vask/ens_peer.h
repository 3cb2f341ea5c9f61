#ifndef TESTS_VASK_ENS_PEER_H
#define TESTS_VASK_ENS_PEER_H

// A test equipment name server: UDP on 127.0.0.1 at a port the system chooses. It reads
// requests of levels 5 to 7, answers each in its own level's layout, and answers ENSEQM reads from its table with 200-, 168- or 122-byte
// records (a FEC query with the FEC part alone); module "ECHOEQM" gets its input back. On
// demand it answers only older sizes, keeps silent, replies from another port, repeats the
// previous link id, answers another transaction, states a wrong total size, puts another
// level word in front of a level-7 reply, states another size of its sub-response or, like an
// older server, refuses requests above a protocol level with 94. "NTAGS" and "TAGS" of device <context> count and name (32 characters each) the servers of a context. It
// records every request. Written apart from the library: records are laid out byte by byte here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "udp_request_loop.h"
#include "wire_peer.h"

namespace enspeer {

struct Address {
    std::string fecName, subSystem, server, module, context;
    std::string ipAddr;  // IPv4 text
    int portOffset = 0;
    int transport = 8;
    int protocolLevel = 7;
};

inline std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The 104-byte server record and the 96-, 64- or 60-byte FEC records.
inline std::vector<unsigned char> serverRecord(const Address& a, int size)
{
    using wirepeer::putText;
    if (size == 122) {
        std::vector<unsigned char> b(62);
        putText(b, 0, a.fecName, 16);
        putText(b, 16, a.subSystem, 5);
        putText(b, 21, a.server, 16);
        putText(b, 37, a.module, 7);
        putText(b, 44, a.context, 16);
        return b;
    }
    std::vector<unsigned char> b(104);
    putText(b, 0, a.fecName, 16);
    putText(b, 16, a.subSystem, 16);
    putText(b, 32, a.server, 32);
    putText(b, 64, a.module, 8);
    putText(b, 72, a.context, 32);
    return b;
}

inline std::vector<unsigned char> fecRecord(const Address& a, int size)
{
    using wirepeer::put16;
    using wirepeer::put32;
    using wirepeer::putText;
    in_addr number{};
    inet_pton(AF_INET, a.ipAddr.c_str(), &number);
    if (size == 200) {
        std::vector<unsigned char> b(96);
        putText(b, 0, a.fecName, 16);
        std::memcpy(b.data() + 16, &number, 4);
        putText(b, 40, a.ipAddr, 40);
        put32(b, 80, static_cast<std::uint32_t>(a.portOffset));
        put32(b, 84, static_cast<std::uint32_t>(a.transport));
        put32(b, 88, static_cast<std::uint32_t>(a.protocolLevel));
        return b;
    }
    if (size == 168) {
        std::vector<unsigned char> b(64);
        putText(b, 0, a.fecName, 16);
        putText(b, 32, a.ipAddr, 16);
        std::memcpy(b.data() + 48, &number, 4);
        put32(b, 52, static_cast<std::uint32_t>(a.portOffset));
        put32(b, 56, static_cast<std::uint32_t>(a.transport));
        put32(b, 60, static_cast<std::uint32_t>(a.protocolLevel));
        return b;
    }
    std::vector<unsigned char> b(60);
    putText(b, 0, a.fecName, 16);
    put16(b, 19, static_cast<std::uint32_t>(a.portOffset > 255 ? a.portOffset : 0));
    putText(b, 37, a.ipAddr, 16);
    b[53] = static_cast<unsigned char>(a.portOffset <= 255 ? a.portOffset : 0);
    std::memcpy(b.data() + 54, &number, 4);
    put16(b, 58, static_cast<std::uint32_t>(a.transport));
    return b;
}

// The first sub-request of a level-5 or level-6 request (22-byte packet header); false for a
// packet too short to hold one. The level-5 long device names are not joined.
inline bool olderRequest(const unsigned char* packet, std::size_t n, int level, wirepeer::Received& r)
{
    using wirepeer::get16;
    using wirepeer::get32;
    using wirepeer::text;
    constexpr std::size_t packetHeader = 22;
    const std::size_t sub = level == 6 ? 204 : 104;
    if (n < packetHeader + sub)
        return false;
    const unsigned char* p = packet + packetHeader;
    wirepeer::SubRequest& s = r.request;
    s = wirepeer::SubRequest{};
    s.msgSize = static_cast<std::int32_t>(get16(p));
    s.numBlks = s.blkNum = 1;
    // Offsets of the level-6 header, then of the level-5 one.
    const bool six = level == 6;
    s.id = static_cast<int>(get16(p + (six ? 10 : 6)));
    s.startTime = static_cast<std::int32_t>(get32(p + (six ? 20 : 16)));
    s.property = text(p + (six ? 24 : 20), six ? 64 : 32);
    s.device = text(p + (six ? 88 : 52), six ? 64 : 16);
    s.eqm = text(p + (six ? 152 : 68), 8);
    s.sizeIn = static_cast<std::int32_t>(get32(p + (six ? 160 : 76)));
    s.sizeOut = static_cast<std::int32_t>(get32(p + (six ? 164 : 80)));
    s.access = p[six ? 169 : 85];
    s.formatIn = p[six ? 170 : 86];
    s.formatOut = p[six ? 171 : 87];
    r.input = p + sub;
    r.inputLength = n - packetHeader - sub;
    return true;
}

// A level-5 or level-6 reply: a 16-bit total size, then the delivery header of the level.
inline std::vector<unsigned char> olderResponse(int level, const wirepeer::Delivery& d)
{
    using wirepeer::put16;
    using wirepeer::put32;
    const std::size_t header = level == 6 ? 44 : 24;
    std::vector<unsigned char> b(2 + header + d.data.size());
    put16(b, 0, static_cast<std::uint32_t>(b.size()));
    put16(b, 2, static_cast<std::uint32_t>(header + d.data.size()));
    put16(b, 4, static_cast<std::uint32_t>(d.subId));
    put16(b, 6, static_cast<std::uint32_t>(d.compCode));
    put16(b, 8, static_cast<std::uint32_t>(d.numBlks));
    put16(b, 10, static_cast<std::uint32_t>(d.blkNum));
    put16(b, 12, static_cast<std::uint32_t>(d.mtu));
    if (level == 6) {
        put16(b, 14, static_cast<std::uint32_t>(d.dataFormat));
        put16(b, 16, static_cast<std::uint32_t>(d.counter));
        put16(b, 18, 6);
        put16(b, 20, static_cast<std::uint32_t>(d.xferReason));
        put32(b, 22, static_cast<std::uint32_t>(d.starttime));
        put16(b, 26, static_cast<std::uint32_t>(d.statusSize));
        put16(b, 28, static_cast<std::uint32_t>(d.statusCode));
        put32(b, 30, static_cast<std::uint32_t>(d.tvSec));
        put32(b, 34, static_cast<std::uint32_t>(d.tvUsec));
        put32(b, 38, static_cast<std::uint32_t>(d.userStamp));
        put32(b, 42, static_cast<std::uint32_t>(d.sysStamp));
    } else {
        put16(b, 14, static_cast<std::uint32_t>(d.tvUsec / 1000));
        b[16] = static_cast<unsigned char>(d.dataFormat);
        b[17] = static_cast<unsigned char>(d.counter);
        put32(b, 18, static_cast<std::uint32_t>(d.tvSec));
        put32(b, 22, static_cast<std::uint32_t>(d.starttime));
    }
    if (!d.data.empty())
        std::memcpy(b.data() + 2 + header, d.data.data(), d.data.size());
    return b;
}

class TestNameServer {
public:
    std::atomic<int> largestSize{200};  // 168: asks for 200 get 14; 122: asks for 168 get 73
    std::atomic<bool> silent{false};
    std::atomic<bool> fromOtherPort{false};
    std::atomic<bool> repeatPreviousId{false};
    std::atomic<bool> otherTransaction{false};
    std::atomic<int> totalSizeError{0};  // added to the stated total size
    // Requests of a higher protocol level are refused with 94, as an older server does.
    std::atomic<int> highestLevel{7};
    // Written as the first word of level-7 replies when 0 or more.
    std::atomic<int> replyLevelWord{-1};
    // Written as the size of a level-7 reply's sub-response when 0 or more.
    std::atomic<int> subResponseSize{-1};

    TestNameServer()
    {
        socket_ = openSocket();
        other_ = openSocket();
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestNameServer()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
        close(other_);
    }
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    int port() const { return port_; }
    void add(const Address& a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.push_back(a);
    }
    // Forgets the rows of a server (any context); the row given, if any, takes their place.
    void remove(const std::string& server)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.erase(std::remove_if(table_.begin(), table_.end(),
                                    [&](const Address& a) { return upper(a.server) == upper(server); }),
                     table_.end());
    }
    void replace(const Address& a)
    {
        remove(a.server);
        add(a);
    }
    // A scripted answer consulted before the table (see ens_registration_peer.h).
    enum class Scripted { no, answered, silent };
    using Script = std::function<Scripted(const wirepeer::SubRequest&, const unsigned char* input,
                                          std::size_t inputLength, wirepeer::Delivery&)>;
    void setScript(Script script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
    }

    // Answers ENSEQM requests before the address table does: true when it filled the delivery
    // (the list tables of ens_peer_lists.h answer this way); a script of its own underneath.
    using Answer = std::function<bool(const wirepeer::SubRequest&, const std::vector<unsigned char>& input,
                                      wirepeer::Delivery&)>;
    void setAnswer(Answer answer)
    {
        if (!answer)
            return setScript(Script());
        setScript([answer](const wirepeer::SubRequest& request, const unsigned char* input, std::size_t inputLength,
                           wirepeer::Delivery& d) {
            if (request.eqm != "ENSEQM")
                return Scripted::no;
            return answer(request, std::vector<unsigned char>(input, input + inputLength), d) ? Scripted::answered
                                                                                             : Scripted::no;
        });
    }
    std::vector<wirepeer::SubRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The protocol level of every request received, refused ones included.
    std::vector<int> levels() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return levels_;
    }

private:
    static int openSocket()
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return s;
    }

    void serve()
    {
        wirepeer::receivePackets(socket_, stop_, [this](const unsigned char* packet, std::size_t n,
                                                        const sockaddr_storage& from, socklen_t fromLength) {
            wirepeer::Received r{};
            r.from = from;
            r.fromLength = fromLength;
            // The level stands at byte 18 in the request headers of every level.
            const int level = n >= 20 ? static_cast<int>(wirepeer::get16(packet + 18)) : 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                levels_.push_back(level);
            }
            if (level > highestLevel) {
                wirepeer::Delivery refusal;
                refusal.compCode = 94;
                wirepeer::sendReply(socket_, r, encode(level, refusal, 0));
                return;
            }
            const bool older = level == 5 || level == 6;
            if (older ? olderRequest(packet, n, level, r) : wirepeer::firstRequest(packet, n, r))
                take(r, older ? level : 7);
        });
    }

    // The reply in the layout of the level, its stated total size off by sizeError.
    std::vector<unsigned char> encode(int level, const wirepeer::Delivery& d, int sizeError) const
    {
        if (level == 5 || level == 6) {
            std::vector<unsigned char> reply = olderResponse(level, d);
            wirepeer::put16(reply, 0, static_cast<std::uint32_t>(static_cast<int>(reply.size()) + sizeError));
            return reply;
        }
        std::vector<unsigned char> reply = wirepeer::response("ENS", {d});
        wirepeer::put32(reply, 4, static_cast<std::uint32_t>(static_cast<int>(reply.size()) + sizeError));
        if (replyLevelWord >= 0)
            wirepeer::put32(reply, 0, static_cast<std::uint32_t>(replyLevelWord.load()));
        if (subResponseSize >= 0)
            wirepeer::put32(reply, wirepeer::responseHeaderBytes, static_cast<std::uint32_t>(subResponseSize.load()));
        return reply;
    }

    void take(const wirepeer::Received& r, int level)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(r.request);
        }
        if (silent)
            return;
        wirepeer::Delivery d;
        const Scripted scripted = scriptedAnswer(r.request, r.input, r.inputLength, d);
        if (scripted == Scripted::silent)
            return;
        if (scripted == Scripted::no)
            d = answer(r.request, r.input, r.inputLength);
        wirepeer::sendReply(fromOtherPort ? other_ : socket_, r, encode(level, d, totalSizeError));
    }

    Scripted scriptedAnswer(const wirepeer::SubRequest& request, const unsigned char* input, std::size_t inputLength,
                            wirepeer::Delivery& reply)
    {
        Script script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            script = script_;
        }
        wirepeer::Delivery d = wirepeer::answering(request);
        const Scripted result = script ? script(request, input, inputLength, d) : Scripted::no;
        if (result == Scripted::answered) {
            if (d.sizeElements == 0)
                d.sizeElements = static_cast<std::int32_t>(d.data.size());
            reply = d;
        }
        return result;
    }

    wirepeer::Delivery answer(const wirepeer::SubRequest& request, const unsigned char* input, std::size_t inputLength)
    {
        wirepeer::Delivery d = wirepeer::answering(request);
        d.subId = repeatPreviousId && previousId_ >= 0 ? previousId_ : request.id + (otherTransaction ? 1 : 0);
        previousId_ = d.subId;
        if (request.eqm == "ECHOEQM") {
            d.data.assign(input, input + inputLength);
        } else if (request.eqm != "ENSEQM") {
            d.compCode = 86;
        } else {
            fill(request, d);
        }
        if (d.sizeElements == 0)
            d.sizeElements = static_cast<std::int32_t>(d.data.size());
        return d;
    }

    // The servers of the context named by the device, as an INT32 count or NAME32 names.
    void tags(const wirepeer::SubRequest& request, wirepeer::Delivery& d)
    {
        constexpr int int32Format = 515 - 512, name32Format = 525 - 512, name32 = 32;
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Address& a : table_)
                if (upper(a.context) == upper(request.device))
                    names.push_back(a.server);
        }
        if (upper(request.property) == "NTAGS") {
            d.dataFormat = int32Format;
            d.data.assign(4, 0);
            wirepeer::put32(d.data, 0, static_cast<std::uint32_t>(names.size()));
            d.sizeElements = 1;
            return;
        }
        names.resize(std::min(names.size(), static_cast<std::size_t>(std::max(request.sizeOut, 0))));
        d.dataFormat = name32Format;
        d.data.assign(names.size() * name32, 0);
        for (std::size_t i = 0; i < names.size(); ++i)
            wirepeer::putText(d.data, i * name32, names[i], name32);
        d.sizeElements = static_cast<std::int32_t>(names.size());
    }

    void fill(const wirepeer::SubRequest& request, wirepeer::Delivery& d)
    {
        if (upper(request.property) == "NTAGS" || upper(request.property) == "TAGS")
            return tags(request, d);
        const bool fecQuery = request.device == "FEC";
        const int asked = request.sizeOut;
        const int size = fecQuery ? (asked == 96 ? 200 : asked == 64 ? 168 : 122) : asked;
        if (size == 200 && largestSize < 200) {
            d.compCode = 14;
            return;
        }
        if (size == 168 && largestSize < 168) {
            d.compCode = 73;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Address& a : table_) {
            const bool match = fecQuery ? upper(a.fecName) == upper(request.property)
                                        : upper(a.server) == upper(request.property) &&
                                              (request.device == "#2" || upper(a.context) == upper(request.device));
            if (!match)
                continue;
            if (!fecQuery)
                d.data = serverRecord(a, size);
            const std::vector<unsigned char> fec = fecRecord(a, size);
            d.data.insert(d.data.end(), fec.begin(), fec.end());
            return;
        }
        d.compCode = 8;
    }

    int socket_ = -1;
    int other_ = -1;
    int port_ = 0;
    int previousId_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Address> table_;
    std::vector<wirepeer::SubRequest> requests_;
    std::vector<int> levels_;
    Script script_;
    std::thread thread_;
};

} // namespace enspeer

#endif
