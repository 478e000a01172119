#include <fenno/exception.hpp>
#include <fenno/logging.hpp>
#include <fenno/signal.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include <log4cplus/loggingmacros.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace fenno
{

namespace
{

// The signals kept caught until the process exits. Its signal set is registered with asio's
// process-wide handler and never removed, so that the handler stays in place when every watcher
// is gone (asio restores a signal's default action only when its last registration goes); its
// loop never runs, so a delivery that no watcher sees is dropped. Never destroyed: the
// registrations must outlive every static object that a program ends with.
struct KeptCaught
{
    std::mutex mutex;
    boost::asio::io_context loop;
    boost::asio::signal_set signals{loop};
    std::set<int> numbers;
};

KeptCaught& GetKeptCaught()
{
    static KeptCaught* kept = new KeptCaught;
    return *kept;
}

} // namespace

struct Signal::Impl : std::enable_shared_from_this<Impl>
{
    Impl(boost::asio::io_context* io, SMAdapter* adapter, std::unique_ptr<AnyEvent> ev)
        : loop(io), work(boost::asio::make_work_guard(watcher)), signals(watcher), sm(adapter),
          event(std::move(ev))
    {
    }

    // Completion handler of the signal set, on the watcher thread: the signal handler itself only
    // wakes the watcher's io_context (asio's self-pipe), so posting here is safe.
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
                // The stop this asks for is not to be cut short by the next delivery.
                for (const int watched : self->numbers) {
                    try {
                        CatchUntilExit(watched);
                    } catch (const std::exception& e) {
                        LOG4CPLUS_WARN(GetLogger(), "Signal " << watched << " cannot be kept "
                                                              << "caught: " << e.what());
                    }
                }
                try {
                    if (self->notice) {
                        self->notice(signo);
                    }
                    if (self->sm != nullptr) {
                        LOG4CPLUS_INFO(GetLogger(), "Signal " << signo << " received, posting "
                                                              << self->event->GetId());
                        self->sm->PostEvent(
                            std::shared_ptr<const AnyEvent>(self->event->Clone()));
                    }
                } catch (const std::exception& e) {
                    LOG4CPLUS_ERROR(GetLogger(), "Posting the signal event failed: " << e.what());
                }
                self->arm();
            });
    }

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context* loop; // null for a watcher that only notices
    // While installed, the watcher is work of the loop, as a wait of its own on the loop would
    // be: a loop that runs for the state machine does not end for want of work.
    std::optional<WorkGuard> loopWork;
    boost::asio::io_context watcher;
    WorkGuard work; // keeps the watcher thread running between deliveries
    boost::asio::signal_set signals;
    SMAdapter* sm; // null for a watcher that only notices
    std::unique_ptr<AnyEvent> event;
    Notice notice;
    std::vector<int> numbers; // the signals watched
    std::thread thread;       // runs `watcher` from Install to destruction
};

Signal::Signal(boost::asio::io_context& ioContext, SMAdapter& sm, std::unique_ptr<AnyEvent> event)
    : m_impl(std::make_shared<Impl>(&ioContext, &sm, std::move(event)))
{
    if (!m_impl->event) {
        throw Exception("fenno::Signal needs an event");
    }
}

Signal::Signal(Notice notice) : m_impl(std::make_shared<Impl>(nullptr, nullptr, nullptr))
{
    if (!notice) {
        throw Exception("fenno::Signal needs a notice");
    }
    m_impl->notice = std::move(notice);
}

Signal::~Signal()
{
    // The watcher thread first: the signal set is then used by this thread alone (a delivery
    // re-arms it on the watcher thread).
    m_impl->work.reset();
    m_impl->watcher.stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
    boost::system::error_code ec;
    m_impl->signals.cancel(ec);
    m_impl->signals.clear(ec);
    m_impl->loopWork.reset();
}

void Signal::Add(int signo)
{
    m_impl->signals.add(signo);
    m_impl->numbers.push_back(signo);
}

void Signal::CatchUntilExit(int signo)
{
    KeptCaught& kept = GetKeptCaught();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.numbers.count(signo) == 0) {
        kept.signals.add(signo);
        kept.numbers.insert(signo);
    }
}

void Signal::SetNotice(Notice notice)
{
    m_impl->notice = std::move(notice);
}

void Signal::Install()
{
    if (m_impl->thread.joinable()) {
        return;
    }
    if (m_impl->loop != nullptr) {
        m_impl->loopWork.emplace(boost::asio::make_work_guard(*m_impl->loop));
    }
    m_impl->arm();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->watcher.run(); });
}

} // namespace fenno
