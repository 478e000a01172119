// A client's way from the caller's thread straight to its connection's socket, past the
// poller's queue.
#ifndef KAVU_SENDLANE_HPP
#define KAVU_SENDLANE_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include <zmq.hpp>

#include "PollerQueue.hpp"
#include "kavu/EventLoop.hpp"
#include "kavu/KavuNimbeObject.hpp"

namespace vexa::nimbe::kavu
{

/// Requests from this many bytes in their last frame are large: they leave through the
/// poller, which keeps what they lend to ZeroMQ within its budget (see ClientConnection).
inline constexpr std::size_t LARGE_REQUEST_BYTES = 1024;

/// Shared by one sender and its client's connection. While the poller is parked with nothing
/// queued for it and no reply to come on the connection, a request goes out on the caller's
/// thread: the caller sends it on the connection's socket itself, under the lane's mutex, and
/// neither wakes the poller nor costs it a system call. Otherwise (the poller at work, anything
/// in its queue, replies to come, no connected server, requests held, a large request, a full
/// socket) it takes the queue as before: so what one thread gives the middleware is carried out
/// in the order it was given. With replies to come the poller wakes for them anyway and takes
/// the requests queued meanwhile with them, several in one round: sent one by one instead, each
/// would cost the caller, ZeroMQ's thread and the server a round of their own.
///
/// The poller does everything it does with the socket (sends, receives, its state, its
/// replacement) under the mutex, and opens the lane (gives it the socket) only while its
/// server is connected and nothing is held; it closes it under the mutex before anything else.
/// Lock order: the lane's mutex, then a client's request map, then a ticket's.
class SendLane
{
public:
    /// A request left on the connection; a message came on it; a new connection starts.
    void left() noexcept { m_unanswered.fetch_add(1); }
    void answered() noexcept { m_unanswered.fetch_sub(1); }
    void restart() noexcept { m_unanswered.store(0); }

    /// Any thread: sends \p frames (a request with its \p ticket) straight to the connection's
    /// socket when it may. \returns true when the request was dealt with: sent, or not to leave
    /// (withdrawn already, or lost to a failed send, its loss handler run on this thread); false
    /// when it takes the queue, its frames and ticket as they were.
    bool trySend(zmq::message_t* frames, std::size_t count, SendTicket& ticket,
                 const PollerQueue& queue, util::LoopWaker& waker);

    /// The mutex under which the socket is used.
    std::mutex& mutex() noexcept { return m_mutex; }

    /// Poller, holding the mutex: requests may go to \p socket from now on (null: none may),
    /// whose handshake with its server was done at \p connectedAt.
    void open(zmq::socket_t* socket,
              std::chrono::steady_clock::time_point connectedAt = {}) noexcept
    {
        m_socket = socket;
        m_connectedAt = connectedAt;
    }

    /// Poller: whether a direct send has left input to read since it last asked (the send may
    /// have taken the signal of the socket's descriptor).
    bool takeUsed() noexcept { return m_used.load() && m_used.exchange(false); }

    /// The poller's thread calls this once: no request takes the lane from it.
    static void onPollerThread() noexcept;

private:
    std::mutex m_mutex;
    // Guarded by m_mutex; set by the poller only.
    zmq::socket_t* m_socket = nullptr;
    std::chrono::steady_clock::time_point m_connectedAt;
    std::atomic<bool> m_used{false};
    // Requests that left on the connection less the messages that came on it.
    std::atomic<long> m_unanswered{0};
};

} // namespace vexa::nimbe::kavu

#endif // KAVU_SENDLANE_HPP
