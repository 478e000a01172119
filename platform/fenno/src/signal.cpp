#include <fenno/exception.hpp>
#include <fenno/logging.hpp>
#include <fenno/signal.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/signal_set.hpp>

#include <log4cplus/loggingmacros.h>

#include <utility>

namespace fenno
{

struct Signal::Impl : std::enable_shared_from_this<Impl>
{
    Impl(boost::asio::io_context& io, SMAdapter& adapter, std::unique_ptr<AnyEvent> ev)
        : signals(io), sm(adapter), event(std::move(ev))
    {
    }

    // Completion handler of the signal set, on the loop thread: the signal handler itself only
    // wakes the loop (asio's self-pipe), so posting here is safe.
    void arm()
    {
        signals.async_wait(
            [weak = weak_from_this()](const boost::system::error_code& ec, int signo) {
                auto self = weak.lock();
                if (!self || ec == boost::asio::error::operation_aborted) {
                    return;
                }
                if (ec) {
                    LOG4CPLUS_ERROR(GetLogger(), "Signal watcher failed: " << ec.message());
                    return;
                }
                try {
                    LOG4CPLUS_INFO(GetLogger(), "Signal " << signo << " received, posting "
                                                          << self->event->GetId());
                    self->sm.PostEvent(std::shared_ptr<const AnyEvent>(self->event->Clone()));
                } catch (const std::exception& e) {
                    LOG4CPLUS_ERROR(GetLogger(), "Posting the signal event failed: " << e.what());
                }
                self->arm();
            });
    }

    boost::asio::signal_set signals;
    SMAdapter& sm;
    std::unique_ptr<AnyEvent> event;
    bool installed = false;
};

Signal::Signal(boost::asio::io_context& ioContext, SMAdapter& sm, std::unique_ptr<AnyEvent> event)
    : m_impl(std::make_shared<Impl>(ioContext, sm, std::move(event)))
{
    if (!m_impl->event) {
        throw Exception("fenno::Signal needs an event");
    }
}

Signal::~Signal()
{
    boost::system::error_code ec;
    m_impl->signals.cancel(ec);
    m_impl->signals.clear(ec);
}

void Signal::Add(int signo)
{
    m_impl->signals.add(signo);
}

void Signal::Install()
{
    if (m_impl->installed) {
        return;
    }
    m_impl->installed = true;
    m_impl->arm();
}

} // namespace fenno
