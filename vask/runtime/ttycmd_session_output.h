#ifndef VASK_RUNTIME_TTYCMD_SESSION_OUTPUT_H
#define VASK_RUNTIME_TTYCMD_SESSION_OUTPUT_H

// Console output to one session's socket that never waits for room: the writers hold the log
// lock and the send lock, which every thread that logs needs and the server cycle holds while
// it runs a console command. A line the socket has no room for is skipped whole. A line the
// socket took only part of keeps its end, which goes out before any later line once room
// comes, so that the session reads whole lines only (some of them missing). A session whose
// socket has taken nothing while output waited for it, for stalled_after_ms, is given up: its
// writers skip it until the network intake closes it.

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace vask {

// A console reader that is alive empties its socket within moments of a burst of output; one
// held by its user (a terminal paused, a scroll-back read) keeps its session this long and
// loses only the lines that came meanwhile. A reader that is dead or never reads costs one
// failed send a line until then, and nothing waits for it. Measured on the library's monotonic
// clock, which tests drive through its seam.
constexpr long long stalled_after_ms = 10000;

class SessionOutput {
public:
    explicit SessionOutput(int socket) : socket_(socket) {}

    int socket() const { return socket_; }
    // Sends the end of a cut line first; the text goes only when that end has gone and only
    // as far as the socket takes it.
    void write(const char* text, std::size_t length);
    // The end of a cut line, as far as room has come.
    void sendRest();
    bool stalled() const { return stalled_; }
    // The error of a failed send (the peer is gone; its hang-up ends the session), or 0. The
    // session takes no output once a send failed.
    int failure() const { return failure_; }
    // Why the session was given up.
    void describeStall(char* text, std::size_t size) const;

private:
    // The bytes the socket took without waiting; a failure other than no room is kept.
    std::size_t send(const char* text, std::size_t length);
    // Output waits that the socket could not take.
    void noRoom();

    int socket_;
    std::string rest_;              // the end of a cut line, at most one line
    bool waiting_ = false;          // output has waited for room since waitingSince_
    timespec waitingSince_{};
    int skipped_ = 0;               // lines skipped since the socket last took output
    bool stalled_ = false;
    int failure_ = 0;
};

// The outputs of the sessions of one kind, by socket; each list is guarded by the lock its
// writers walk it under.
class SessionOutputs {
public:
    // The socket's, a fresh one when it has none.
    SessionOutput& of(int socket);
    // A fresh one: a new session on the socket's number.
    void restart(int socket);
    void forget(int socket);
    std::vector<SessionOutput>& all() { return outputs_; }

private:
    std::vector<SessionOutput> outputs_;
};

} // namespace vask

#endif
