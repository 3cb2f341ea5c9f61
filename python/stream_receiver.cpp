/*
 * Runs a thread for each channel block, which finds the channel's publisher, subscribes to it over
 * ZeroMQ and puts the decoded messages into the shared buffer. kvmsg_rcv starts the threads and
 * holds them at a gate until all are running; each then goes through find_publisher, open_stream
 * and receive_stream. The threads share the object returned by state(), whose stop flag ends their
 * waits. A failed lookup or an exception is stored in its errors, while a failed connection or
 * receive shows only in debug output. The threads hold raw pointers to their blocks, so they must
 * be joined before the blocks are cleared.
 */
#include "stream_receiver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kavro/EqCall.h"
#include "kavro/eq_errors.h"
#include "vask/syslib_watch.h"
#include "stream_burst.h"
#include "stream_channel.h"
#include "stream_message.h"
#include "stream_turns.h"
#include "zmq_base.h"

namespace kvmsg {

namespace {

// How long a new connection may stay silent. After that open_stream gives up and the thread ends
// without an entry in errors.
constexpr long first_message_ms = 1250;
// Receivers look at the stop flag at least this often, so disconnect never waits long.
constexpr long stop_check_ms = 100;
constexpr auto failure_pause = std::chrono::milliseconds(300);
constexpr std::size_t error_text_capacity = 80;
constexpr int bad_address = 5;
constexpr int channel_failure = 101;

// The buffer starts zero-filled, so the result is empty when get_string writes nothing. The
// capacity must be above zero, because the text is read up to its first NUL.
std::string text_of(const EqData& data, std::size_t capacity)
{
    std::vector<char> buffer(capacity, '\0');
    data.get_string(buffer.data(), buffer.size());
    return buffer.data();
}

// True when the first element has a nonzero ival, or when f1 + f2 is nonzero after truncation:
// 0.25 + 0.5 becomes 0 and does not count, 0 + 2.0 does. A DATA_INT answer gives false here,
// although read_spn_answer accepts one.
bool ustr_gives_port(const EqData& out)
{
    if (out.type() != DATA_A_USTR)
        return false;
    const USTR* first = out.get_ustr();
    return first != nullptr && (first->ival != 0 || static_cast<int>(first->f1 + first->f2) != 0);
}

// The port and version of an "SPN" answer; port 0 when it gives none.
void read_spn_answer(const EqData& out, int& port, int& version)
{
    port = 0;
    version = 0;
    if (out.type() == DATA_INT) {
        port = out.get_value<int>();
    } else if (out.type() == DATA_A_USTR) {
        if (const USTR* first = out.get_ustr()) {
            port = first->ival;
            // The fraction is cut off, not rounded: 2.9 gives version 2.
            version = static_cast<int>(std::trunc(first->f2));
        }
    }
}

// Asks the channel's server for its stream port and data version; failure holds the error.
bool ask_server(EqAdr& address, chan& channel, EqData& failure)
{
    // Works on a copy, so the caller's address keeps its own property.
    EqAdr spn(address);
    spn.set_property("SPN");
    EqData in;
    in.set(1, 0.0f, 0.0f, 0L, channel.property, 0);
    EqData out;
    EqCall call;
    if (call.get(&spn, &in, &out) != 0) {
        failure.copy_from(&out);
        return false;
    }
    // The set call is made only when the get succeeded without giving a port. Its answer replaces
    // the first one in out, and read_spn_answer then reads whichever came last.
    if (!ustr_gives_port(out) && call.set(&spn, &in, &out) != 0) {
        failure.copy_from(&out);
        return false;
    }
    read_spn_answer(out, channel.port, channel.version);
    // Port 0 is no failure at this level: the host is not asked for, and find_publisher turns the
    // zero into its "invalid port number" error.
    if (channel.port == 0)
        return true;
    EqData option_in;
    EqData host;
    if (call.get_option(&spn, &option_in, &host, 1) != 0) {
        failure.error(channel_failure, "can not get channel host");
        return false;
    }
    channel.host = text_of(host, 256);
    return true;
}

unsigned int first_ipv4(const std::string& host)
{
    addrinfo hints{};
    // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const unsigned int result = ntohl(address->sin_addr.s_addr);
    freeaddrinfo(found);
    return result;
}

// The server that the client core will call for the address: the host of a protocol
// prefix, else the facility and device that the name service resolves.
std::string server_key(const EqAdr& address)
{
    // Facility "test" with device "dev" gives "TEST/DEV". Upper case makes spellings that differ
    // only in case share one key, and so one turn in find_publisher.
    std::string key = address.protocol().empty()
                          ? std::string(address.facility()) + "/" + address.device()
                          : address.protocol() + "://" + address.host();
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// A stop is kept apart from a failure so that receive can end quietly, without the pause and the
// stored error of report_failure.
enum class lookup { found, failed, stopped };

// Fills in the channel's host, port and version, either from the text itself or by asking the
// server. On failed, failure holds the error; on stopped it is left untouched.
lookup find_publisher(chan& channel, EqData& failure)
{
    EqAdr address(channel.text);
    const std::string printed = address.show_adr();
    // A protocol prefix ("kavrozmq://host:port/...") also prints a ':'; only a bare text
    // names its publisher directly.
    if (address.protocol().empty() && printed.find(':') != std::string::npos) {
        direct_channel direct;
        std::string error;
        if (!parse_direct_channel(printed, direct, error)) {
            failure.error(bad_address, error);
            return lookup::failed;
        }
        channel.host = direct.host;
        channel.port = direct.port;
        channel.version = direct.version;
    } else {
        stream_state& st = state();
        // The turn lives until the end of this block, so it covers the whole exchange in
        // ask_server.
        const server_turn turn(st.turns, server_key(address), st.stop);
        if (!turn.taken())
            return lookup::stopped;
        if (!ask_server(address, channel, failure))
            return lookup::failed;
    }
    if (channel.port == 0) {
        failure.error(channel_failure, "invalid port number");
        return lookup::failed;
    }
    return lookup::found;
}

// The plain name comparison comes first and saves a name lookup. The test for a nonzero hostaddr
// matters because first_ipv4 also returns 0 on failure: without it, an unknown own address would
// match any host that does not resolve.
bool is_this_host(const std::string& host)
{
    const stream_state& st = state();
    if (host == st.hostname)
        return true;
    return st.hostaddr != 0 && first_ipv4(host) == st.hostaddr;
}

void debug_line(const char* message)
{
    if (state().debug)
        kvmsg_err(message);
}

// Stores the error only after the pause, so a reader of errors sees it no sooner than 300 ms after
// the failure.
void report_failure(chan& channel, const EqData& failure)
{
    stream_state& st = state();
    if (st.debug) {
        const std::string text = text_of(failure, error_text_capacity);
        kvmsg_err(text.c_str());
        std::printf("[%s] %s - %s", channel.text.c_str(), EqAdr(channel.text).show_adr().c_str(),
                    text_of(failure, 128).c_str());
    }
    std::this_thread::sleep_for(failure_pause);
    if (st.debug)
        std::printf("[%s] Thread exiting...(bad)\n", channel.text.c_str());
    std::fflush(stdout);
    st.errors.set(failure, channel.text);
}

// Waits up to timeout_ms for input, looking at the stop flag in between. 1 ready, 0 not
// (time-out or stop), -1 failed.
int wait_for_input(const library& zmq, void* socket, long timeout_ms)
{
    // Counts against a fixed deadline, sliced by stop_check_ms: a wait of 1250 ms becomes about
    // twelve polls of 100 ms and a last one of about 50.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!state().stop.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        zmq_pollitem item{socket, 0, zmq_pollin, 0};
        const int ready = zmq.poll_fn(&item, 1, std::min<long>(stop_check_ms, left.count()));
        if (ready < 0)
            return -1;
        if (ready > 0)
            return 1;
    }
    return 0;
}

// Returns once the socket has input, its poll fails (the receive then reports it) or until.
void watch_for_message(const library& zmq, void* socket, std::chrono::steady_clock::time_point until)
{
    vask::watchUntil(until, [&] {
        zmq_pollitem item{socket, 0, zmq_pollin, 0};
        return zmq.poll_fn(&item, 1, 0) != 0;
    });
}

// Closes the socket of the block.
void close_socket(const library& zmq, chan_ctrl& block)
{
    if (block.socket != nullptr) {
        zmq.close_fn(block.socket);
        // Clearing the pointer makes a second call harmless and tells receive_msg that nothing is
        // left to close.
        block.socket = nullptr;
    }
}

enum class received { message, none_yet, failed };

// The parts of one message, joined into value's message. none_yet when no message came
// within the socket's receive time-out (or a signal cut the wait short), or at once when
// flags hold zmq_dontwait and none is queued.
received receive_joined(const library& zmq, void* socket, stream_value& value, int flags)
{
    std::vector<zmq_msg> parts;
    parts.reserve(2);
    // The parts are closed on every way out.
    struct closer {
        const library& zmq;
        std::vector<zmq_msg>& parts;
        // closer is declared after parts, so this runs while the vector still exists. A part
        // enters the vector before its receive, so one whose receive failed is closed too.
        ~closer()
        {
            for (zmq_msg& part : parts)
                zmq.msg_close_fn(&part);
        }
    } close_parts{zmq, parts};
    std::size_t total = 0;
    for (;;) {
        parts.emplace_back();
        zmq.msg_init_fn(&parts.back());
        if (zmq.msg_recv_fn(&parts.back(), socket, parts.size() == 1 ? flags : 0) < 0) {
            // The parts of a message arrive together: only the first can be waited for.
            if (parts.size() == 1 && (errno == EAGAIN || errno == EINTR))
                return received::none_yet;
            debug_line("can not receive");
            return received::failed;
        }
        total += zmq.msg_size_fn(&parts.back());
        int more = 0;
        // ZeroMQ takes this as the buffer size and writes the used size back, so it is set afresh
        // for each part.
        std::size_t more_size = sizeof more;
        if (zmq.getsockopt_fn(socket, zmq_rcvmore, &more, &more_size) != 0)
            return received::failed;
        if (more == 0)
            break;
    }
    // The block can be laid out only now that the total is known. With parts of 16 and 400 bytes,
    // prepare gets 416 and the second part is copied to offset 16.
    auto* first = static_cast<const unsigned char*>(zmq.msg_data_fn(&parts.front()));
    unsigned char* joined = value.prepare(total, first, zmq.msg_size_fn(&parts.front()));
    for (zmq_msg& part : parts) {
        const std::size_t size = zmq.msg_size_fn(&part);
        // An empty part may have no data pointer, and memcpy must not be given a null one even for
        // zero bytes.
        if (size > 0)
            std::memcpy(joined, zmq.msg_data_fn(&part), size);
        joined += size;
    }
    return received::message;
}

// Creates, configures and connects the socket, then waits for a first message. On false the socket
// may still be open in the block; receive closes it.
bool open_stream(const library& zmq, chan_ctrl& block)
{
    stream_state& st = state();
    chan& channel = block.channel;
    block.socket = zmq.socket_fn(st.context, zmq_sub);
    if (block.socket == nullptr) {
        debug_line("can not create");
        return false;
    }
    const int linger = 0;
    zmq.setsockopt_fn(block.socket, zmq_linger, &linger, sizeof linger);
    // A subscriber gets nothing until it subscribes. The empty filter of version 1 matches every
    // message; for other versions ZeroMQ passes only messages that begin with the filter's bytes.
    const std::string filter = channel.version == 1 ? std::string() : layout2_filter(channel.property);
    if (zmq.setsockopt_fn(block.socket, zmq_subscribe, filter.data(), filter.size()) != 0) {
        debug_line("can not configure socket");
        return false;
    }
    // Must come before the connect, since the limit applies only to connections made afterwards. A
    // refusal is reported but does not end the stream.
    if (zmq.setsockopt_fn(block.socket, zmq_rcvhwm, &channel.hwm, sizeof channel.hwm) != 0) {
        std::printf("lib_zmq_setsockopt: %s\n", std::strerror(errno));
        debug_line("can not set hwm");
    }
    block.hwm = channel.hwm;
    char endpoint[600];
    if (channel.same_host)
        std::snprintf(endpoint, sizeof endpoint, "ipc:///tmp/%d", channel.port);
    else
        std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%d", channel.host.c_str(), channel.port);
    if (zmq.connect_fn(block.socket, endpoint) != 0) {
        debug_line("can not connect");
        return false;
    }
    // ZeroMQ connects in the background, so a successful connect does not show that a publisher
    // exists. Only arriving input does.
    if (wait_for_input(zmq, block.socket, first_message_ms) != 1) {
        debug_line("no response");
        return false;
    }
    // From here on a receive waits by itself, one call per message, and still returns
    // often enough to see the stop flag.
    const int receive_timeout = static_cast<int>(stop_check_ms);
    if (zmq.setsockopt_fn(block.socket, zmq_rcvtimeo, &receive_timeout, sizeof receive_timeout) != 0) {
        debug_line("can not configure socket");
        return false;
    }
    return true;
}

// Receives until a stop, a receive failure or the end of the block's cycles. A negative count
// never runs out.
void receive_stream(const library& zmq, chan_ctrl& block)
{
    stream_state& st = state();
    std::string error;
    const channel_text text = std::make_shared<const std::string>(block.channel.text);
    burst_rule burst;
    bool in_burst = false;
    for (;;) {
        // Running out of cycles requests the stop in the shared state, so it ends the other
        // receivers as well. With cycles at 3, three messages are taken and the fourth pass stops.
        // Messages that fail to decode use up a cycle too.
        if (block.cycles == 0) {
            std::lock_guard<std::mutex> lock(st.read_mmx);
            st.request_stop();
            return;
        }
        if (block.cycles > 0)
            --block.cycles;
        // A fresh value is needed on each pass, because put takes over the previous one.
        std::unique_ptr<stream_value> value = st.buffer.spare_value();
        // A message already queued is taken at once: a receiver behind its publisher would
        // otherwise pay a look at the socket, a system call, for every message.
        received got = receive_joined(zmq, block.socket, *value, zmq_dontwait);
        if (got == received::none_yet) {
            // Within a burst the next message is expected shortly, so the socket is watched for a
            // moment before falling back to the blocking receive.
            if (in_burst)
                watch_for_message(zmq, block.socket, std::chrono::steady_clock::now() + burst_rule::watch);
            while ((got = receive_joined(zmq, block.socket, *value, 0)) == received::none_yet) {
                if (st.stop.load())
                    return;
            }
        }
        in_burst = burst.after_message(std::chrono::steady_clock::now());
        if (got != received::message) {
            if (st.debug)
                std::printf("Thread exiting...(bad)\n");
            return;
        }
        kvmsg_info info;
        if (!decode_stream_message(*value, info, error)) {
            if (st.debug)
                std::printf("[%s] message dropped: %s\n", block.channel.text.c_str(), error.c_str());
            // One malformed message does not end the stream. Its value is destroyed here and does
            // not go back to the buffer.
            continue;
        }
        // Stored before the stop flag is read, so a message that has already arrived is still
        // handed over during a stop.
        st.buffer.put(text, info, std::move(value), st.keep);
        if (st.stop.load())
            return;
    }
}

void receive(chan_ctrl* block)
{
    // Reports to kvmsg_rcv, then waits at the gate. The stop flag opens it as well, because
    // kvmsg_rcv returns without setting go when it sees a stop.
    block->started.store(true);
    while (!block->go.load() && !state().stop.load())
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    stream_state& st = state();
    chan& channel = block->channel;
    block->socket = nullptr;
    // Stays -1 until the publisher has been found.
    block->port = -1;
    EqData failure;
    const lookup found = find_publisher(channel, failure);
    if (found == lookup::stopped)
        return;
    if (found == lookup::failed) {
        report_failure(channel, failure);
        return;
    }
    block->port = channel.port;
    if (st.debug)
        std::printf("[%s] Connecting to %s:%d  data vers:%d\n", channel.text.c_str(), channel.host.c_str(),
                    channel.port, channel.version);
    channel.same_host = is_this_host(channel.host) ? 1 : 0;
    // An unspecified version is treated as 1, which makes open_stream subscribe with the empty
    // filter.
    if (channel.version == 0)
        channel.version = 1;
    if (open_stream(*st.zmq, *block))
        receive_stream(*st.zmq, *block);
    // Reached also when open_stream failed midway. The socket is closed in the thread that created
    // it, as ZeroMQ sockets must not be shared between threads.
    close_socket(*st.zmq, *block);
    if (st.debug)
        std::printf("[%s] Thread exiting...\n", channel.text.c_str());
    std::fflush(stdout);
}

// The thread body: nothing may escape a thread, so whatever the client library throws
// ends this receiver with an error for getdata.
void receive_msg(chan_ctrl* block)
{
    try {
        receive(block);
    } catch (const std::exception& failure) {
        EqData error;
        error.error(system_error, failure.what());
        state().errors.set(error, block->channel.text);
    } catch (...) {
        EqData error;
        error.error(system_error, get_error_string(system_error));
        state().errors.set(error, block->channel.text);
    }
    // Needed only when an exception skipped the close at the end of receive.
    if (block->socket != nullptr && state().zmq != nullptr)
        close_socket(*state().zmq, *block);
}

} // namespace

// Returns once all threads are past their start and released, not once they are connected. The
// block list must stay unchanged until the threads are joined.
void kvmsg_rcv()
{
    stream_state& st = state();
    for (auto& block : st.ctb)
        block->thread = std::thread(receive_msg, block.get());
    for (auto& block : st.ctb) {
        while (!block->started.load()) {
            if (st.stop.load())
                return;
            std::this_thread::yield();
        }
    }
    for (auto& block : st.ctb)
        block->go.store(true);
}

// The order matters: the request lets the threads leave their loops, the join waits for them, and
// only then may the blocks go. The flag is reset last, so that receivers started later do not stop
// at once. It must not be called from a receiver thread, which would have to join itself.
void stop_receivers()
{
    stream_state& st = state();
    st.request_stop();
    join_receivers(st);
    st.ctb.clear();
    st.stop.store(0);
}

// Only waits and does not request a stop, so the threads must be ending for another reason, such
// as a stop request or a used-up cycle count. Threads never started or already joined are skipped,
// since joining them would throw.
void join_receivers(stream_state& st)
{
    for (auto& block : st.ctb) {
        if (block->thread.joinable())
            block->thread.join();
    }
}

} // namespace kvmsg
