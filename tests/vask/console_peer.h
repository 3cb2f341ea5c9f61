#ifndef TESTS_VASK_CONSOLE_PEER_H
#define TESTS_VASK_CONSOLE_PEER_H

// A console peer of a server: a remote console on its debug port from 127.0.0.1, or a local
// session on its console pipe, with a receive buffer of 4 kB that it reads only when the test
// asks, so that the server's output for it fills the connection at once. It can flood the
// server with a command from a thread of its own; every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "vask/ttycmd.h"

namespace vasktest {

class ConsolePeer {
public:
    static constexpr int receiveBuffer = 4096;

    // A remote console on the port of 127.0.0.1.
    explicit ConsolePeer(int port)
    {
        sck_ = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(sck_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(sck_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(sck_);
            sck_ = -1;
        }
    }

    // A local session on the console pipe at the path.
    explicit ConsolePeer(const std::string& pipePath)
    {
        sck_ = pipeConnect(pipePath.c_str());
        if (sck_ <= 0)
            sck_ = -1;
        else
            setsockopt(sck_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }

    ~ConsolePeer()
    {
        stopFlood();
        if (sck_ >= 0)
            close(sck_);
    }
    ConsolePeer(const ConsolePeer&) = delete;
    ConsolePeer& operator=(const ConsolePeer&) = delete;

    bool connected() const { return sck_ >= 0; }

    // Sends the command without waiting: false when the connection cannot take it now.
    bool command(const char* text)
    {
        const std::size_t length = std::strlen(text);
        return send(sck_, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }

    // Sends the command count times from a thread of its own, one at a time, each once the
    // connection takes it; it ends early when the connection fails.
    void flood(const char* text, int count)
    {
        stopFlood();
        stop_ = false;
        sent_ = 0;
        flooder_ = std::thread([this, command = std::string(text), count] {
            while (!stop_ && sent_ < count) {
                const ssize_t n = send(sck_, command.data(), command.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return;
                if (n > 0)
                    ++sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(n > 0 ? 1 : 5));
            }
        });
    }
    int floodSent() const { return sent_; }

    // Waits at most ms for the flood to have sent what it was given.
    bool floodEnds(int count, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (sent_ < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sent_ >= count;
    }

    void stopFlood()
    {
        stop_ = true;
        if (flooder_.joinable())
            flooder_.join();
    }

    // What has come, read for at most ms, or less once nothing has come for quietMs; *closed
    // tells whether the server has closed the connection (end of input or an error).
    std::string read(int ms, bool* closed = nullptr, int quietMs = 50)
    {
        std::string text;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto quietSince = std::chrono::steady_clock::now();
        while (!ended && std::chrono::steady_clock::now() < deadline &&
               std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(quietMs)) {
            pollfd entry{sck_, POLLIN, 0};
            if (poll(&entry, 1, 5) != 1)
                continue;
            char buffer[4096];
            const ssize_t got = recv(sck_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
                quietSince = std::chrono::steady_clock::now();
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ended = true;
            }
        }
        if (closed != nullptr)
            *closed = ended;
        return text;
    }

    // Reads until the server has closed the connection, at most ms: whether it did.
    bool readUntilClosed(int ms)
    {
        bool closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed && std::chrono::steady_clock::now() < deadline)
            read(100, &closed);
        return closed;
    }

    // Ends the connection at once: a server send that waits for room then fails.
    void hangUp()
    {
        stopFlood();
        if (sck_ < 0)
            return;
        linger abort{1, 0};
        setsockopt(sck_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(sck_);
        sck_ = -1;
    }

private:
    int sck_ = -1;
    std::thread flooder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
};

} // namespace vasktest

#endif
