// A stand-alone ZeroMQ request/reply server for the Python tests, the demo and the benchmark.
//
//   kavro_rep_peer [--log FILE] [--lifetime SECONDS] [--port PORT] [--spn PORT:VERSION]
//
// Binds tcp://127.0.0.1 (port 0, the default, lets the system choose), prints the port on
// its first line of standard output, and answers get, set and names from a built-in table of
// properties of the device TEST/PEER/LOC. A set replaces the stored value, type included (the
// peer has no schema of its own), so it can be read back. An unknown property answers error
// 1001 with a text. Every request is appended to the log file, as one JSON object per line,
// before it is answered. The peer ends on SIGTERM or SIGINT, when standard input is a pipe
// that its parent closes, or after its life time (300 s by default). With --spn the property
// "SPN" of every device answers get and set alike with a stream publisher's port and data
// version (an "A_USTR" element: integer = port, second float = version).

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "kavro/EventId.h"
#include "kavro/Timestamp.h"
#include "kavro/eq_data.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "kavro_rep_peer_arrays.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Every value the peer sends carries this time (500 µs past a whole second) and an event
// number above 32 bits.
const kavro::Timestamp peer_time = kavro::Timestamp::from_nanoseconds(1700000000000500000);
const kavro::EventId peer_event(5000000000);

constexpr int illegal_property = 1001;
constexpr int illegal_parameter = 5;

struct Options {
    std::string log_path;
    long lifetime_seconds = 300;
    int port = 0;
    std::string spn;
};

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--log")
            options.log_path = value;
        else if (name == "--lifetime")
            options.lifetime_seconds = std::strtol(value, nullptr, 10);
        else if (name == "--port")
            options.port = static_cast<int>(std::strtol(value, nullptr, 10));
        else if (name == "--spn")
            options.spn = value;
        else
            return false;
    }
    return options.lifetime_seconds > 0 && options.port >= 0 && options.port <= 65535;
}

// "FACILITY/DEVICE/LOCATION/PROPERTY" of an address text that may carry a protocol prefix.
std::string property_key(const std::string& address)
{
    std::size_t start = address.size();
    for (int slashes = 0; start > 0; --start) {
        if (address[start - 1] == '/' && ++slashes == 4)
            break;
    }
    return address.substr(start);
}

std::string device_of(const std::string& key)
{
    const std::size_t first = key.find('/');
    const std::size_t second = first == std::string::npos ? first : key.find('/', first + 1);
    return second == std::string::npos ? key : key.substr(0, second);
}

std::string property_of(const std::string& key) { return key.substr(key.rfind('/') + 1); }

EqData stamped(EqData value)
{
    value.set_timestamp(peer_time);
    value.set_event_id(peer_event);
    return value;
}

std::map<std::string, EqData> built_in_table()
{
    std::map<std::string, EqData> table;
    auto put = [&](const std::string& property, auto fill) {
        EqData value;
        fill(value);
        table["TEST/PEER/LOC/" + property] = stamped(value);
    };
    put("INT", [](EqData& v) { v.set(42); });
    put("BOOL", [](EqData& v) { v.set(true); });
    put("SHORT", [](EqData& v) { v.set(short(-12)); });
    put("USHORT", [](EqData& v) { v.set(static_cast<unsigned short>(65000)); });
    put("UINT", [](EqData& v) { v.set(4000000000u); });
    put("LONG", [](EqData& v) { v.set(5000000000L); });
    put("ULONG", [](EqData& v) { v.set(18446744073709551615UL); });
    put("FLOAT", [](EqData& v) { v.set(2.5f); });
    put("DOUBLE", [](EqData& v) { v.set(3.141592653589793); });
    put("STRING", [](EqData& v) { v.set("hello from the test peer"); });
    put("TEXT", [](EqData& v) {
        v.set("A text value longer than seventy-nine characters travels as TEXT rather than as STRING.");
    });
    put("XML", [](EqData& v) { v.set_xml("<peer><state>ready</state></peer>"); });
    put("IIII", [](EqData& v) { v.set(1, -2, 3, -4); });
    put("IFFF", [](EqData& v) { v.set(7, 1.5f, -2.25f, 1e10f); });
    put("TTII", [](EqData& v) { v.set(-1L, 1700000000L, 5, -6); });
    put("NULL", [](EqData& v) { v.init(); });
    put("A_FLOAT", [](EqData& v) {
        for (int i = 0; i < 3; ++i)
            v.set(0.5f * float(i), i);
    });
    put("A_USTR", [](EqData& v) {
        v.set(1, 2.5f, -1.0f, 1700000000L, std::string("first"), 0);
        v.set(2, 0.0f, 0.0f, 1700000001L, std::string("second"), 1);
    });
    // Types without a converter in the module.
    put("XY", [](EqData& v) { v.set(1.5f, -0.5f); });
    put("USTR", [](EqData& v) { v.set(kavro::UniversalString{3, 1.0f, 2.0f, kavro::Timestamp(1700000000L), "universal"}); });
    put("A_THUMBNAIL", [](EqData& v) { v.set_thumbnail(THUMBNAIL{1.0, 0.5, 3, 1700000000, 1700000000, 1700000001, 0.0, 2.0}, 0); });
    for (auto& property : array_properties())
        table[property.first] = stamped(std::move(property.second));
    return table;
}

std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string json_string(const std::string& text)
{
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

// The value as exact text: numbers in full, texts as the hexadecimal of their bytes.
std::string value_text(const EqData& value)
{
    char buffer[256];
    switch (value.type()) {
    case DATA_NULL:
        return "";
    case DATA_INT:
    case DATA_BOOL:
        return std::to_string(value.get_value<int>());
    case DATA_SHORT:
        return std::to_string(value.get_value<short>());
    case DATA_USHORT:
        return std::to_string(value.get_value<unsigned short>());
    case DATA_UINT:
        return std::to_string(value.get_value<unsigned int>());
    case DATA_LONG:
        return std::to_string(value.get_value<long>());
    case DATA_ULONG:
        return std::to_string(value.get_value<unsigned long>());
    case DATA_FLOAT:
        std::snprintf(buffer, sizeof buffer, "%.9g", double(value.get_value<float>()));
        return buffer;
    case DATA_DOUBLE:
        std::snprintf(buffer, sizeof buffer, "%.17g", value.get_value<double>());
        return buffer;
    case DATA_STRING:
    case DATA_TEXT:
    case DATA_XML:
        return hex_of(value.get_string());
    case DATA_IIII: {
        const IIII* r = value.get_iiii();
        std::snprintf(buffer, sizeof buffer, "%d %d %d %d", r->i1, r->i2, r->i3, r->i4);
        return buffer;
    }
    case DATA_IFFF: {
        const IFFF* r = value.get_ifff();
        std::snprintf(buffer, sizeof buffer, "%d %.9g %.9g %.9g", r->i1, double(r->f1), double(r->f2), double(r->f3));
        return buffer;
    }
    case DATA_TTII: {
        const TTII* r = value.get_ttii();
        std::snprintf(buffer, sizeof buffer, "%" PRId64 " %" PRId64 " %d %d", r->time1, r->time2, r->i1, r->i2);
        return buffer;
    }
    default:
        return value.get_string(buffer, sizeof buffer);
    }
}

const char* operation_name(kavro::ZmqTransactionType type)
{
    switch (type) {
    case kavro::ZmqTransactionType::get:
        return "get";
    case kavro::ZmqTransactionType::set:
        return "set";
    case kavro::ZmqTransactionType::names:
        return "names";
    default:
        return "other";
    }
}

tovel::span<const char> bytes_of(const zmq::message_t& frame)
{
    return tovel::span<const char>(frame.data<char>(), frame.size());
}

zmq::message_t frame_of(const kavro::Structure& structure)
{
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(structure);
    return zmq::message_t(writer.storage().data(), writer.storage().size());
}

zmq::message_t frame_of(const EqData& data)
{
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(data);
    return zmq::message_t(writer.storage().data(), writer.storage().size());
}

EqData error_reply(int code, const std::string& text)
{
    EqData reply;
    reply.error(code, text);
    return stamped(reply);
}

class Peer {
public:
    Peer(const std::string& log_path, const std::string& spn) : table_(built_in_table())
    {
        if (!spn.empty()) {
            EqData answer;
            const float version = std::strtof(spn.c_str() + spn.find(':') + 1, nullptr);
            answer.set(std::atoi(spn.c_str()), 0.0f, version, 0L, std::string(), 0);
            spn_ = stamped(answer);
        }
        if (!log_path.empty())
            log_.open(log_path, std::ios::app);
    }

    // The reply to one request, which is logged first.
    EqData answer(const std::vector<zmq::message_t>& frames)
    {
        if (frames.size() != 2)
            return error_reply(illegal_parameter, "request must have two frames");
        kavro::ZmqMessageHeader header;
        EqData input;
        try {
            kavro::Deserializer reader(bytes_of(frames[0]));
            header = reader.read(kavro::Type<kavro::ZmqMessageHeader>{});
            reader.reset(bytes_of(frames[1]));
            input = reader.read(kavro::Type<EqData>{});
        } catch (const std::exception& error) {
            return error_reply(illegal_parameter, std::string("malformed request: ") + error.what());
        }
        const std::string key = property_key(header.address);
        log(header.type, key, input);
        switch (header.type) {
        case kavro::ZmqTransactionType::get:
            return get(key);
        case kavro::ZmqTransactionType::set:
            return set(key, input);
        case kavro::ZmqTransactionType::names:
            return names(key);
        default:
            return error_reply(illegal_parameter, "unexpected transaction type");
        }
    }

private:
    EqData get(const std::string& key) const
    {
        if (is_spn(key))
            return spn_;
        const auto found = table_.find(key);
        if (found == table_.end())
            return missing(key);
        return found->second;
    }

    EqData set(const std::string& key, const EqData& input)
    {
        if (is_spn(key))
            return spn_;
        const auto found = table_.find(key);
        if (found == table_.end())
            return missing(key);
        found->second = stamped(input);
        EqData done;
        return stamped(done);
    }

    // The properties of the request's device, one "A_USTR" element each.
    EqData names(const std::string& key) const
    {
        EqData list;
        list.assign_type(DATA_A_USTR);
        const std::string device = device_of(key);
        int i = 0;
        for (const auto& entry : table_) {
            if (device_of(entry.first) == device)
                list.set(0, 0.0f, 0.0f, 0L, property_of(entry.first), i++);
        }
        return stamped(list);
    }

    static EqData missing(const std::string& key)
    {
        return error_reply(illegal_property, "no such property: " + property_of(key));
    }

    void log(kavro::ZmqTransactionType type, const std::string& key, const EqData& input)
    {
        if (!log_.is_open())
            return;
        log_ << "{\"op\": " << json_string(operation_name(type)) << ", \"address\": " << json_string(key)
             << ", \"type\": " << json_string(EqData::type_string(input.type()))
             << ", \"value\": " << json_string(value_text(input)) << "}\n";
        log_.flush();
    }

    bool is_spn(const std::string& key) const { return spn_.type() != DATA_NULL && property_of(key) == "SPN"; }

    std::map<std::string, EqData> table_;
    EqData spn_;
    std::ofstream log_;
};

bool stdin_is_pipe()
{
    struct stat status {};
    return fstat(STDIN_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Whether the parent closed our standard input (or wrote to it, which ends us as well).
bool parent_gone(const zmq_pollitem_t& item)
{
    if ((item.revents & (ZMQ_POLLIN | ZMQ_POLLERR)) == 0)
        return false;
    char byte;
    return read(STDIN_FILENO, &byte, 1) <= 0;
}

int serve(const Options& options)
{
    // The stop signals must interrupt this thread's poll, not land on ZeroMQ's own threads,
    // which inherit the mask in force when the socket starts them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::rep);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(options.port == 0 ? std::string("tcp://127.0.0.1:*")
                                  : "tcp://127.0.0.1:" + std::to_string(options.port));
    // Ready before the port is announced: a caller may look at the log at once.
    Peer peer(options.log_path, options.spn);
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    std::printf("%s\n", endpoint.substr(endpoint.rfind(':') + 1).c_str());
    std::fflush(stdout);
    const bool watch_parent = stdin_is_pipe();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.lifetime_seconds);
    while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
        zmq_pollitem_t items[2] = {{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0},
                                   {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, watch_parent ? 2 : 1, 100) <= 0)
            continue;
        if (watch_parent && parent_gone(items[1]))
            break;
        if ((items[0].revents & ZMQ_POLLIN) == 0)
            continue;
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(socket, std::back_inserter(frames), zmq::recv_flags::dontwait))
            continue;
        const EqData reply = peer.answer(frames);
        kavro::ZmqMessageHeader header;
        header.type = kavro::ZmqTransactionType::reply;
        header.server = "KAVRO.TEST.PEER";
        std::vector<zmq::message_t> reply_frames;
        reply_frames.push_back(frame_of(kavro::make_zmq_header_structure(header)));
        reply_frames.push_back(frame_of(reply));
        zmq::send_multipart(socket, reply_frames);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--log FILE] [--lifetime SECONDS] [--port PORT]\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    try {
        return serve(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro_rep_peer: %s\n", error.what());
        return 1;
    }
}
