/*
 * Keeps one socket's output state across non-blocking sends. write first pushes out the kept end
 * of a cut line through sendRest, and both report to noRoom when the socket is full. A stall or
 * failure is final for the object; only SessionOutputs, by replacing it, lets the socket number
 * start again.
 */
#include "ttycmd_session_output.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>

#include "vask/syslib_time.h"

namespace vask {

void SessionOutput::write(const char* text, std::size_t length)
{
    if (stalled_ || failure_ != 0 || text == nullptr || length == 0)
        return;
    if (!rest_.empty()) {
        sendRest();
        if (!rest_.empty()) {
            ++skipped_;
            return;
        }
        if (failure_ != 0)
            return;
    }
    const std::size_t taken = send(text, length);
    if (failure_ != 0 || taken == length)
        return;
    // If 60 bytes of a 100-byte line are taken, the other 40 are kept and nothing counts as
    // skipped. If none are taken, the whole line is dropped and counted.
    if (taken > 0)
        rest_.assign(text + taken, length - taken);
    else
        ++skipped_;
    noRoom();
}

void SessionOutput::sendRest()
{
    if (rest_.empty() || stalled_ || failure_ != 0)
        return;
    rest_.erase(0, send(rest_.data(), rest_.size()));
    if (!rest_.empty() && failure_ == 0)
        noRoom();
}

void SessionOutput::describeStall(char* text, std::size_t size) const
{
    std::snprintf(text, size, "it took no output for %lld s (%d lines skipped)", stalled_after_ms / 1000, skipped_);
}

std::size_t SessionOutput::send(const char* text, std::size_t length)
{
    std::size_t taken = 0;
    while (taken < length) {
        // A session that is gone must not end the process with SIGPIPE.
        const ssize_t n = ::send(socket_, text + taken, length - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            failure_ = errno;
        break;
    }
    // One accepted byte is enough to end the wait, so a slow reader that still takes something
    // isn't given up.
    if (taken > 0) {
        waiting_ = false;
        skipped_ = 0;
    }
    return taken;
}

void SessionOutput::noRoom()
{
    const timespec now = monotonicNow();
    // The first call only starts the clock; a later one decides. With no progress, calls at 0, 4
    // and 10 s mark the stall at the third.
    if (!waiting_) {
        waiting_ = true;
        waitingSince_ = now;
        return;
    }
    if (elapsedMilliseconds(waitingSince_, now) >= stalled_after_ms)
        stalled_ = true;
}

// The reference holds only until the list next grows or shrinks.
SessionOutput& SessionOutputs::of(int socket)
{
    for (SessionOutput& output : outputs_)
        if (output.socket() == socket)
            return output;
    outputs_.emplace_back(socket);
    return outputs_.back();
}

void SessionOutputs::restart(int socket)
{
    // Without this, a reused socket number would inherit the old session's cut line, failure or
    // stall.
    forget(socket);
    outputs_.emplace_back(socket);
}

void SessionOutputs::forget(int socket)
{
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it)
        if (it->socket() == socket) {
            outputs_.erase(it);
            return;
        }
}

} // namespace vask
