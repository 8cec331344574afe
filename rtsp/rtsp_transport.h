#pragma once
// The control connection of an RTSP client, whatever carries it. The client
// only ever sends whole requests and lets the transport deliver received
// bytes to its demultiplexer; plain TCP is one implementation, the HTTP and
// WebSocket tunnels fit behind the same two operations.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class RtspRxDemux;

class RtspTransport {
public:
    virtual ~RtspTransport() = default;

    // The descriptor the receive thread waits on for input.
    virtual int control_fd() const = 0;
    // Reads what the connection has and delivers it to `demux`: 2 when the
    // session goes on, -1 when the connection ended or failed.
    virtual int receive(RtspRxDemux& demux) = 0;
    // Writes `len` bytes whole, as one unit with respect to every other
    // writer of the connection, within `timeout_ms` (waiting for the other
    // writers included). Returns the bytes written: less than `len` when
    // they could not all be written (the connection is then unusable).
    virtual int send(const char* data, int len, int timeout_ms) = 0;
    // The same write for a caller that already holds the write lock (the
    // RTP senders): the pieces of `iov` go out as one unit.
    virtual int send_locked(const iovec* iov, int iovcnt, int timeout_ms) = 0;
    // Bytes already taken off the connection (behind a tunnel's answer, or
    // decrypted and held by TLS) that a wait on control_fd() does not
    // signal: receive() is to be called without waiting.
    virtual bool buffered() const { return false; }
    // Wakes a blocked reader and makes later writes fail; the descriptor
    // stays open, so its number cannot be reused while others hold it.
    virtual void shutdown() = 0;
    // Releases the descriptor. Only after every user is done with it.
    virtual void close() = 0;
    // True when the bytes are encrypted on the wire.
    virtual bool encrypted() const = 0;
};

// How long a whole request may take to be written before the connection is
// given up.
constexpr int kRtspSendTimeoutMs = 10000;
// TEARDOWN only asks the server to let go early; the session ends on our
// side whatever happens, so a server that does not take it at once is not
// waited for (stopping a pusher must stay quick).
constexpr int kRtspTeardownTimeoutMs = 300;

// Plain TCP. Owns `fd` from here on; `write_lock` is held for every write,
// the lock the RTP senders sharing the connection hold per packet.
std::unique_ptr<RtspTransport> rtsp_make_tcp_transport(int fd, std::timed_mutex& write_lock);

// Runs `write(time_left_ms)` holding `lock`, which is waited for at most
// `timeout_ms`; the wait is taken off the time the write has. 0 when the lock
// could not be had in time (nothing written).
template <class Write>
int rtsp_write_under_lock(std::timed_mutex& lock, int timeout_ms, Write&& write)
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::timed_mutex> guard(lock, std::defer_lock);
    if (!guard.try_lock_for(std::chrono::milliseconds(timeout_ms))) {
        return 0;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return write(timeout_ms - static_cast<int>(waited.count()));
}

// Writes all `len` bytes on a stream socket: short writes are continued,
// interruptions retried, a full send buffer waited for (at most `timeout_ms`
// in all). Returns the bytes written (== len on success).
int rtsp_send_all(int fd, const char* data, int len, int timeout_ms);
