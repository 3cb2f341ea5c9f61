#ifndef BENCH_UDP_ECHO_PEER_H
#define BENCH_UDP_ECHO_PEER_H

// The raw side of the vask benchmarks: a UDP socket on 127.0.0.1, a peer that answers every
// datagram with a reply of a fixed size (a thread, or a process of its own) and a client that
// sends prepared request bytes to a server and takes its answer, so a library call and a plain
// exchange of the same bytes can be timed in the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace benchudp {

inline int loopbackSocket()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
}

inline sockaddr_in boundAddress(int s)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Waits up to waitMs for one datagram on s and answers it with out; system calls only.
inline void answerOne(int s, int waitMs, std::vector<unsigned char>& in, const std::vector<unsigned char>& out)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    if (recvfrom(s, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0)
        sendto(s, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
}

// Answers every datagram with replyBytes bytes.
class EchoPeer {
public:
    explicit EchoPeer(std::size_t replyBytes)
        : replyBytes_(replyBytes), socket_(loopbackSocket()), thread_([this] { serve(); })
    {
    }
    ~EchoPeer()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;
    sockaddr_in address() const { return boundAddress(socket_); }

private:
    void serve()
    {
        std::vector<unsigned char> in(2048), out(replyBytes_, 7);
        while (!stop_)
            answerOne(socket_, 20, in, out);
    }

    std::size_t replyBytes_;
    int socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers every datagram with replyBytes bytes from a forked process of its own, so that a
// round trip to it crosses processes as one to a server program does (the threads of one
// process switch more cheaply). The child only makes system calls, as a child forked from a
// threaded process may, and ends with this object or with its parent.
class EchoProcess {
public:
    explicit EchoProcess(std::size_t replyBytes) : socket_(loopbackSocket())
    {
        std::vector<unsigned char> in(2048), out(replyBytes, 7);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            while (getppid() == parent)
                answerOne(socket_, 1000, in, out);
            _exit(0);
        }
    }
    ~EchoProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(socket_);
    }
    EchoProcess(const EchoProcess&) = delete;
    EchoProcess& operator=(const EchoProcess&) = delete;
    // -1 when the fork failed.
    pid_t pid() const { return pid_; }
    sockaddr_in address() const { return boundAddress(socket_); }

private:
    int socket_;
    pid_t pid_ = -1;
};

// Sends the same request to the server at 127.0.0.1:port and takes its answer whole, undecoded.
class RequestClient {
public:
    RequestClient(int port, std::vector<unsigned char> request)
        : request_(std::move(request)), socket_(loopbackSocket())
    {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    ~RequestClient() { close(socket_); }
    RequestClient(const RequestClient&) = delete;
    RequestClient& operator=(const RequestClient&) = delete;

    bool call()
    {
        if (request_.empty() ||
            sendto(socket_, request_.data(), request_.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0)
            return false;
        pollfd p{socket_, POLLIN, 0};
        return poll(&p, 1, 1000) == 1 && recv(socket_, reply_.data(), reply_.size(), 0) > 0;
    }

private:
    std::vector<unsigned char> request_;
    std::vector<unsigned char> reply_ = std::vector<unsigned char>(65536);
    sockaddr_in to_{};
    int socket_;
};

} // namespace benchudp

#endif
