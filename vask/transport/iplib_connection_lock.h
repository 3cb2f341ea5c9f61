#ifndef VASK_TRANSPORT_IPLIB_CONNECTION_LOCK_H
#define VASK_TRANSPORT_IPLIB_CONNECTION_LOCK_H

// One packet at a time on a connection. A packet that leaves in pieces holds its connection's
// send lock from its first byte to its last, so that no other sender's bytes come between
// them, while hSndMutex is let go whenever the packet waits for room: a slow connection holds
// up the senders of that connection only.
//
// Lock order: a connection's send lock, then hSndMutex, then hTcpBucketMutex. Nobody takes a
// connection's send lock while holding either of the others, and the close path takes neither
// a connection's send lock nor hSndMutex: a connection closed by another thread while one of
// its packets waits for room is closed at once, and the sender finds its socket gone when it
// looks again.
//
// The lock is keyed by the socket number and kept apart from the connection's bucket, whose
// freeing it thus never meets.

namespace vask {

class ConnectionSendLock {
public:
    // A lock that is not wanted (a datagram socket, which takes every packet whole) is had at
    // once.
    ConnectionSendLock(int socket, bool wanted) : socket_(socket), wanted_(wanted) {}
    ~ConnectionSendLock() { release(); }
    ConnectionSendLock(const ConnectionSendLock&) = delete;
    ConnectionSendLock& operator=(const ConnectionSendLock&) = delete;

    // Waits at most ms milliseconds (negative: without limit) for another sender's packet on
    // the connection to be out: false when it is not.
    bool take(int ms);
    void release();

    struct Holder;  // the lock of one socket number

private:
    int socket_;
    bool wanted_;
    Holder* holder_ = nullptr;
};

} // namespace vask

#endif
