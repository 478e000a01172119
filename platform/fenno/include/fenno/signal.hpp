#pragma once

#include <fenno/events.hpp>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace fenno
{

class SMAdapter;

/// Turns signals into a state-machine event. Delivery is watched by a boost::asio::signal_set on
/// a watcher thread of its own, so that a signal is seen at once also while the event loop is
/// busy (an action that blocks it); each delivery posts a copy of the event to the adapter from
/// that thread, never from inside the signal handler, and the state machine processes it on the
/// loop thread as any event. While installed it counts as work of the loop, so that a loop run
/// for the state machine does not end for want of work. Removed, and the watcher thread joined,
/// on destruction. From its first delivery on, the signals it watches stay caught until the
/// process exits (CatchUntilExit): the program is stopping on that delivery, and a second one, as
/// from a Ctrl-C pressed twice, must not kill it halfway through its stop, also once the watcher
/// is gone.
class Signal
{
public:
    /// Called on the watcher thread with the signal number at each delivery, before the event is
    /// posted. Must not block.
    using Notice = std::function<void(int)>;

    /// Keeps `event` and references to the loop (the adapter's) and the adapter, which outlive
    /// the watcher.
    Signal(boost::asio::io_context& ioContext, SMAdapter& sm, std::unique_ptr<AnyEvent> event);
    /// A watcher that posts nothing: each delivery only calls `notice` on the watcher thread. For
    /// what must learn of a signal before there is a state machine to post to (a program's
    /// start); it is no work of any loop.
    explicit Signal(Notice notice);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    /// Adds signal number `signo` (for example 2, SIGINT, or 15, SIGTERM) to the watched set.
    /// Call before Install. Throws boost::system::system_error when the signal cannot be
    /// watched.
    void Add(int signo);

    /// Sets what learns of each delivery before the event is posted: what must know of a signal
    /// while the loop may still be busy. Call before Install.
    void SetNotice(Notice notice);

    /// Starts watching on the watcher thread; re-armed after every delivery. A second call does
    /// nothing.
    void Install();

    /// Keeps signal number `signo` caught from now until the process exits: a delivery no longer
    /// ends the process by the signal's default action, also when no watcher is left to see it
    /// (it is then dropped). For a program that is stopping, so that a further SIGINT or SIGTERM
    /// cannot cut its stop short. A second call for the same signal does nothing. Any thread.
    /// Throws boost::system::system_error when the signal cannot be caught.
    static void CatchUntilExit(int signo);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace fenno
