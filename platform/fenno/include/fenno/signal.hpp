#pragma once

#include <fenno/events.hpp>

#include <boost/asio/io_context.hpp>

#include <memory>

namespace fenno
{

class SMAdapter;

/// Turns signals into a state-machine event. Delivery is watched by a boost::asio::signal_set on
/// the event loop; each delivery posts a copy of the event to the adapter from the loop thread,
/// never from inside the signal handler. Removed on destruction.
class Signal
{
public:
    /// Keeps `event` and references to the loop and the adapter, which outlive the watcher.
    Signal(boost::asio::io_context& ioContext, SMAdapter& sm, std::unique_ptr<AnyEvent> event);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    /// Adds signal number `signo` (for example 2, SIGINT, or 15, SIGTERM) to the watched set.
    /// Throws boost::system::system_error when the signal cannot be watched.
    void Add(int signo);

    /// Starts watching; re-armed after every delivery. A second call does nothing.
    void Install();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace fenno
