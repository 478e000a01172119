// What the middleware's two event loops (the client poller and the request/reply server) share:
// the wake-up from other threads, the wait that spins before it parks, and one rule for a wait
// that fails.
#ifndef KAVU_EVENTLOOP_HPP
#define KAVU_EVENTLOOP_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <log4cplus/logger.h>

#include "kavu/SocketPoller.hpp"

namespace vexa::nimbe::util
{

/// An eventfd that wakes a loop's wait from any thread. It lives for as long as anyone holds
/// it (std::shared_ptr), so that a thread that still has work for a loop that has ended writes
/// to a descriptor of its own, never to a closed one or to one in use by something else.
class LoopWaker
{
public:
    /// \throws NimbeException, its text after \p owner, when no eventfd can be made.
    explicit LoopWaker(const std::string& owner);
    ~LoopWaker();
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;

    /// The descriptor the loop waits on for reading.
    int fd() const noexcept { return m_fd; }

    /// Any thread: the next (or current) wait of the loop returns.
    void wake() noexcept;

    /// Loop: takes the wake-ups written so far; one written later wakes the next wait.
    void reset() noexcept;

    /// Loop: from now on it is parked, or about to park: work queued from now on must wake it
    /// (wakeIfParked), work queued before is found by the loop's next look.
    void park() noexcept { (void)m_parked.exchange(true); }
    /// Loop: it is at work; wakeIfParked writes nothing until it parks again.
    void unpark() noexcept { m_parked.store(false); }
    /// Any thread: whether the loop is parked or about to park (and so waits, or is about to,
    /// for whatever wakes it), as far as can be told at this moment.
    bool parked() const noexcept { return m_parked.load(); }
    /// Any thread, after queuing work for the loop: wakes it only when it is parked or about
    /// to park. A loop at work runs the work in its round without a wake-up.
    void wakeIfParked() noexcept
    {
        // An exchange, as the loop's: whichever comes second sees what the first did (the
        // queued work, or the flag).
        if (m_parked.exchange(false)) {
            wake();
        }
    }

private:
    const int m_fd;
    std::atomic<bool> m_parked{false};
};

/// The wait of one event loop on its SocketPoller. After a round that had work the wait polls
/// without waiting for the spin budget ("kavu.pollerSpinUs", KAVU_POLLER_SPIN_US) before it
/// parks; an idle loop parks at once.
///
/// A wait that fails: interrupted by a signal (EINTR), it is tried again without a word; the
/// loop's context has ended (ETERM), the loop ends; any other error is logged, at once the
/// first time and then with the number of them in one line per interval, and the loop backs
/// off (a sleep of 1 ms, doubling with each failure up to 128 ms) before it tries again, so
/// that an error that stays costs no core and fills no log. One thread.
class EventLoop
{
public:
    /// The wait itself, as SocketPoller::poll (to put failures in its place in tests).
    using PollFunction =
        std::function<int(std::chrono::microseconds spin, std::chrono::milliseconds timeout)>;

    /// \p name starts each log line (as "KavuServer"), which goes to \p logger; failed waits
    /// are written in one line per \p errorInterval.
    EventLoop(std::string name, log4cplus::Logger logger, std::chrono::microseconds spinBudget,
              std::chrono::milliseconds errorInterval = std::chrono::seconds(10));

    SocketPoller& poller() noexcept { return m_poller; }
    const zmq::pollitem_t* items() noexcept { return m_poller.items(); }

    /// The round moved a message: the next wait spins first.
    void worked() noexcept { m_active = true; }

    enum class Wait
    {
        Ready,  ///< the items' revents tell what is ready (perhaps nothing: timed out)
        Failed, ///< the wait failed and was handled as above: the revents mean nothing
        Ended,  ///< the context has ended: the loop ends
    };
    /// Waits up to \p timeout (negative: no limit) as described above.
    Wait wait(std::chrono::milliseconds timeout);

    /// The turns of a loop, written once for the middleware's loops, until \p stopping() is
    /// true. Each turn:
    /// 1. \p prepare(): what needs no wake-up (timers that are due, items to rebuild);
    /// 2. parks \p waker: from here work queued for the loop wakes it (wakeIfParked);
    /// 3. \p look(): takes the work queued before, marks the sockets it used, and returns how
    ///    long the wait may last (negative: no limit), or nothing to end the turn at once (work
    ///    whose sequel must be looked at before any wait);
    /// 4. waits (wait()), unparks \p waker and, when its item \p wakerItem fired, takes its
    ///    wake-ups (LoopWaker::reset), before \p ready() so that what wakes it later is not lost;
    /// 5. \p ready(items): what the wait found, in the items' revents.
    /// A wait that failed ends the turn; once the context has ended the loop ends. One thread.
    template <typename Stopping, typename Prepare, typename Look, typename Ready>
    void run(LoopWaker& waker, std::size_t wakerItem, Stopping&& stopping, Prepare&& prepare,
             Look&& look, Ready&& ready)
    {
        while (!stopping()) {
            prepare();
            waker.park();
            const std::optional<std::chrono::milliseconds> timeout = look();
            if (!timeout) {
                waker.unpark();
                continue;
            }
            const Wait waited = wait(*timeout);
            waker.unpark();
            if (waited == Wait::Ended) {
                return;
            }
            if (waited == Wait::Failed || stopping()) {
                continue;
            }
            zmq::pollitem_t* items = m_poller.items();
            if (items[wakerItem].revents & ZMQ_POLLIN) {
                waker.reset();
            }
            ready(items);
        }
    }

    /// Waits with \p poll instead of the SocketPoller (tests).
    void setPollFunction(PollFunction poll) { m_pollFunction = std::move(poll); }

private:
    // A failed wait of error \p error: logged as the rule says, then the back-off.
    void failed(const zmq::error_t& error);

    const std::string m_name;
    log4cplus::Logger m_logger;
    const std::chrono::microseconds m_spinBudget;
    const std::chrono::milliseconds m_errorInterval;
    SocketPoller m_poller;
    PollFunction m_pollFunction;
    bool m_active = false;
    // Failed waits: the next back-off, the errors since the last line and when it was written.
    std::chrono::milliseconds m_backoff{0};
    std::uint64_t m_unwritten = 0;
    int m_lastError = 0;
    // A wait failed since the last line that said waits succeed again.
    bool m_failing = false;
    std::chrono::steady_clock::time_point m_lastLine;
    bool m_anyLine = false;
};

} // namespace vexa::nimbe::util

#endif // KAVU_EVENTLOOP_HPP
