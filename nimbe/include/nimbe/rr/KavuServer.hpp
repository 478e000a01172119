// The executor of the middleware's request/reply server, and the server itself.
#ifndef NIMBE_RR_KAVUSERVER_HPP
#define NIMBE_RR_KAVUSERVER_HPP

#include <functional>
#include <thread>
#include <utility>

#include <boost/thread/executors/basic_thread_pool.hpp>
#include <boost/thread/sync_queue.hpp>

namespace vexa::nimbe::rr::detail {

/// A thread pool without worker threads, bound to the thread of the server loop (which its
/// names call the poller's): a closure submitted on that thread runs at once; one
/// submitted on any other thread is queued and the server loop is woken, and the loop runs it
/// (try_executing_one) on its own thread, the only thread that touches the server socket.
class pollable_thread_pool : public boost::executors::basic_thread_pool
{
public:
    pollable_thread_pool(std::thread::id pollerThreadId, std::function<void()> wakeupPollerFunction)
        : boost::executors::basic_thread_pool(0), m_pollerThreadId(pollerThreadId),
          m_wakeupPollerFunction(std::move(wakeupPollerFunction))
    {
    }

    /// Runs \p closure now when called on the server loop's thread, else queues it and wakes
    /// the loop. A closure submitted after the server closed is dropped: its reply can no longer
    /// be sent, and throwing here would reach whatever thread completed the service's future
    /// (often a promise's destructor, where a throw ends the process).
    template <typename Closure>
    void submit(Closure&& closure)
    {
        if (std::this_thread::get_id() == m_pollerThreadId) {
            // Only while the loop serves is this the loop's thread: once it has ended, the pool
            // is closed, and the id may be the thread's after run() or another thread's (an
            // ended thread's id is given to a later one), on which no reply may be sent.
            if (closed()) {
                return;
            }
            closure();
            return;
        }
        try {
            boost::executors::basic_thread_pool::submit(std::forward<Closure>(closure));
        } catch (const boost::sync_queue_is_closed&) {
            return;
        }
        m_wakeupPollerFunction();
    }

    std::thread::id pollerThreadId() const noexcept { return m_pollerThreadId; }

private:
    std::thread::id m_pollerThreadId;
    std::function<void()> m_wakeupPollerFunction;
};

} // namespace vexa::nimbe::rr::detail

#include "kavu/KavuServer.hpp"

#endif // NIMBE_RR_KAVUSERVER_HPP
