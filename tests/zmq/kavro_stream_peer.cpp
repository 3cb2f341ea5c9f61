// A stream publisher for the tests of the stream API and its benchmark.
//
//   kavro_stream_peer [--lifetime SECONDS]
//
// Binds tcp://127.0.0.1:P (P chosen by the system) and ipc:///tmp/P, prints P on its first
// line of standard output and then reads commands, one per line, answering each with one
// line:
//   wait N                   until exactly N subscriptions are live ("subscribed N" / "timeout")
//   send LAYOUT TYPE EVENT [PROPERTY] [PARTS]
//                            one message of a type of the table below ("sent")
//   bad LAYOUT EVENT         a message whose array count exceeds its length ("sent")
//   short                    a message shorter than any header ("sent")
//   burst COUNT FLOATS FIRST one layout-1 "A_FLOAT" message of FLOATS elements per event
//                            FIRST .. FIRST + COUNT - 1 ("sent")
// LAYOUT is 1 (32-bit seconds), 1w (64-bit seconds, header length 40) or 2 (120 bytes,
// PROPERTY in the header). Values derive from the event number E: INT 10E, BOOL E odd,
// FLOAT E + 0.5, DOUBLE E + 0.25, LONG 2^33 + E, STRING "event E", IIII (E, -E, 1, 2),
// XY (E, -E), A_INT / A_FLOAT / A_DOUBLE / A_SHORT (E, E + 1, E + 2), A_USTR two elements, SPECTRUM of
// four samples, A_BYTE 2 x 3, IMAGE of 3 x 2 8-bit pixels (E .. E + 5, image status 3,
// comment "frame"). Seconds are 1700000000 + E, microseconds 250000, status 0.
// The peer ends when standard input closes or after its life time (60 s by default) and
// removes its ipc file.

#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "message_bytes.h"

namespace {

using kavro_test::bytes;
using kavro_test::put;

void append_text(bytes& out, const std::string& text, bool terminate)
{
    out.insert(out.end(), text.begin(), text.end());
    if (terminate)
        out.push_back(0);
}

struct typed_payload {
    std::uint32_t type = 0;
    std::uint32_t count = 1;
    bytes data;
};

template <class T>
typed_payload three_elements(std::uint32_t type, std::uint64_t event)
{
    typed_payload p{type, 3, {}};
    for (int i = 0; i < 3; ++i)
        put(p.data, i * sizeof(T), static_cast<T>(event + i));
    return p;
}

void put_ustr(bytes& record, std::size_t at, std::int32_t integer, float f1, float f2, std::int64_t time,
              std::int32_t text_length)
{
    put(record, at, integer);
    put(record, at + 4, f1);
    put(record, at + 8, f2);
    put(record, at + 16, time);
    put(record, at + 24, text_length);
    put(record, at + 36, std::int32_t(0));
}

bool payload_of(const std::string& type, std::uint64_t event, typed_payload& p)
{
    const auto e = static_cast<std::int64_t>(event);
    if (type == "INT") {
        p = {1, 1, {}};
        put(p.data, 0, std::int32_t(10 * e));
    } else if (type == "BOOL") {
        p = {4, 1, {}};
        put(p.data, 0, std::int32_t(e & 1));
    } else if (type == "FLOAT") {
        p = {2, 1, {}};
        put(p.data, 0, float(e) + 0.5f);
    } else if (type == "DOUBLE") {
        p = {6, 1, {}};
        put(p.data, 0, double(e) + 0.25);
    } else if (type == "LONG") {
        p = {26, 1, {}};
        put(p.data, 0, std::int64_t((1LL << 33) + e));
    } else if (type == "STRING") {
        p = {3, 1, {}};
        append_text(p.data, "event " + std::to_string(e), true);
    } else if (type == "XY") {
        p = {13, 1, {}};
        put(p.data, 0, float(e));
        put(p.data, 4, -float(e));
    } else if (type == "IIII") {
        p = {14, 1, {}};
        put(p.data, 0, std::int32_t(e));
        put(p.data, 4, std::int32_t(-e));
        put(p.data, 8, std::int32_t(1));
        put(p.data, 12, std::int32_t(2));
    } else if (type == "A_INT") {
        p = three_elements<std::int32_t>(105, event);
    } else if (type == "A_FLOAT") {
        p = three_elements<float>(100, event);
    } else if (type == "A_DOUBLE") {
        p = three_elements<double>(110, event);
    } else if (type == "A_SHORT") {
        p = three_elements<std::int16_t>(113, event);
    } else if (type == "A_USTR") {
        p = {103, 2, bytes(80, 0)};
        put_ustr(p.data, 0, std::int32_t(e), 1.5f, 2.0f, 1700000000, 5);
        put_ustr(p.data, 40, 7, 0.0f, -1.0f, 1700000001, 6);
        append_text(p.data, "firstsecond", false);
    } else if (type == "SPECTRUM") {
        p = {19, 1, bytes(136, 0)};
        const std::string comment = "spectrum";
        put(p.data, 0, std::int32_t(comment.size()));
        put(p.data, 16, std::int64_t(1700000000 + e));
        put(p.data, 24, 10.0f);
        put(p.data, 28, 0.5f);
        put(p.data, 32, std::uint32_t(0));
        put(p.data, 40, std::int32_t(4));
        std::memcpy(p.data.data() + 56, comment.data(), comment.size());
        for (int i = 0; i < 4; ++i)
            put(p.data, 136 + 4 * i, float(e) * 0.5f + float(i));
    } else if (type == "A_BYTE") {
        p = {106, 6, {}};
        put(p.data, 0, std::int32_t(2));
        put(p.data, 4, std::int32_t(3));
        put(p.data, 8, std::int32_t(0));
        put(p.data, 12, std::int32_t(0));
        put(p.data, 16, std::int32_t(0));
        for (int i = 0; i < 6; ++i)
            p.data.push_back(static_cast<unsigned char>(e + i));
    } else if (type == "IMAGE") {
        p = {22, 1, bytes(120, 0)};
        put(p.data, 0, std::int32_t(3));      // width
        put(p.data, 4, std::int32_t(2));      // height
        put(p.data, 8, std::int32_t(3));      // area of interest
        put(p.data, 12, std::int32_t(2));
        put(p.data, 24, std::int32_t(1));     // bytes per pixel
        put(p.data, 28, std::int32_t(8));     // effective bits per pixel
        put(p.data, 96, std::int32_t(6));     // length
        put(p.data, 100, std::int64_t(1700000000 + e));
        put(p.data, 108, std::int64_t(250000));
        put(p.data, 116, std::int32_t(3));
        append_text(p.data, "frame", true);
        for (int i = 0; i < 6; ++i)
            p.data.push_back(static_cast<unsigned char>(e + i));
    } else {
        return false;
    }
    return true;
}

bool header_of(const std::string& layout, const typed_payload& p, std::uint64_t event, const std::string& property,
               bytes& out)
{
    const std::int64_t seconds = 1700000000 + static_cast<std::int64_t>(event);
    out.clear();
    if (layout == "1" || layout == "1w") {
        const bool wide = layout == "1w";
        out.assign(wide ? 40 : 36, 0);
        put(out, 0, std::uint16_t(1));
        put(out, 2, std::uint16_t(wide ? (40 | 0x8000) : 36));
        put(out, 4, p.type);
        put(out, 8, p.count);
        put(out, 16, event);
        put(out, 24, std::uint32_t(seconds & 0xffffffff));
        put(out, 28, std::uint32_t(250000));
        put(out, 32, std::uint32_t(0));
        if (wide)
            put(out, 36, std::uint32_t(std::uint64_t(seconds) >> 32));
        return true;
    }
    if (layout == "2") {
        out.assign(120, 0);
        put(out, 0, std::uint16_t(2));
        put(out, 2, std::uint16_t(120));
        std::memcpy(out.data() + 4, property.data(), std::min<std::size_t>(property.size(), 63));
        put(out, 68, p.type);
        put(out, 72, p.count);
        put(out, 80, event);
        put(out, 88, seconds);
        put(out, 96, std::uint32_t(250000));
        put(out, 100, std::uint32_t(0));
        return true;
    }
    return false;
}

void send_message(zmq::socket_t& socket, const bytes& message, int parts)
{
    if (parts < 1)
        parts = 1;
    const std::size_t step = (message.size() + parts - 1) / parts;
    std::size_t at = 0;
    for (int i = 0; i < parts; ++i) {
        const std::size_t length = std::min(step, message.size() - at);
        const bool last = i == parts - 1;
        socket.send(zmq::const_buffer(message.data() + at, length), last ? zmq::send_flags::none : zmq::send_flags::sndmore);
        at += length;
    }
}

class publisher {
public:
    explicit publisher(zmq::context_t& context) : socket_(context, zmq::socket_type::xpub)
    {
        socket_.set(zmq::sockopt::linger, 0);
        // Every subscription and unsubscription, so "wait" counts the live subscribers.
        const int verboser = 1;
        zmq_setsockopt(static_cast<void*>(socket_), ZMQ_XPUB_VERBOSER, &verboser, sizeof verboser);
        socket_.set(zmq::sockopt::sndhwm, 0);
        socket_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
        ipc_path_ = "/tmp/" + port_;
        socket_.bind("ipc://" + ipc_path_);
    }

    ~publisher() { unlink(ipc_path_.c_str()); }

    const std::string& port() const { return port_; }

    std::string run(const std::string& line)
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "wait") {
            int wanted = 0;
            words >> wanted;
            return wait_for(wanted) ? "subscribed " + std::to_string(wanted) : "timeout";
        }
        if (command == "send") {
            std::string layout, type, property;
            std::uint64_t event = 0;
            int parts = 1;
            words >> layout >> type >> event >> property >> parts;
            typed_payload p;
            bytes message;
            if (!payload_of(type, event, p) || !header_of(layout, p, event, property, message))
                return "unknown";
            message.insert(message.end(), p.data.begin(), p.data.end());
            send_message(socket_, message, parts);
            return "sent";
        }
        if (command == "bad") {
            std::string layout;
            std::uint64_t event = 0;
            words >> layout >> event;
            typed_payload p;
            payload_of("A_INT", event, p);
            p.count = 0x40000000;
            bytes message;
            if (!header_of(layout, p, event, "", message))
                return "unknown";
            message.insert(message.end(), p.data.begin(), p.data.end());
            send_message(socket_, message, 1);
            return "sent";
        }
        if (command == "short") {
            send_message(socket_, bytes{1, 0}, 1);
            return "sent";
        }
        if (command == "burst") {
            std::uint64_t count = 0, floats = 0, first = 0;
            words >> count >> floats >> first;
            burst(count, floats, first);
            return "sent";
        }
        return "unknown";
    }

private:
    void drain_subscriptions(long timeout_ms)
    {
        zmq::pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
        while (zmq::poll(&item, 1, std::chrono::milliseconds(timeout_ms)) > 0) {
            zmq::message_t message;
            if (!socket_.recv(message, zmq::recv_flags::dontwait))
                break;
            if (message.size() > 0)
                subscriptions_ += message.data<unsigned char>()[0] == 1 ? 1 : -1;
            timeout_ms = 0;
        }
    }

    bool wait_for(int wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (subscriptions_ != wanted && std::chrono::steady_clock::now() < deadline)
            drain_subscriptions(50);
        return subscriptions_ == wanted;
    }

    void burst(std::uint64_t count, std::uint64_t floats, std::uint64_t first)
    {
        typed_payload p{100, static_cast<std::uint32_t>(floats), bytes(floats * sizeof(float), 0)};
        for (std::uint64_t i = 0; i < floats; ++i)
            put(p.data, i * sizeof(float), float(i));
        bytes message;
        for (std::uint64_t event = first; event < first + count; ++event) {
            header_of("1", p, event, "", message);
            message.insert(message.end(), p.data.begin(), p.data.end());
            send_message(socket_, message, 1);
        }
    }

    zmq::socket_t socket_;
    std::string port_;
    std::string ipc_path_;
    int subscriptions_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    long lifetime = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--lifetime")
            lifetime = std::strtol(argv[i + 1], nullptr, 10);
    }
    zmq::context_t context;
    publisher peer(context);
    std::printf("%s\n", peer.port().c_str());
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    // Raw reads, not std::cin: select must see every line that is still to be served.
    std::string pending;
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::printf("%s\n", peer.run(pending.substr(0, end)).c_str());
            std::fflush(stdout);
            pending.erase(0, end + 1);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        timeval wait{0, 200000};
        if (select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    return 0;
}
