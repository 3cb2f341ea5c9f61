#ifndef KAVRO_TESTS_ZMQ_PUB_SERVER_H
#define KAVRO_TESTS_ZMQ_PUB_SERVER_H

// A ZeroMQ publisher for tests, running on its own thread in the test process. It binds
// tcp://127.0.0.1 on a given port (a server's port + 1) and sends, every round, a heartbeat
// "* N" while heartbeats are on and one data message per stream [topic plus one zero byte,
// header of transaction type 4, EqData]; messages asked for once (well formed or not) go out
// at the start of the next round, in the order asked. Silence is no heartbeats, no streams.
//
// A subscriber's first messages are lost until its subscription reaches the publisher, so
// tests stream until something arrives and only then rely on single messages.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "kavro/Field.h"
#include "kavro/Structure.h"
#include "kavro/eq_data.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "zmq/zmq_rep_server.h"

namespace kavro_test {

class ZmqPubServer {
public:
    using Frames = std::vector<std::string>;

    // Throws zmq::error_t when the port cannot be bound (for example when it is taken).
    explicit ZmqPubServer(int port, std::chrono::milliseconds round = std::chrono::milliseconds(20))
        : round_(round), socket_(context_, zmq::socket_type::pub), port_(port)
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind("tcp://127.0.0.1:" + std::to_string(port));
        thread_ = std::thread([this] { run(); });
    }

    ~ZmqPubServer() { stop(); }

    ZmqPubServer(const ZmqPubServer&) = delete;
    ZmqPubServer& operator=(const ZmqPubServer&) = delete;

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

    // Heartbeats "* number" every round, or none.
    void set_heartbeats(bool on, std::int64_t number = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heartbeats_ = on;
        heartbeat_number_ = number;
    }

    // The data message of topic every round, replacing an earlier stream of that topic.
    void stream(const std::string& topic, const EqData& value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_[topic] = data_message(topic, value);
    }

    void stop_stream(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.erase(topic);
    }

    // No heartbeats, no streams; messages asked for once still go out.
    void silence()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heartbeats_ = false;
        streams_.clear();
    }

    // One message of these frames, sent at the start of the next round.
    void send_once(Frames frames)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        once_.push_back(std::move(frames));
    }

    // Rounds completed so far.
    std::uint64_t rounds() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return rounds_;
    }

    // Waits until count more rounds have gone out (messages asked for once included).
    bool wait_rounds(std::uint64_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t target = rounds_ + count;
        return changed_.wait_for(lock, timeout, [&] { return rounds_ >= target || stopping_; });
    }

    // --- Message frames -----------------------------------------------------------------

    static std::string topic_frame(const std::string& topic) { return topic + std::string(1, '\0'); }

    static std::string header_frame(kavro::ZmqTransactionType type)
    {
        return bytes_of(ZmqRepServer::reply_header(kavro::zmq_message_version, type));
    }

    static std::string data_frame(const EqData& value)
    {
        kavro::Serializer<kavro::VectorStorage> writer;
        writer.write(value);
        return std::string(writer.storage().data(), writer.storage().size());
    }

    // [topic plus zero byte, header of type 4, EqData]
    static Frames data_message(const std::string& topic, const EqData& value)
    {
        return {topic_frame(topic), header_frame(kavro::ZmqTransactionType::publish), data_frame(value)};
    }

    static std::string bytes_of(const kavro::Structure& structure)
    {
        kavro::Serializer<kavro::VectorStorage> writer;
        writer.write(structure);
        return std::string(writer.storage().data(), writer.storage().size());
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            std::vector<Frames> batch;
            batch.swap(once_);
            if (heartbeats_)
                batch.push_back({"* " + std::to_string(heartbeat_number_)});
            for (const auto& entry : streams_)
                batch.push_back(entry.second);
            lock.unlock();
            for (const Frames& frames : batch)
                send(frames);
            lock.lock();
            ++rounds_;
            changed_.notify_all();
            changed_.wait_for(lock, round_, [this] { return stopping_; });
        }
    }

    void send(const Frames& frames)
    {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const bool last = i + 1 == frames.size();
            zmq::message_t frame(frames[i].data(), frames[i].size());
            socket_.send(frame, last ? zmq::send_flags::none : zmq::send_flags::sndmore);
        }
    }

    const std::chrono::milliseconds round_;
    zmq::context_t context_;
    zmq::socket_t socket_;
    const int port_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool heartbeats_ = false;
    std::int64_t heartbeat_number_ = 1;
    std::map<std::string, Frames> streams_;
    std::vector<Frames> once_;
    std::uint64_t rounds_ = 0;

    std::thread thread_;
};

// A REP server on a port the system picks and a publisher one above it, as a ZeroMQ server
// of this system listens. A taken port + 1 makes another try, a bounded number of times.
struct ZmqServerPair {
    ZmqServerPair()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto rep = std::make_unique<ZmqRepServer>();
            try {
                pub = std::make_unique<ZmqPubServer>(rep->port() + 1);
                this->rep = std::move(rep);
                return;
            } catch (const zmq::error_t&) {
            }
        }
        throw std::runtime_error("no free port pair for the ZeroMQ test servers");
    }

    // The server's port, the one a connection info names.
    int port() const { return rep->port(); }

    std::unique_ptr<ZmqRepServer> rep;
    std::unique_ptr<ZmqPubServer> pub;
};

} // namespace kavro_test

#endif
