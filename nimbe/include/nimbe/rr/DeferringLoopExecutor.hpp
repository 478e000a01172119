// The executor of an asynchronous client's reply continuations.
#ifndef NIMBE_RR_DEFERRINGLOOPEXECUTOR_HPP
#define NIMBE_RR_DEFERRINGLOOPEXECUTOR_HPP

#include <semaphore.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/executors/work.hpp>

#include "nimbe/util/DeferralRound.hpp"

namespace vexa::nimbe::rr
{

/// The loop executor of a client's reply continuations: a queue of closures that one thread
/// runs in the order they were submitted (loop), refusing submissions once closed and running
/// what is queued before its loop ends, as Boost's loop executor does, with fewer hand-offs.
/// The thread that runs the loop is woken only when it waits, and is told after the queue's
/// lock is let go, so that it finds the lock free: one wake-up per hand-off. It waits on a
/// semaphore outside the lock rather than on a condition: a thread woken from a condition takes
/// its lock back marked as awaited, and lets it go with a system call even when nobody waits
/// for it. A thread inside a DeferralRound (the poller reading every reply that is ready)
/// queues its closures at once but wakes the loop only when the round ends: once per round
/// rather than once per reply.
/// Queued closures are kept in storage that is used again, so that a warm executor allocates
/// nothing of its own.
///
/// Threading: submit and close from any thread; loop on the thread that runs the executor,
/// try_executing_one on that thread too (from inside a closure) or on any thread while no loop
/// runs.
class DeferringLoopExecutor : public std::enable_shared_from_this<DeferringLoopExecutor>,
                              public util::DeferralRound::Holder
{
public:
    using work = boost::executors::work;

    /// \throws std::system_error when its semaphore cannot be made.
    DeferringLoopExecutor()
    {
        if (::sem_init(&m_wake, 0, 0) != 0) {
            throw std::system_error(errno, std::generic_category(), "sem_init");
        }
    }
    DeferringLoopExecutor(const DeferringLoopExecutor&) = delete;
    DeferringLoopExecutor& operator=(const DeferringLoopExecutor&) = delete;

    /// Closes it; closures still queued are dropped without running.
    ~DeferringLoopExecutor()
    {
        close();
        (void)::sem_destroy(&m_wake);
    }

    /// Queues \p closure. \throws boost::sync_queue_is_closed once closed (the closure is
    /// dropped).
    template <typename Closure> void submit(Closure&& closure)
    {
        util::DeferralRound* round = util::DeferralRound::current();
        std::shared_ptr<DeferringLoopExecutor> woken;
        bool enlist = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_closed) {
                throw boost::sync_queue_is_closed();
            }
            m_queue.emplace_back(std::forward<Closure>(closure));
            if (m_parked) {
                if (round == nullptr) {
                    m_parked = false;
                    if (!wakeAfter(lock, woken)) {
                        return;
                    }
                } else if (!m_enlisted) {
                    m_enlisted = true;
                    enlist = true;
                }
            }
        }
        if (woken) {
            wake();
        }
        if (enlist) {
            round->enlist(weak_from_this());
        }
    }

    /// No further submissions; a waiting loop runs what is queued and ends.
    void close()
    {
        std::shared_ptr<DeferringLoopExecutor> woken;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_closed = true;
            if (!m_parked) {
                return;
            }
            m_parked = false;
            if (!wakeAfter(lock, woken)) {
                return;
            }
        }
        wake();
    }

    /// Whether it refuses submissions.
    bool closed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }

    /// Runs the closures one at a time in the order they were submitted, waiting while none is
    /// queued, until it is closed and nothing is left. A closure that throws ends the process
    /// (std::terminate), as with a thread.
    void loop()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_queue.empty() && !m_closed) {
                    // Whoever unparks it posts once: one wait for each park.
                    m_parked = true;
                    lock.unlock();
                    waitForWake();
                    continue;
                }
                if (m_queue.empty()) {
                    return; // closed and drained
                }
                // The whole queue at once: the submitters meet the lock once per batch.
                m_running.swap(m_queue);
            }
            m_next = 0;
            while (m_next < m_running.size()) {
                run(m_running[m_next++]);
            }
            m_running.clear();
        }
    }

    /// Runs the next closure: of the batch that the loop is running (when called from one of
    /// its closures, as a client closed from a continuation runs what is queued), else the
    /// oldest queued. \returns false when none is left.
    bool try_executing_one()
    {
        if (m_next < m_running.size()) {
            run(m_running[m_next++]);
            return true;
        }
        work next;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) {
                return false;
            }
            next = std::move(m_queue.front());
            m_queue.erase(m_queue.begin());
        }
        run(next);
        return true;
    }

    /// Whether the loop waits for a closure (tests).
    bool parked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parked;
    }

private:
    // The round that queued closures while the loop was parked has ended: one wake-up for them.
    // The round holds a share of the executor for the call.
    void roundEnded() noexcept override
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_enlisted = false;
            if (m_parked && !m_queue.empty()) {
                m_parked = false;
                wake = true;
            }
        }
        if (wake) {
            this->wake();
        }
    }

    // The loop is to be woken, \p lock held. A loop woken may run out and let go of the last
    // share of the executor at once: the wake-up, given after the lock is let go, holds a share
    // itself (\p woken), and true is returned. An executor that no shared_ptr owns (its owner
    // keeps it alive) is woken here, under the lock, and false is returned.
    bool wakeAfter(std::unique_lock<std::mutex>& lock, std::shared_ptr<DeferringLoopExecutor>& woken)
    {
        (void)lock;
        woken = weak_from_this().lock();
        if (woken) {
            return true;
        }
        wake();
        return false;
    }

    // The parked loop goes on (it was unparked under the lock).
    void wake() noexcept { (void)::sem_post(&m_wake); }

    void waitForWake() noexcept
    {
        while (::sem_wait(&m_wake) != 0 && errno == EINTR) {
        }
    }

    // Runs \p queued and lets it go at once (what it holds, a continuation's state, with it).
    static void run(work& queued) noexcept
    {
        work closure(std::move(queued));
        closure();
    }

    std::mutex m_mutex;
    sem_t m_wake;
    // Under m_mutex: the closures not yet taken, whether submissions are refused, whether the
    // loop waits (and must be woken), whether a round will wake it.
    std::vector<work> m_queue;
    bool m_closed = false;
    bool m_parked = false;
    bool m_enlisted = false;
    // The loop's thread: the batch it runs and its next closure.
    std::vector<work> m_running;
    std::size_t m_next = 0;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_DEFERRINGLOOPEXECUTOR_HPP
