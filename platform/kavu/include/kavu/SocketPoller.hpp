// Waiting for ZeroMQ sockets and plain descriptors with one poll() system call per wait.
#ifndef KAVU_SOCKETPOLLER_HPP
#define KAVU_SOCKETPOLLER_HPP

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include <zmq.hpp>

namespace vexa::nimbe::util
{

/// Waits as zmq::poll does, for less. zmq::poll reads the state of every socket (ZMQ_EVENTS,
/// a few system calls inside libzmq each) before it waits and again after; here a socket is
/// watched through its descriptor (ZMQ_FD), which only tells that its state may have changed,
/// and its state is read only when that descriptor fired or when the socket was used since its
/// state was last read. So an idle socket costs nothing per wait.
///
/// The one rule for the caller: a socket that it sends on, receives from or asks ZMQ_EVENTS of
/// is marked used (markUsed) before the next wait, unless its last call was a receive that
/// found nothing or a ZMQ_EVENTS read without ZMQ_POLLIN: only these leave its descriptor
/// armed for what comes next. Plain descriptors are looked at in every wait. One thread.
class SocketPoller
{
public:
    /// Waits for \p items from now on (zmq::pollitem_t as for zmq::poll: a socket, or a
    /// descriptor with a null socket, and the events asked for). Every socket counts as used.
    /// \throws zmq::error_t when a socket's descriptor cannot be read.
    void reset(const zmq::pollitem_t* items, std::size_t count);
    /// As above, for sockets that other threads use as well, each under a mutex of its own:
    /// the socket of item i is touched only while \p guards[i] is held, when that is not null
    /// (\p guards holds \p count pointers). A thread that sends on such a socket reads its state
    /// after the send, under the same mutex, and has it read here (markUsed, through whatever
    /// tells the poller's thread) when that shows ZMQ_POLLIN.
    void reset(const zmq::pollitem_t* items, std::size_t count, std::mutex* const* guards);

    /// The items; revents as the last wait set them.
    zmq::pollitem_t* items() { return m_items.data(); }
    std::size_t size() const { return m_items.size(); }

    /// The socket of item \p index was used: its state is read before the next wait.
    void markUsed(std::size_t index) { m_used[index] = 1; }

    /// Sets every item's revents as zmq::poll would and returns the number of ready items. A
    /// socket whose state must be read and shows an event returns at once; otherwise it polls
    /// without waiting for \p spin, then waits up to \p timeout (negative: no limit). A wait
    /// that a signal ends, or a descriptor that fired with no event behind it, returns 0.
    /// \throws zmq::error_t when a socket's state cannot be read (ETERM once its context ends).
    int poll(std::chrono::microseconds spin, std::chrono::milliseconds timeout);

private:
    // Reads the state of socket item \p index into its revents.
    void readState(std::size_t index);

    std::vector<zmq::pollitem_t> m_items;
    std::vector<pollfd> m_fds;
    std::vector<char> m_used;
    // Per item, the mutex its socket is used under, if any.
    std::vector<std::mutex*> m_guards;
};

} // namespace vexa::nimbe::util

#endif // KAVU_SOCKETPOLLER_HPP
