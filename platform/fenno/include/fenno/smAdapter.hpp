#pragma once

#include <fenno/events.hpp>

#include <boost/asio/io_context.hpp>

#include <chartix/action.hpp>
#include <chartix/event.hpp>
#include <chartix/state.hpp>

#include <functional>
#include <list>
#include <memory>
#include <string>

namespace fenno
{

/// Runs a loaded state chart on one boost::asio::io_context: events posted from any thread are
/// queued in the external chartix::EventQueue and processed one at a time, to completion, by a
/// handler on the thread that runs the io_context (the event-loop thread), in the order they
/// were posted. An event that the active configuration does not take goes to the reject handler
/// registered for its identifier. After every event that changes the configuration the status
/// publisher receives the new status text. The context holds the event while its step runs and
/// drops it when the step ends, so that whatever it carries is released then.
///
/// Status text: the ids of the active states in document order joined by ";", all of them
/// (the default, full representation: "On;On::Operational;On::Operational::Idle") or only the
/// atomic ones (SetStatusRepresentation(false): "On::Operational::Idle"). The state name given
/// to reject handlers is always the atomic form.
class SMAdapter
{
public:
    /// Called with a rejected event and the name of the state that did not take it.
    using RejectHandler = std::function<void(const AnyEvent&, const std::string&)>;
    /// Called with each new status text.
    using StatusPublisher = std::function<void(const std::string&)>;

    /// Keeps references to the loop, the context and the queue, which outlive the adapter.
    SMAdapter(boost::asio::io_context& ioContext, chartix::Context* context,
              chartix::EventQueue& queue);
    SMAdapter(boost::asio::io_context& ioContext, chartix::Context& context,
              chartix::EventQueue& queue);
    /// Drops the machine without running its exit content (the actions may already be gone);
    /// call Stop first. Handlers still queued on the loop then do nothing.
    ~SMAdapter();
    SMAdapter(const SMAdapter&) = delete;
    SMAdapter& operator=(const SMAdapter&) = delete;

    /// Selects the full (true, default) or atomic-only (false) status text. Any thread.
    void SetStatusRepresentation(bool full);

    /// Loads the SCXML document `file` (a relative name is looked up with Helper::FindFile) and
    /// binds the names it uses to `actions` (guards included) and `activities`, which must
    /// outlive the machine. Throws fenno::Exception naming the file, the line and the name
    /// (nested on the chartix::LoadError), or when the machine is started; logs nothing itself,
    /// the caller reports the failure. Loop thread.
    void Load(const std::string& file, std::list<chartix::Action*>* actions,
              std::list<chartix::Activity*>* activities);
    void Load(const std::string& file, const std::list<chartix::Action*>& actions,
              const std::list<chartix::Activity*>& activities);

    /// Sets the callable that receives each new status text, on the loop thread. Its exceptions
    /// are logged at ERROR. Any thread.
    void SetStatusPublisher(StatusPublisher publisher);

    /// Enters the initial configuration on the calling thread (the loop thread, or before the
    /// loop runs) and lets the loop process queued events. Throws fenno::Exception when nothing
    /// is loaded or the machine is already started.
    void Start();

    /// Exits every active state (activities stopped and joined). Called from an action, it takes
    /// effect once the current event is processed. Waits for an event being processed on the
    /// loop thread. Events still queued stay queued. Any thread.
    void Stop();

    /// Ends the adapter's service for good, at shutdown: stops the machine, drops the events
    /// still queued (the requests they carry fail at once with boost::broken_promise) and
    /// refuses every later PostEvent with fenno::Exception, so that no request waits for a
    /// machine that will not run again. Idempotent. Any thread but the loop's while it runs an
    /// event.
    void Close();

    /// True once Close was called. Any thread.
    bool IsClosed() const;

    /// True between Start and Stop. Any thread.
    bool IsStarted() const;

    /// The current status text; empty when not started. Any thread.
    std::string GetStatus() const;

    /// The active states in document order, as of the last completed step. Any thread.
    std::list<chartix::State*> GetActiveStates() const;

    /// Queues `event` and returns at once; the adapter holds it until processed. Throws
    /// fenno::Exception for an empty pointer and after Close. Any thread.
    void PostEvent(std::shared_ptr<const AnyEvent> event);

    /// Sets the handler for events of identifier `id` that are rejected; a later registration
    /// for the same identifier replaces it, so one handler stays. Any thread.
    void RegisterRejectHandler(const std::string& id, RejectHandler handler);

    /// Registers the default request reject handler of event class E; defined with that handler
    /// in the framework's request headers.
    template <typename E> void RegisterDefaultRequestRejectHandler();

    /// The event loop given to the constructor.
    boost::asio::io_context& GetIoContext();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace fenno
