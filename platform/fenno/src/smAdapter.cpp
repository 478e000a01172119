#include <fenno/exception.hpp>
#include <fenno/helper.hpp>
#include <fenno/logging.hpp>
#include <fenno/smAdapter.hpp>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

#include <chartix/loader.hpp>
#include <chartix/state_machine.hpp>

#include <log4cplus/loggingmacros.h>

#include <nimbe/rr/ReplyRound.hpp>
#include <nimbe/util/Describe.hpp>
#include <nimbe/util/KeptBlock.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace fenno
{

namespace
{

// Events processed per loop handler before the adapter yields to the other handlers of the loop
// (signals, timers), so that a flood of events cannot starve them.
constexpr std::size_t kBatch = 64;

Exception makeException(const std::string& message, const char* function, int line)
{
    Exception e(message);
    e.SetFileName("smAdapter.cpp");
    e.SetFunctionName(function);
    e.SetLineNumber(line);
    e.SetClassName("fenno::SMAdapter");
    e.SetExceptionStack({e.GetTypeName()});
    return e;
}

using vexa::nimbe::util::describe;

// The loop's wake-up handler is made on the thread that posts an event and let go on the loop's:
// the queue wakes the loop only when it is idle, so mostly one wake-up is queued at a time and
// each takes the block the one before gave back.
struct WakeUpTag;
using WakeUpAllocator = vexa::nimbe::util::KeptBlockAllocator<void, WakeUpTag, 256>;

} // namespace

struct SMAdapter::Impl : std::enable_shared_from_this<Impl>
{
    Impl(boost::asio::io_context& io, chartix::Context& ctx, chartix::EventQueue& q)
        : ioContext(io), context(ctx), queue(q)
    {
    }

    boost::asio::io_context& ioContext;
    chartix::Context& context;
    chartix::EventQueue& queue;

    // Guards the machine: held while an event is processed and by Load, Start and Stop, so that
    // those may be called from another thread than the loop's.
    std::mutex engineMutex;
    std::unique_ptr<chartix::StateMachine> machine;
    std::atomic<std::thread::id> processingThread{};
    std::vector<std::shared_ptr<const chartix::Event>> batch; // loop thread only
    bool stopRequested = false;                               // set by Stop from inside an action
    std::uint64_t seenVersion = 0;
    std::string lastPublished;

    // Guards what other threads read or set: handlers, publisher, status and the snapshot.
    mutable std::mutex mutex;
    bool started = false;
    bool closed = false;
    bool full = true;
    std::unordered_map<std::string, RejectHandler> rejectHandlers;
    StatusPublisher publisher;
    std::string status;
    std::list<chartix::State*> activeStates;

    void checkNotInStep(const char* function) const
    {
        if (processingThread.load() == std::this_thread::get_id()) {
            throw makeException(std::string(function) + " cannot be called from an action",
                                function, __LINE__);
        }
    }

    void schedule()
    {
        boost::asio::post(ioContext,
                          boost::asio::bind_allocator(WakeUpAllocator(), [weak = weak_from_this()] {
                              if (auto self = weak.lock()) {
                                  self->drain();
                              }
                          }));
    }

    // Loop thread: processes up to kBatch queued events. The replies they give are handed on
    // as one round: a server's loop is woken once for them all.
    void drain()
    {
        const vexa::nimbe::rr::ReplyRound round;
        std::unique_lock<std::mutex> engine(engineMutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!started) {
                // Not running (yet, or any more): the events wait for Start.
                queue.releaseWakeUp();
                return;
            }
        }
        std::size_t processed = 0;
        while (processed < kBatch) {
            batch.clear();
            if (queue.popBatch(batch, kBatch - processed) == 0) {
                return; // the queue marked itself idle: the next post wakes the loop again
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // Only a Stop from inside the step can end the machine here: every other Stop
                // waits for the engine lock held by this handler.
                const bool running = process(batch[i]);
                batch[i].reset();
                if (!running) {
                    // Stopped by an action: what was taken but not processed goes back in order.
                    queue.unpop(batch, i + 1);
                    queue.releaseWakeUp();
                    return;
                }
            }
            processed += batch.size();
        }
        engine.unlock();
        schedule(); // more may be waiting; the queue still counts the loop as awake
    }

    // Loop thread, engine lock held. Returns false when the step stopped the machine.
    bool process(const std::shared_ptr<const chartix::Event>& event)
    {
        bool taken = false;
        processingThread.store(std::this_thread::get_id());
        try {
            taken = machine->processEvent(context, event);
        } catch (...) {
            LOG4CPLUS_ERROR(GetSmLogger(), "Processing event "
                                               << event->getName() << ": "
                                               << describe(std::current_exception()));
            taken = true; // it was not a rejection
        }
        if (!taken) {
            if (const auto* sme = dynamic_cast<const SMEvent*>(event.get())) {
                reject(sme->GetEv());
            } else {
                LOG4CPLUS_DEBUG(GetSmLogger(), "Event " << event->getName() << " not accepted");
            }
        }
        afterStep();
        // The step is over: nothing reads the event any more, so it is released now, and a
        // request that nobody answered fails at once (broken promise) instead of waiting for
        // the next event.
        context.setLastEvent(nullptr);
        processingThread.store(std::thread::id());
        if (stopRequested) {
            stopRequested = false;
            stopMachine();
            return false;
        }
        return true;
    }

    void reject(const AnyEvent& event)
    {
        RejectHandler handler;
        std::string state;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = rejectHandlers.find(event.GetId());
            if (it != rejectHandlers.end()) {
                handler = it->second;
            }
            state = statusOf(false);
        }
        if (!handler) {
            LOG4CPLUS_DEBUG(GetSmLogger(),
                            "Event " << event.GetId() << " not accepted in state " << state);
            return;
        }
        try {
            handler(event, state);
        } catch (...) {
            LOG4CPLUS_ERROR(GetSmLogger(), "Reject handler of event "
                                               << event.GetId() << ": "
                                               << describe(std::current_exception()));
        }
    }

    // From the snapshot; `mutex` held.
    std::string statusOf(bool fullForm) const
    {
        std::string text;
        for (const chartix::State* s : activeStates) {
            if (fullForm || s->isAtomic()) {
                if (!text.empty()) {
                    text += ';';
                }
                text += s->getId();
            }
        }
        return text;
    }

    // Loop thread, engine lock held: refreshes the snapshot and publishes a new status.
    void afterStep(bool force = false)
    {
        if (!force && machine->getConfigurationVersion() == seenVersion) {
            return;
        }
        seenVersion = machine->getConfigurationVersion();
        StatusPublisher pub;
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mutex);
            activeStates.assign(machine->getActiveStates().begin(),
                                machine->getActiveStates().end());
            status = statusOf(full);
            text = status;
            pub = publisher;
        }
        if (text == lastPublished && !force) {
            return;
        }
        lastPublished = text;
        if (!pub) {
            return;
        }
        try {
            pub(text);
        } catch (...) {
            LOG4CPLUS_ERROR(GetSmLogger(), "Status publisher failed for status "
                                               << text << ": "
                                               << describe(std::current_exception()));
        }
    }

    // Engine lock held.
    void stopMachine()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!started) {
                return;
            }
            started = false;
        }
        machine->stop(context);
        seenVersion = machine->getConfigurationVersion();
        lastPublished.clear();
        std::lock_guard<std::mutex> lock(mutex);
        status.clear();
        activeStates.clear();
        LOG4CPLUS_DEBUG(GetSmLogger(), "State machine " << machine->getName() << " stopped");
    }
};

SMAdapter::SMAdapter(boost::asio::io_context& ioContext, chartix::Context* context,
                     chartix::EventQueue& queue)
{
    Assert(context != nullptr, __FILE__, "SMAdapter", __LINE__);
    m_impl = std::make_shared<Impl>(ioContext, *context, queue);
}

SMAdapter::SMAdapter(boost::asio::io_context& ioContext, chartix::Context& context,
                     chartix::EventQueue& queue)
    : m_impl(std::make_shared<Impl>(ioContext, context, queue))
{
}

SMAdapter::~SMAdapter()
{
    if (IsStarted()) {
        LOG4CPLUS_WARN(GetSmLogger(), "State machine adapter destroyed while started");
    }
}

void SMAdapter::SetStatusRepresentation(bool full)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->full = full;
    if (m_impl->started && m_impl->machine) {
        m_impl->status = m_impl->statusOf(full);
    }
}

void SMAdapter::Load(const std::string& file, std::list<chartix::Action*>* actions,
                     std::list<chartix::Activity*>* activities)
{
    static const std::list<chartix::Action*> noActions;
    static const std::list<chartix::Activity*> noActivities;
    Load(file, actions != nullptr ? *actions : noActions,
         activities != nullptr ? *activities : noActivities);
}

void SMAdapter::Load(const std::string& file, const std::list<chartix::Action*>& actions,
                     const std::list<chartix::Activity*>& activities)
{
    m_impl->checkNotInStep("Load");
    std::lock_guard<std::mutex> engine(m_impl->engineMutex);
    if (IsStarted()) {
        throw makeException("Cannot load " + file + " while the state machine runs", "Load",
                            __LINE__);
    }
    const std::string found = Helper::FindFile(file);
    const std::string path = found.empty() ? file : found;
    LOG4CPLUS_DEBUG(GetSmLogger(), "Loading state chart " << path);
    try {
        auto machine = chartix::loadDocument(path, actions, activities);
        machine->setErrorHandler(
            [](const std::string& message) { LOG4CPLUS_ERROR(GetSmLogger(), message); });
        m_impl->machine = std::move(machine);
        m_impl->seenVersion = 0;
    } catch (const chartix::LoadError& e) {
        // Not logged here: the caller, which cannot go on without its chart, reports it.
        std::throw_with_nested(makeException(e.what(), "Load", __LINE__));
    }
}

void SMAdapter::SetStatusPublisher(StatusPublisher publisher)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->publisher = std::move(publisher);
}

void SMAdapter::Start()
{
    m_impl->checkNotInStep("Start");
    {
        std::lock_guard<std::mutex> engine(m_impl->engineMutex);
        if (!m_impl->machine) {
            throw makeException("No state chart loaded", "Start", __LINE__);
        }
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            if (m_impl->started) {
                throw makeException("State machine already started", "Start", __LINE__);
            }
        }
        // The entry content, the activities' start and the first publication run on this
        // thread as one step; a Stop from any of them takes effect right after.
        m_impl->processingThread.store(std::this_thread::get_id());
        try {
            m_impl->machine->start(m_impl->context);
        } catch (...) {
            m_impl->processingThread.store(std::thread::id());
            throw;
        }
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            m_impl->started = true;
        }
        m_impl->lastPublished.clear();
        m_impl->afterStep(true);
        m_impl->processingThread.store(std::thread::id());
        LOG4CPLUS_DEBUG(GetSmLogger(), "State machine " << m_impl->machine->getName()
                                                        << " started in " << GetStatus());
        if (m_impl->stopRequested) {
            m_impl->stopRequested = false;
            m_impl->stopMachine();
        }
    }
    if (m_impl->queue.claimWakeUp()) {
        m_impl->schedule();
    }
}

void SMAdapter::Stop()
{
    if (m_impl->processingThread.load() == std::this_thread::get_id()) {
        // Called by an action of the event being processed: the machine cannot leave its states
        // in the middle of a step, so it does so right after.
        m_impl->stopRequested = true;
        return;
    }
    std::lock_guard<std::mutex> engine(m_impl->engineMutex);
    if (m_impl->machine) {
        m_impl->stopMachine();
    }
}

bool SMAdapter::IsStarted() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->started;
}

std::string SMAdapter::GetStatus() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->status;
}

std::list<chartix::State*> SMAdapter::GetActiveStates() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->activeStates;
}

void SMAdapter::PostEvent(std::shared_ptr<const AnyEvent> event)
{
    if (!event) {
        throw makeException("PostEvent: empty event", "PostEvent", __LINE__);
    }
    bool wake = false;
    {
        // Checked and queued under the lock that Close takes, so that no event slips into the
        // queue after Close emptied it.
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (m_impl->closed) {
            throw makeException(std::string("State machine closed: event ") + event->GetId() +
                                    " not accepted",
                                "PostEvent", __LINE__);
        }
        wake = m_impl->queue.push(std::shared_ptr<const chartix::Event>(std::move(event)));
    }
    if (wake) {
        m_impl->schedule();
    }
}

void SMAdapter::Close()
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->closed = true;
    }
    // Released here, outside the adapter's locks: their requests' futures fail now.
    m_impl->queue.clear();
}

bool SMAdapter::IsClosed() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->closed;
}

void SMAdapter::RegisterRejectHandler(const std::string& id, RejectHandler handler)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->rejectHandlers[id] = std::move(handler);
}

boost::asio::io_context& SMAdapter::GetIoContext()
{
    return m_impl->ioContext;
}

} // namespace fenno
