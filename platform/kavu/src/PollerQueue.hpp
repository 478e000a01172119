// The queue through which other threads hand the middleware's poller its work.
#ifndef KAVU_POLLERQUEUE_HPP
#define KAVU_POLLERQUEUE_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kavu/EventLoop.hpp"
#include "kavu/KavuNimbeObject.hpp"

namespace vexa::nimbe::kavu
{

/// Commands (registrations and the like) and the messages of senders, carried out by the poller
/// in the order they were given. Only messages count against the capacity: a command is never
/// refused. Any thread fills it; the poller alone takes from it.
///
/// The waker is written only when an entry lands in an empty queue while the poller is parked
/// (LoopWaker::wakeIfParked): the poller parks before it takes the queue, so an entry that comes
/// after finds the queue empty and the poller parked and wakes it, and one that comes before is
/// taken with the rest. A poller at work takes what comes meanwhile on its next look, without a
/// wake-up: a stream of requests costs it no system call of its own.
class PollerQueue
{
public:
    /// One entry: a command, or a message of a sender.
    struct Entry
    {
        std::function<void()> command;
        std::shared_ptr<const std::string> sender;
        std::array<zmq::message_t, KavuSender::MAX_FRAMES> frames;
        std::size_t count = 0;
        std::shared_ptr<SendTicket> ticket;
    };

    PollerQueue(std::size_t capacity, std::shared_ptr<util::LoopWaker> waker);

    /// Messages it holds before a sender is refused ("kavu.sendQueueCapacity").
    std::size_t capacity() const noexcept { return m_capacity; }

    /// Any thread.
    void post(std::function<void()> command);
    /// Any thread: false, with nothing taken, when capacity() messages wait already.
    bool enqueue(const std::shared_ptr<const std::string>& sender, zmq::message_t* frames,
                 std::size_t count, std::shared_ptr<SendTicket> ticket);

    /// Any thread: whether nothing is queued and the poller is carrying nothing out: what a
    /// thread queued before it asked is done when this is true.
    bool idle() const noexcept { return m_outstanding.load() == 0; }

    /// Poller, once parked: every entry queued so far, to be carried out, then handed back with
    /// taken().
    std::vector<Entry>& take();
    /// Poller: the entries of take() are done.
    void taken();

private:
    const std::size_t m_capacity;
    const std::shared_ptr<util::LoopWaker> m_waker;
    std::mutex m_mutex;
    std::vector<Entry> m_queue;
    std::size_t m_queuedMessages = 0;
    // Entries queued or being carried out; counted down once taken() is told they are done.
    std::atomic<std::size_t> m_outstanding{0};
    // Poller: the entries being carried out; swapped with m_queue, so that neither allocates
    // once warm.
    std::vector<Entry> m_draining;
};

} // namespace vexa::nimbe::kavu

#endif // KAVU_POLLERQUEUE_HPP
