#ifndef KAVRO_TESTS_ZMQ_REP_SERVER_H
#define KAVRO_TESTS_ZMQ_REP_SERVER_H

// A ZeroMQ request/reply server for tests, running on its own thread in the test process.
// It binds tcp://127.0.0.1 on a port the system picks, records every request it gets,
// answers [header of type 5, EqData] from a table keyed by the request's address text, and
// misbehaves on request for the next replies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "kavro/Field.h"
#include "kavro/EventId.h"
#include "kavro/Structure.h"
#include "kavro/Timestamp.h"
#include "kavro/eq_data.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace kavro_test {

class ZmqRepServer {
public:
    enum class Misbehaviour {
        none,
        three_frames,    // header, data and one more frame
        wrong_type,      // header of transaction type 4
        wrong_version,   // header of version 2
        silence,         // no answer while the client waits (see silence_hold)
        slow,            // a correct answer after slow_delay
    };

    // What one request looked like on arrival.
    struct Request {
        std::size_t frame_count = 0;
        std::optional<std::uint16_t> version;            // first header field, when readable
        std::optional<kavro::ZmqMessageHeader> header;   // when the header frame decodes
        std::optional<EqData> data;                      // when the data frame decodes
        std::string problem;                             // why the request is not well formed
    };

    // A request held back by silence is answered, into the void, after silence_hold: a REP
    // socket must answer before it can take the next request.
    explicit ZmqRepServer(std::chrono::milliseconds silence_hold = std::chrono::milliseconds(1000))
        : silence_hold_(silence_hold), socket_(context_, zmq::socket_type::rep)
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        thread_ = std::thread([this] { run(); });
    }

    ~ZmqRepServer() { stop(); }

    ZmqRepServer(const ZmqRepServer&) = delete;
    ZmqRepServer& operator=(const ZmqRepServer&) = delete;

    int port() const { return port_; }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // The reply for requests whose address text is address.
    void serve(const std::string& address, const EqData& value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_[address] = value;
    }

    // The next reply misbehaves like this; replies after the queued ones are correct.
    void misbehave_next(Misbehaviour misbehaviour)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        misbehaviours_.push_back(misbehaviour);
    }

    void set_slow_delay(std::chrono::milliseconds delay)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slow_delay_ = delay;
    }

    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Waits at most timeout until count requests have arrived; whether they have.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

    // Replies sent so far, including those sent to a client that had given up, and the one
    // being sent.
    std::size_t replies_sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_sent_;
    }

    // The reply for an address the table does not know: error 1, at a fixed time.
    // (Not a NULL value: the EqData frame reader drops the header of a NULL value.)
    static EqData unknown_address_reply()
    {
        EqData reply;
        reply.set(0);
        reply.set_timestamp(kavro::Timestamp::from_nanoseconds(1700000000000000000));
        reply.set_event_id(kavro::EventId(1));
        reply.error(1);
        return reply;
    }

    static zmq::message_t frame_of(const kavro::Structure& structure)
    {
        kavro::Serializer<kavro::VectorStorage> writer;
        writer.write(structure);
        return zmq::message_t(writer.storage().data(), writer.storage().size());
    }

    static zmq::message_t frame_of(const EqData& data)
    {
        kavro::Serializer<kavro::VectorStorage> writer;
        writer.write(data);
        return zmq::message_t(writer.storage().data(), writer.storage().size());
    }

    static kavro::Structure reply_header(std::uint16_t version, kavro::ZmqTransactionType type)
    {
        return kavro::Structure{
            kavro::Field("version", version),
            kavro::Field("type", static_cast<std::uint16_t>(type)),
            kavro::Field("uid", std::uint32_t(0)),
            kavro::Field("gid", std::uint32_t(0)),
            kavro::Field("address", std::string()),
            kavro::Field("server", std::string("ZMQ.TEST.SERVER")),
        };
    }

private:
    static constexpr std::chrono::milliseconds poll_interval{20};

    void run()
    {
        while (!should_stop()) {
            zmq_pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, static_cast<long>(poll_interval.count())) <= 0)
                continue;
            std::vector<zmq::message_t> frames;
            if (!zmq::recv_multipart(socket_, std::back_inserter(frames), zmq::recv_flags::dontwait))
                continue;
            Request request = inspect(frames);
            EqData value = reply_for(request);
            Misbehaviour misbehaviour = next_misbehaviour();
            record(std::move(request));
            answer(misbehaviour, value);
        }
    }

    static Request inspect(const std::vector<zmq::message_t>& frames)
    {
        Request request;
        request.frame_count = frames.size();
        if (frames.size() != 2) {
            request.problem = "request has " + std::to_string(frames.size()) + " frames";
            return request;
        }
        try {
            kavro::Deserializer reader(bytes_of(frames[0]));
            const kavro::Structure fields = reader.read(kavro::Owning::no, kavro::Type<kavro::Structure>{});
            if (fields.size() > 0)
                request.version = fields[0].front<std::uint16_t>();
            reader.reset(bytes_of(frames[0]));
            request.header = reader.read(kavro::Type<kavro::ZmqMessageHeader>{});
            const auto type = static_cast<unsigned>(request.header->type);
            if (type < 1 || type > 3)
                request.problem = "request has transaction type " + std::to_string(type);
            reader.reset(bytes_of(frames[1]));
            request.data = reader.read(kavro::Type<EqData>{});
        } catch (const std::exception& error) {
            request.problem = error.what();
        }
        return request;
    }

    static tovel::span<const char> bytes_of(const zmq::message_t& frame)
    {
        return tovel::span<const char>(frame.data<char>(), frame.size());
    }

    EqData reply_for(const Request& request) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request.header) {
            const auto found = table_.find(request.header->address);
            if (found != table_.end())
                return found->second;
        }
        return unknown_address_reply();
    }

    Misbehaviour next_misbehaviour()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (misbehaviours_.empty())
            return Misbehaviour::none;
        const Misbehaviour next = misbehaviours_.front();
        misbehaviours_.pop_front();
        return next;
    }

    void record(Request request)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(request));
        }
        changed_.notify_all();
    }

    void answer(Misbehaviour misbehaviour, const EqData& value)
    {
        using kavro::ZmqTransactionType;
        std::vector<zmq::message_t> frames;
        switch (misbehaviour) {
        case Misbehaviour::silence:
            if (!pause(silence_hold_))
                return;
            break;
        case Misbehaviour::slow:
            if (!pause(slow_delay()))
                return;
            break;
        default:
            break;
        }
        const std::uint16_t version = misbehaviour == Misbehaviour::wrong_version ? 2 : kavro::zmq_message_version;
        const ZmqTransactionType type =
            misbehaviour == Misbehaviour::wrong_type ? ZmqTransactionType::publish : ZmqTransactionType::reply;
        frames.push_back(frame_of(reply_header(version, type)));
        frames.push_back(frame_of(value));
        if (misbehaviour == Misbehaviour::three_frames)
            frames.emplace_back(std::string("extra"));
        // Counted before it goes: a client may hold the reply before send_multipart returns.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++replies_sent_;
        }
        zmq::send_multipart(socket_, frames);
    }

    std::chrono::milliseconds slow_delay() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return slow_delay_;
    }

    // Waits for the duration unless the server stops first; whether it waited it out.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !changed_.wait_for(lock, duration, [this] { return stopping_; });
    }

    bool should_stop() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    const std::chrono::milliseconds silence_hold_;
    zmq::context_t context_;
    zmq::socket_t socket_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, EqData> table_;
    std::deque<Misbehaviour> misbehaviours_;
    std::chrono::milliseconds slow_delay_{600};
    std::vector<Request> requests_;
    std::size_t replies_sent_ = 0;

    std::thread thread_;
};

} // namespace kavro_test

#endif
