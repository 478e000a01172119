// The queued subscriber: a middleware-neutral core that keeps received samples as data events
// (one global queue and, for keyed types, one queue per instance) and serves reads, filtered
// reads, polls and subscriptions over them; the predicates that decide what leaves the queue;
// the subscription handles; and the owner through which a feeder and a user reach the core.
//
// Threads: the feeder (the middleware's receiving thread) calls newData; users call everything
// else from any thread. m_queueMutex serialises both. Asynchronous listeners and notifiers run
// with m_queueMutex held; a call back into the same core from such a callback is refused with
// IllegalStateException (reads, polls, subscriptions) or deferred (a handle's close), so that
// the receiving thread can never wait on a mutex that it holds itself. Lock order: m_queueMutex,
// then a waiting reader's or poller's own mutex; m_closedMutex is never held with either.
#ifndef NIMBE_PS_INTERNAL_QUEUE_QUEUEDSUBSCRIBER_HPP
#define NIMBE_PS_INTERNAL_QUEUE_QUEUEDSUBSCRIBER_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/DataEvent.hpp"
#include "nimbe/ps/DataEventFilter.hpp"
#include "nimbe/ps/InstanceEnum.hpp"
#include "nimbe/ps/LoanedDataEntity.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "nimbe/ps/Subscription.hpp"
#include "nimbe/ps/internal/SubscriberForwarding.hpp"
#include "nimbe/ps/internal/queue/DataEventImpl.hpp"
#include "nimbe/util/SaturatedTime.hpp"

namespace vexa::nimbe::ps::queue
{

namespace detail
{

/// \p data as the binding's own class.
/// \throws IllegalStateException when it is another implementation of T.
template <typename T, typename ST> const ST& obtainImpl(const T& data)
{
    try {
        return dynamic_cast<const ST&>(data);
    } catch (const std::bad_cast&) {
        throw IllegalStateException(
            "data type for instance or value is incorrect. Not a Nimbe supported type");
    }
}

/// \p data as the binding's own mutable class.
/// \throws IllegalStateException when it is another implementation of T.
template <typename T, typename ST> ST& obtainNonConstImpl(T& data)
{
    try {
        return dynamic_cast<ST&>(data);
    } catch (const std::bad_cast&) {
        throw IllegalStateException(
            "data type for instance or value is incorrect. Not a DDS supported type");
    }
}

/// A new, empty binding entity: what createDataEntity hands out. Any thread.
template <typename ST> std::unique_ptr<ST> createDataEntityImpl()
{
    return std::make_unique<ST>();
}

/// Every key falls into one bucket; the binding compares keys.
template <typename T, typename ST> struct STHash
{
    std::size_t operator()(const std::unique_ptr<T>& key) const
    {
        obtainImpl<T, ST>(*key);
        return 0;
    }
};

template <typename T, typename ST> struct STEqual
{
    bool operator()(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) const
    {
        return obtainImpl<T, ST>(*a).keyEquals(obtainImpl<T, ST>(*b));
    }
};

template <typename T, typename ST>
using InstanceQueueMap =
    std::unordered_map<std::unique_ptr<T>, std::shared_ptr<InstanceQueue<T, ST>>, STHash<T, ST>,
                       STEqual<T, ST>>;

/// A steady-clock time point \p timeout from now, saturated so that a huge time-out ("wait
/// forever") cannot overflow.
inline std::chrono::steady_clock::time_point saturatedDeadline(std::chrono::microseconds timeout)
{
    // About thirty years: far enough to mean "never", near enough to stay representable.
    constexpr std::chrono::microseconds cap = std::chrono::hours(24 * 365 * 30);
    return std::chrono::steady_clock::now() + std::min(timeout, cap);
}

/// A time-out in milliseconds as microseconds, saturated.
inline std::chrono::microseconds toMicros(const std::chrono::milliseconds& timeout)
{
    return util::saturatingDurationCast<std::chrono::microseconds>(timeout);
}

template <typename T, typename ST> class QueuedSubscriberImpl;

template <typename T>
using SyncSubscriptionMap =
    std::map<std::string, std::tuple<std::string, DataEventFilter<T>,
                                     typename Subscriber<T>::DataEventListener>>;

template <typename T>
using LocalEventQueue =
    std::list<std::tuple<std::shared_ptr<DataEvent<T>>, typename Subscriber<T>::DataEventListener>>;

/// One party that wants data events: a filtered read, a poll, or an asynchronous subscription.
/// matchAndProcess is always called with the core's queue mutex held.
template <typename T, typename ST> class DataEventPredicate
{
public:
    enum Result : std::int32_t
    {
        NO_MATCH = 0,               ///< not taken
        MATCH_DONT_REMOVE_DONE = 1, ///< seen, left queued; no more in this queue walk
        MATCH_REMOVE_MORE = 2,      ///< consumed; more wanted
        MATCH_REMOVE_DONE = 3,      ///< consumed; no more wanted
        MATCH_UNSUBSCRIBE = 4,      ///< consumed; remove the predicate
    };

    /// No predicate takes part in the filter check of new subscriptions.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() { return nullptr; }
    virtual Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) = 0;
    virtual ~DataEventPredicate() = default;

    /// Whether \p event passes \p filter.
    /// \throws IllegalStateException when the filter's instance is not of the binding's class.
    bool matches(const DataEvent<T>& event, const DataEventFilter<T>& filter) const
    {
        if (const auto& instance = filter.getInstance()) {
            const ST& key = obtainImpl<T, ST>(*instance);
            const auto& data = event.getData();
            if (!data || !key.keyEquals(obtainImpl<T, ST>(*data))) {
                return false;
            }
        }
        if (filter.getInstanceState() != InstanceState::ANY &&
            event.getInstanceState() != filter.getInstanceState()) {
            return false;
        }
        const auto& kinds = filter.instanceEventSet();
        return kinds.empty() || kinds.count(event.getInstanceEvent()) != 0;
    }

    /// False for a notifier, which takes no event: an arriving event is offered to it only once
    /// it is queued.
    virtual bool consumes() const { return true; }
    /// True for the predicates of a waiting read or poll, which last one call only; they
    /// never make a new subscription's filter check refuse.
    virtual bool isTransient() const { return false; }
    /// The core was closed: a waiting read or poll is woken. Queue mutex held.
    virtual void onClose() {}

    /// Set when the subscription's handle was closed from inside a callback that the core is
    /// running; the core then skips the predicate and erases it when it unlocks.
    bool m_removed = false;
};

/// The queue walk of a filtered read: collects matching events into the reader's vector.
template <typename T, typename ST>
class DataEventPredicateReadEvents : public DataEventPredicate<T, ST>
{
public:
    using Base = DataEventPredicate<T, ST>;
    DataEventPredicateReadEvents(const DataEventFilter<T>& filter,
                                 std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                 std::size_t eventCountLimit, std::atomic_int_fast64_t& eventsAdded,
                                 std::mutex& eventMutex, std::condition_variable& conditionEvent,
                                 bool& woken)
        : m_filter(filter), m_events(events), m_eventCountLimit(eventCountLimit),
          m_eventsAdded(eventsAdded), m_eventMutex(eventMutex), m_conditionEvent(conditionEvent),
          m_woken(woken)
    {
    }

    typename Base::Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override
    {
        if (!this->matches(*event, m_filter)) {
            return Base::NO_MATCH;
        }
        m_events.push_back(event);
        const auto added = ++m_eventsAdded;
        return static_cast<std::size_t>(added) == m_eventCountLimit ? Base::MATCH_REMOVE_DONE
                                                                    : Base::MATCH_REMOVE_MORE;
    }

    /// Wakes the waiting reader; the flag makes a wake-up that comes before the wait count.
    void notifyEvent()
    {
        {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            m_woken = true;
        }
        m_conditionEvent.notify_one();
    }

protected:
    const DataEventFilter<T>& m_filter;
    std::vector<std::shared_ptr<DataEvent<T>>>& m_events;
    const std::size_t m_eventCountLimit;
    std::atomic_int_fast64_t& m_eventsAdded;
    std::mutex& m_eventMutex;
    std::condition_variable& m_conditionEvent;
    bool& m_woken;
};

/// A filtered read waiting for arriving events.
template <typename T, typename ST>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, ST>
{
public:
    using Base = DataEventPredicate<T, ST>;
    using DataEventPredicateReadEvents<T, ST>::DataEventPredicateReadEvents;

    typename Base::Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override
    {
        if (!this->matches(*event, this->m_filter)) {
            return Base::NO_MATCH;
        }
        this->m_events.push_back(event);
        const auto added = ++this->m_eventsAdded;
        if (static_cast<std::size_t>(added) == this->m_eventCountLimit) {
            this->notifyEvent();
            return Base::MATCH_UNSUBSCRIBE;
        }
        return Base::MATCH_REMOVE_MORE;
    }

    bool isTransient() const override { return true; }
    void onClose() override { this->notifyEvent(); }
};

/// The queue walk of a poll: takes the events that a synchronous subscription matches, with a
/// copy of that subscription's listener, for the poll to call once the queue is unlocked.
template <typename T, typename ST> class DataEventPredicatePoll : public DataEventPredicate<T, ST>
{
public:
    using Base = DataEventPredicate<T, ST>;
    DataEventPredicatePoll(std::size_t eventCountLimit, std::atomic_int_fast64_t& eventsAdded,
                           SyncSubscriptionMap<T>& syncSubscriptions,
                           QueuedSubscriberImpl<T, ST>& queuedSubscriber,
                           LocalEventQueue<T>& localQueue)
        : m_eventCountLimit(eventCountLimit), m_eventsAdded(eventsAdded),
          m_syncSubscriptions(syncSubscriptions), m_queuedSubscriber(queuedSubscriber),
          m_localQueue(localQueue)
    {
    }

    typename Base::Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override
    {
        const auto* listener = findListener(*event);
        if (listener == nullptr) {
            return Base::NO_MATCH;
        }
        m_localQueue.emplace_back(event, *listener);
        const auto added = ++m_eventsAdded;
        return static_cast<std::size_t>(added) == m_eventCountLimit ? Base::MATCH_REMOVE_DONE
                                                                    : Base::MATCH_REMOVE_MORE;
    }

protected:
    /// The listener of the first synchronous subscription, in identifier order, that matches.
    const typename Subscriber<T>::DataEventListener* findListener(const DataEvent<T>& event) const
    {
        for (const auto& entry : m_syncSubscriptions) {
            if (this->matches(event, std::get<1>(entry.second))) {
                return &std::get<2>(entry.second);
            }
        }
        return nullptr;
    }

    const std::size_t m_eventCountLimit;
    std::atomic_int_fast64_t& m_eventsAdded;
    SyncSubscriptionMap<T>& m_syncSubscriptions;
    QueuedSubscriberImpl<T, ST>& m_queuedSubscriber;
    LocalEventQueue<T>& m_localQueue;
};

/// A poll waiting for arriving events: hands each matching one to the polling thread.
template <typename T, typename ST>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, ST>
{
public:
    using Base = DataEventPredicate<T, ST>;
    DataEventPredicatePollListener(std::size_t eventCountLimit,
                                   std::atomic_int_fast64_t& eventsAdded,
                                   SyncSubscriptionMap<T>& syncSubscriptions,
                                   QueuedSubscriberImpl<T, ST>& queuedSubscriber,
                                   std::mutex& eventMutex, std::condition_variable& conditionEvent,
                                   LocalEventQueue<T>& localQueue, bool& woken)
        : DataEventPredicatePoll<T, ST>(eventCountLimit, eventsAdded, syncSubscriptions,
                                        queuedSubscriber, localQueue),
          m_eventMutex(eventMutex), m_conditionEvent(conditionEvent), m_woken(woken)
    {
    }

    typename Base::Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override
    {
        const auto* listener = this->findListener(*event);
        if (listener == nullptr) {
            return Base::NO_MATCH;
        }
        const auto eventCount = ++this->m_eventsAdded;
        {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            this->m_localQueue.emplace_back(event, *listener);
        }
        m_conditionEvent.notify_one();
        return static_cast<std::size_t>(eventCount) == this->m_eventCountLimit
                   ? Base::MATCH_UNSUBSCRIBE
                   : Base::MATCH_REMOVE_MORE;
    }

    bool isTransient() const override { return true; }

    void onClose() override
    {
        {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            m_woken = true;
        }
        m_conditionEvent.notify_one();
    }

private:
    std::mutex& m_eventMutex;
    std::condition_variable& m_conditionEvent;
    bool& m_woken;
};

/// An asynchronous subscription with a listener: takes every matching event.
template <typename T, typename ST>
class DataEventPredicateAsyncSubscriptionListener : public DataEventPredicate<T, ST>
{
public:
    using Base = DataEventPredicate<T, ST>;
    DataEventPredicateAsyncSubscriptionListener(const DataEventFilter<T>& filter,
                                                typename Subscriber<T>::DataEventListener listener,
                                                QueuedSubscriberImpl<T, ST>& queuedSubscriber)
        : m_filter(filter), m_listener(std::move(listener)), m_queuedSubscriber(queuedSubscriber)
    {
    }
    ~DataEventPredicateAsyncSubscriptionListener() override = default;

    typename Base::Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override
    {
        if (!this->matches(*event, m_filter)) {
            return Base::NO_MATCH;
        }
        try {
            m_listener(m_queuedSubscriber, *event);
        } catch (...) {
            // The event is consumed all the same; the listener's failure is its own.
            std::cerr << "Exception occurred in listener \n";
        }
        return Base::MATCH_REMOVE_MORE;
    }

private:
    DataEventFilter<T> m_filter;
    typename Subscriber<T>::DataEventListener m_listener;
    QueuedSubscriberImpl<T, ST>& m_queuedSubscriber;
};

/// An asynchronous subscription with a notifier: notifies, and leaves the event queued.
template <typename T, typename ST>
class DataEventPredicateAsyncSubscriptionNotifier : public DataEventPredicate<T, ST>
{
public:
    using Base = DataEventPredicate<T, ST>;
    DataEventPredicateAsyncSubscriptionNotifier(const DataEventFilter<T>& filter,
                                                typename Subscriber<T>::DataEventNotifier notifier,
                                                QueuedSubscriberImpl<T, ST>& queuedSubscriber)
        : m_filter(filter), m_notifier(std::move(notifier)), m_queuedSubscriber(queuedSubscriber)
    {
    }
    ~DataEventPredicateAsyncSubscriptionNotifier() override = default;

    typename Base::Result matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override
    {
        if (!this->matches(*event, m_filter)) {
            return Base::NO_MATCH;
        }
        // Every failure stays here: it runs on the receiving thread, and an exception that left
        // would cost the sample for every other reader of the subscriber.
        try {
            m_notifier(m_queuedSubscriber);
        } catch (const std::exception& e) {
            std::cerr << "Exception occurred in notifier: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "Exception occurred in notifier: unknown exception\n";
        }
        return Base::MATCH_DONT_REMOVE_DONE;
    }

    bool consumes() const override { return false; }

private:
    DataEventFilter<T> m_filter;
    typename Subscriber<T>::DataEventNotifier m_notifier;
    QueuedSubscriberImpl<T, ST>& m_queuedSubscriber;
};

/// Common part of the subscription handles: the identifier and a share of the core.
template <typename T, typename ST> class QueuedSubscription : public Subscription
{
public:
    QueuedSubscription(const std::string& uuid,
                       std::shared_ptr<QueuedSubscriberImpl<T, ST>>& subImpl)
        : m_uuid(uuid), m_subImpl(subImpl)
    {
    }
    ~QueuedSubscription() override = default;
    QueuedSubscription(const QueuedSubscription&) = delete;
    QueuedSubscription& operator=(const QueuedSubscription&) = delete;

protected:
    const std::string m_uuid;
    std::shared_ptr<QueuedSubscriberImpl<T, ST>> m_subImpl;
    bool m_isClosed = false;
};

/// The handle of a synchronous subscription.
template <typename T, typename ST> class SyncQueuedSubscription : public QueuedSubscription<T, ST>
{
public:
    SyncQueuedSubscription(const std::string& uuid,
                           std::shared_ptr<QueuedSubscriberImpl<T, ST>> subImpl)
        : QueuedSubscription<T, ST>(uuid, subImpl)
    {
    }
    void close() override;
    ~SyncQueuedSubscription() override { close(); }
};

/// The handle of an asynchronous subscription.
template <typename T, typename ST> class AsyncQueuedSubscription : public QueuedSubscription<T, ST>
{
public:
    AsyncQueuedSubscription(const std::string& uuid,
                            std::shared_ptr<QueuedSubscriberImpl<T, ST>> subImpl)
        : QueuedSubscription<T, ST>(uuid, subImpl)
    {
    }
    void close() override;
    ~AsyncQueuedSubscription() override { close(); }
};

/// The queued subscriber core. Always owned by a std::shared_ptr (the owner and the handles).
template <typename T, typename ST>
class QueuedSubscriberImpl : public Subscriber<T>,
                             public std::enable_shared_from_this<QueuedSubscriberImpl<T, ST>>
{
public:
    using DataEventListener = typename Subscriber<T>::DataEventListener;
    using DataEventNotifier = typename Subscriber<T>::DataEventNotifier;
    using Predicate = DataEventPredicate<T, ST>;
    using Event = DataEventImpl<T, ST>;
    using EventPtr = std::shared_ptr<Event>;
    using DataEventListenerMap = std::map<std::string, std::shared_ptr<Predicate>>;

    /// \param qos Latency and Deadline entries are applied; other entries are ignored.
    /// \param maxSamples capacity of the global queue: when it is full the oldest event is
    ///        dropped (and counted) to make room for the new one.
    /// \param maxSamplesPerInstance capacity of each instance queue, likewise.
    /// \throws NimbeException for a negative QoS duration or a capacity below 1.
    QueuedSubscriberImpl(const std::vector<std::shared_ptr<qos::QoS>>& qos, std::int32_t maxSamples,
                         std::int32_t maxSamplesPerInstance)
        : m_maxSamples(maxSamples), m_maxSamplesPerInstance(maxSamplesPerInstance)
    {
        if (maxSamples < 1 || maxSamplesPerInstance < 1) {
            throw NimbeException("queued subscriber sample limits must be at least 1");
        }
        m_instanceQueueMap.max_load_factor(1.0F);
        initQos(qos);
    }

    ~QueuedSubscriberImpl() override = default;
    QueuedSubscriberImpl(const QueuedSubscriberImpl&) = delete;
    QueuedSubscriberImpl& operator=(const QueuedSubscriberImpl&) = delete;

    std::shared_ptr<T> createDataEntity() override
    {
        stateCheck();
        return std::shared_ptr<T>(createDataEntityImpl<ST>());
    }

    /// Refuses every later data operation and wakes the filtered reads and polls that wait;
    /// samples fed afterwards are dropped. Any thread, more than once.
    void close() override
    {
        {
            std::lock_guard<std::mutex> lock(m_closedMutex);
            m_closed = true;
        }
        if (ownsQueue()) {
            wakeWaiters();
            return;
        }
        QueueLock lock(*this);
        wakeWaiters();
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) override
    {
        stateCheck();
        callbackCheck();
        if (maxSamples == 0) {
            maxSamples = std::numeric_limits<std::size_t>::max();
        }
        QueueLock lock(*this);
        checkDeadlineQoS(util::currentTimeMillis());
        const std::size_t n = std::min(maxSamples, m_queue.size());
        std::vector<std::shared_ptr<T>> result;
        if (n == 0) {
            return result;
        }
        result.reserve(n);
        auto it = m_queue.begin();
        while (it != m_queue.end() && result.size() < n) {
            const EventPtr& event = *it;
            event->m_queueNode.reset();
            event->removeFromInstanceQueue();
            if (event->hasValidData()) {
                result.push_back(event->getData());
            }
            it = m_queue.erase(it);
        }
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override
    {
        stateCheck();
        callbackCheck();
        QueueLock lock(*this);
        checkDeadlineQoS(util::currentTimeMillis());
        const ST& key = obtainImpl<T, ST>(instance);
        auto entry = m_instanceQueueMap.end();
        {
            const std::unique_ptr<T> probe = key.clone();
            entry = m_instanceQueueMap.find(probe);
        }
        if (entry == m_instanceQueueMap.end()) {
            return nullptr;
        }
        auto& events = entry->second->getInstanceQueue();
        while (!events.empty()) {
            EventPtr event = events.front();
            if (event->m_queueNode) {
                m_queue.erase(*event->m_queueNode);
                event->m_queueNode.reset();
            }
            events.pop_front();
            event->m_instanceQueueNode.reset();
            if (event->hasValidData()) {
                if (events.empty()) {
                    m_instanceQueueMap.erase(entry);
                }
                return event->getData();
            }
        }
        m_instanceQueueMap.erase(entry);
        return nullptr;
    }

    bool readInstance(const T& instance, T& value) override
    {
        // The destination is checked before a sample is taken, so a wrong one loses nothing.
        ST& destination = obtainNonConstImpl<T, ST>(value);
        const std::shared_ptr<T> data = readInstance(instance);
        if (!data) {
            return false;
        }
        destination.copy(obtainImpl<T, ST>(*data));
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override
    {
        auto list = read(1);
        if (list.empty()) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(list[0]);
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override
    {
        auto data = readInstance(instance);
        if (!data) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(data);
    }

    std::size_t readDataEvents(const DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t eventCountLimit,
                               const std::chrono::milliseconds& timeout) override
    {
        stateCheck();
        callbackCheck();
        if (timeout.count() < 0) {
            throw NimbeException("negative timeout given to readDataEvents");
        }
        filterInstanceCheck(filter);
        std::mutex conditionMutex;
        std::condition_variable conditionEvent;
        std::atomic_int_fast64_t eventsAdded{0};
        bool woken = false;
        std::string listenerUuid;
        {
            QueueLock lock(*this);
            checkDeadlineQoS(util::currentTimeMillis());
            DataEventPredicateReadEvents<T, ST> predicateReadEvents(filter, events, eventCountLimit,
                                                                    eventsAdded, conditionMutex,
                                                                    conditionEvent, woken);
            internalReadQueue(predicateReadEvents);
            if ((eventCountLimit != 0 &&
                 static_cast<std::size_t>(eventsAdded.load()) == eventCountLimit) ||
                timeout.count() == 0) {
                return static_cast<std::size_t>(eventsAdded.load());
            }
            auto listener = std::make_shared<DataEventPredicateReadEventsListener<T, ST>>(
                filter, events, eventCountLimit, eventsAdded, conditionMutex, conditionEvent,
                woken);
            listenerUuid = util::newUUID();
            m_newDataEventListeners.emplace(listenerUuid, listener);
            if (m_closed.load()) {
                // Closed after our state check but before the registration: close() could not
                // see this listener, so it must not wait.
                listener->onClose();
            }
        }
        Registration registration(*this, listenerUuid);
        waitForCondition(conditionMutex, conditionEvent, toMicros(timeout), woken);
        registration.release();
        return static_cast<std::size_t>(eventsAdded.load());
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            DataEventListener listener) override
    {
        stateCheck();
        callbackCheck();
        if (!listener) {
            throw NimbeException("empty listener given to subscribe");
        }
        filterInstanceCheck(filter);
        QueueLock lock(*this);
        filterCheck(filter);
        std::string uuid = util::newUUID();
        m_syncSubscriptions.emplace(uuid, std::make_tuple(uuid, filter, std::move(listener)));
        return std::unique_ptr<Subscription>(
            new SyncQueuedSubscription<T, ST>(uuid, this->shared_from_this()));
    }

    std::size_t poll(std::size_t eventCountLimit, const std::chrono::milliseconds& timeout) override
    {
        stateCheck();
        callbackCheck();
        if (timeout.count() < 0) {
            throw NimbeException("negative timeout given to poll");
        }
        // The steady clock, fixed at entry: the time of the queue walk counts against it.
        const auto endWaitTime = saturatedDeadline(toMicros(timeout));
        std::mutex conditionMutex;
        std::condition_variable conditionEvent;
        std::atomic_int_fast64_t walked{0};
        std::atomic_int_fast64_t localEventsAdded{0};
        std::size_t eventsAdded = 0;
        LocalEventQueue<T> taken;
        LocalEventQueue<T> localQueue;
        bool woken = false;
        std::string listenerUuid;
        {
            QueueLock lock(*this);
            checkDeadlineQoS(util::currentTimeMillis());
            DataEventPredicatePoll<T, ST> predicatePoll(eventCountLimit, walked,
                                                        m_syncSubscriptions, *this, taken);
            internalReadQueue(predicatePoll);
            const auto count = static_cast<std::size_t>(walked.load());
            if (!((eventCountLimit != 0 && count == eventCountLimit) || timeout.count() == 0)) {
                localEventsAdded.store(walked.load());
                auto listener = std::make_shared<DataEventPredicatePollListener<T, ST>>(
                    eventCountLimit, localEventsAdded, m_syncSubscriptions, *this, conditionMutex,
                    conditionEvent, localQueue, woken);
                listenerUuid = util::newUUID();
                m_newDataEventListeners.emplace(listenerUuid, listener);
                if (m_closed.load()) {
                    listener->onClose();
                }
            }
        }
        Registration registration(*this, listenerUuid);
        // The listeners of the queued events run here, with no lock held, so that they may
        // read from and subscribe to this subscriber.
        for (auto& item : taken) {
            callListener(std::get<1>(item), *std::get<0>(item));
            ++eventsAdded;
        }
        if (listenerUuid.empty()) {
            return eventsAdded;
        }
        while (eventCountLimit == 0 || eventsAdded < eventCountLimit) {
            std::unique_lock<std::mutex> lock(conditionMutex);
            conditionEvent.wait_until(lock, endWaitTime,
                                      [&] { return !localQueue.empty() || woken; });
            if (localQueue.empty()) {
                break;
            }
            auto item = std::move(localQueue.front());
            localQueue.pop_front();
            lock.unlock();
            callListener(std::get<1>(item), *std::get<0>(item));
            ++eventsAdded;
        }
        registration.release();
        // Events handed over before the registration ended have left the queue: their
        // listeners still run, or the samples would be lost.
        LocalEventQueue<T> rest;
        {
            std::lock_guard<std::mutex> lock(conditionMutex);
            rest.swap(localQueue);
        }
        for (auto& item : rest) {
            callListener(std::get<1>(item), *std::get<0>(item));
            ++eventsAdded;
        }
        return eventsAdded;
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 DataEventListener listener) override
    {
        stateCheck();
        callbackCheck();
        if (!listener) {
            throw NimbeException("empty listener given to subscribeAsync");
        }
        filterInstanceCheck(filter);
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, ST>>(
                filter, std::move(listener), *this);
        return asyncSubscription(filter, predicate);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 DataEventNotifier notifier) override
    {
        stateCheck();
        callbackCheck();
        if (!notifier) {
            throw NimbeException("empty notifier given to subscribeAsync");
        }
        filterInstanceCheck(filter);
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionNotifier<T, ST>>(
                filter, std::move(notifier), *this);
        return asyncSubscription(filter, predicate);
    }

    /// The feeder's entry: files one sample (or, with \p data empty and \p sessionId 0, the
    /// removal of every instance). Runs on the feeder's thread; the listeners and notifiers of
    /// asynchronous subscriptions run inside it.
    void newData(std::unique_ptr<T> data, double sampleTimestamp, std::int64_t sessionId,
                 std::int64_t nowTimestamp)
    {
        if (m_closed.load()) {
            // Nobody can read a closed subscriber; queueing would only grow memory.
            return;
        }
        QueueLock lock(*this);
        if (sessionId == 0 && !data) {
            removeAllInstances(nowTimestamp);
            return;
        }
        std::optional<InstanceState> state =
            sessionId != 0 ? InstanceState::ALIVE : InstanceState::NOT_ALIVE;
        InstanceEvent event = sessionId == 0       ? InstanceEvent::REMOVED
                              : m_globalSampleSeen ? InstanceEvent::UPDATED
                                                   : InstanceEvent::CREATED;
        if (!data) {
            addToQueue(nullptr, sampleTimestamp, true, state, event, nullptr, nowTimestamp);
            return;
        }
        std::shared_ptr<InstanceQueue<T, ST>> instanceQueue;
        const ST& sample = obtainImpl<T, ST>(*data);
        if (sample.hasKey()) {
            state.reset();
            auto entry = m_instanceQueueMap.find(data);
            if (entry != m_instanceQueueMap.end()) {
                instanceQueue = entry->second;
                event = instanceQueue->validateSession(sessionId, nowTimestamp);
            } else {
                instanceQueue = std::make_shared<InstanceQueue<T, ST>>(
                    sample.cloneKey(), m_maxSamplesPerInstance, sessionId);
                if (m_deadlineTimeout > 0) {
                    instanceQueue->setDeadlineTimer([] {});
                }
                event = sessionId == 0 ? InstanceEvent::REMOVED : InstanceEvent::CREATED;
                m_instanceQueueMap.emplace(sample.cloneKey(), instanceQueue);
            }
        }
        m_lastGlobalSampleTimestamp = util::timestampFromDouble(sampleTimestamp);
        if (m_latency != 0 && nowTimestamp - m_lastGlobalSampleTimestamp > m_latency) {
            return;
        }
        if (m_deadline != 0 && m_lastGlobalSampleTimestamp + m_deadline < nowTimestamp) {
            return;
        }
        if (!instanceQueue) {
            // Only an accepted sample opens the keyless stream, so that a reader never gets
            // UPDATED without having been able to get CREATED.
            m_globalSampleSeen = sessionId != 0;
        }
        if (m_deadlineTimeout > 0) {
            if (instanceQueue) {
                instanceQueue->setNextDeadline(m_lastGlobalSampleTimestamp + m_deadlineTimeout);
            } else {
                m_nextGlobalDeadline = m_lastGlobalSampleTimestamp + m_deadlineTimeout;
            }
        }
        addToQueue(std::move(data), sampleTimestamp, true, state, event, instanceQueue,
                   nowTimestamp);
    }

    /// Events dropped so far because the global or an instance queue was full. Any thread.
    std::uint64_t getDroppedCount() const { return m_droppedCount.load(); }

    /// Capacity of the global queue.
    std::size_t getQueueCapacity() const
    {
        return std::min<std::size_t>(static_cast<std::size_t>(m_maxSamples), m_queueSize);
    }

    // Called by the handles only.
    void closeSyncSubcription(const std::string& uuid)
    {
        if (ownsQueue()) {
            // From inside a callback: nothing iterates the synchronous subscriptions now.
            m_syncSubscriptions.erase(uuid);
            return;
        }
        QueueLock lock(*this);
        m_syncSubscriptions.erase(uuid);
    }

    void closeAsyncSubcription(const std::string& uuid)
    {
        if (ownsQueue()) {
            // From inside a callback the listener map may be being walked: mark now, erase when
            // the queue is unlocked.
            auto it = m_newDataEventListeners.find(uuid);
            if (it != m_newDataEventListeners.end()) {
                it->second->m_removed = true;
                m_deferredRemovals.push_back(uuid);
            }
            return;
        }
        QueueLock lock(*this);
        m_newDataEventListeners.erase(uuid);
    }

private:
    /// Holds m_queueMutex and records the holding thread, so that a callback run under it can
    /// be recognised when it calls back into this core. Erases deferred registrations before it
    /// unlocks.
    class QueueLock
    {
    public:
        explicit QueueLock(QueuedSubscriberImpl& core) : m_core(core), m_lock(core.m_queueMutex)
        {
            // Only the owning thread ever finds its own id here, so program order is enough.
            m_core.m_queueOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~QueueLock()
        {
            for (const auto& uuid : m_core.m_deferredRemovals) {
                m_core.m_newDataEventListeners.erase(uuid);
            }
            m_core.m_deferredRemovals.clear();
            m_core.m_queueOwner.store(std::thread::id(), std::memory_order_relaxed);
        }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

    private:
        QueuedSubscriberImpl& m_core;
        std::lock_guard<std::mutex> m_lock;
    };

    /// Erases a waiting read's or poll's registration on every way out of the call.
    class Registration
    {
    public:
        Registration(QueuedSubscriberImpl& core, const std::string& uuid)
            : m_core(core), m_uuid(uuid)
        {
        }
        void release()
        {
            if (!m_uuid.empty()) {
                QueueLock lock(m_core);
                m_core.m_newDataEventListeners.erase(m_uuid);
                m_uuid.clear();
            }
        }
        ~Registration()
        {
            try {
                release();
            } catch (...) {
                // Only a failing mutex gets here; nothing more can be done for this call.
            }
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        QueuedSubscriberImpl& m_core;
        std::string m_uuid;
    };

    bool ownsQueue() const
    {
        return m_queueOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    void stateCheck()
    {
        std::lock_guard<std::mutex> lock(m_closedMutex);
        if (m_closed.load()) {
            throw IllegalStateException("Subscriber already closed");
        }
    }

    /// A callback running with the queue locked must not wait for the queue again.
    void callbackCheck() const
    {
        if (ownsQueue()) {
            throw IllegalStateException(
                "Subscriber operation called from its own listener or notifier while the "
                "subscriber's queue is locked");
        }
    }

    /// A filter's instance is checked when the filter is given, not at every event.
    static void filterInstanceCheck(const DataEventFilter<T>& filter)
    {
        if (filter.getInstance()) {
            obtainImpl<T, ST>(*filter.getInstance());
        }
    }

    static void callListener(const DataEventListener& listener, QueuedSubscriberImpl& core,
                             const DataEvent<T>& event)
    {
        try {
            listener(core, event);
        } catch (...) {
            // A synchronous listener's failure ends nothing; the event counts as handled.
        }
    }

    void callListener(const DataEventListener& listener, const DataEvent<T>& event)
    {
        callListener(listener, *this, event);
    }

    void wakeWaiters()
    {
        for (auto& entry : m_newDataEventListeners) {
            entry.second->onClose();
        }
    }

    void initQos(const std::vector<std::shared_ptr<qos::QoS>>& qosList)
    {
        std::int64_t latency = 0;
        std::int64_t deadline = 0;
        for (const auto& entry : qosList) {
            if (!entry) {
                continue;
            }
            if (const auto* l = dynamic_cast<const qos::Latency*>(entry.get())) {
                latency = l->getDuration().count();
                if (latency < 0) {
                    throw NimbeException("negative duration given to the Latency QoS");
                }
            }
            if (const auto* d = dynamic_cast<const qos::Deadline*>(entry.get())) {
                deadline = d->getDuration().count();
                if (deadline < 0) {
                    throw NimbeException("negative duration given to the Deadline QoS");
                }
            }
        }
        m_latency = latency;
        m_deadline = deadline;
        m_deadlineTimeout = (latency != 0 && deadline != 0) ? latency + deadline : 0;
    }

    void removeAllInstances(std::int64_t nowTimestamp)
    {
        if (!m_instanceQueueMap.empty()) {
            for (auto& entry : m_instanceQueueMap) {
                auto& instanceQueue = entry.second;
                instanceQueue->validateSession(0, nowTimestamp);
                addToQueue(obtainImpl<T, ST>(instanceQueue->getKey()).cloneKey(), 0.0, false,
                           std::nullopt, InstanceEvent::REMOVED, instanceQueue, nowTimestamp);
            }
            m_lastGlobalSampleTimestamp = 0;
            m_nextGlobalDeadline = 0;
            m_globalSampleSeen = false;
        } else if (m_globalSampleSeen) {
            addToQueue(nullptr, 0.0, false, InstanceState::NOT_ALIVE, InstanceEvent::REMOVED,
                       nullptr, nowTimestamp);
            m_lastGlobalSampleTimestamp = 0;
            m_nextGlobalDeadline = 0;
            m_globalSampleSeen = false;
        } else {
            m_nextGlobalDeadline = 0;
        }
    }

    void addToQueue(std::unique_ptr<T> data, double sampleTimestamp, bool dataValid,
                    std::optional<InstanceState> instanceState, InstanceEvent instanceEvent,
                    const std::shared_ptr<InstanceQueue<T, ST>>& instanceQueue,
                    std::int64_t nowTimestamp)
    {
        auto event = std::make_shared<Event>(sampleTimestamp, std::shared_ptr<T>(std::move(data)),
                                             dataValid, instanceState, instanceEvent);
        if (instanceQueue) {
            event->m_instanceQueue = instanceQueue;
        }
        if (!newDataEvent(event)) {
            return;
        }
        checkDeadlineQoS(nowTimestamp);
        // A full queue makes room by dropping its oldest event: the newest data is worth more
        // to a reader that fell behind, and the drop is counted for the feeder to report.
        if (m_queue.size() >= getQueueCapacity()) {
            removeEvent(m_queue.begin());
            ++m_droppedCount;
        }
        if (instanceQueue && instanceQueue->isFull()) {
            const EventPtr oldest = instanceQueue->getInstanceQueue().front();
            if (oldest->m_queueNode) {
                removeEvent(*oldest->m_queueNode);
            } else {
                instanceQueue->getInstanceQueue().pop_front();
                oldest->m_instanceQueueNode.reset();
            }
            ++m_droppedCount;
        }
        event->m_queueNode = m_queue.insert(m_queue.end(), event);
        if (instanceQueue) {
            instanceQueue->add(event);
        }
        notifyQueued(event);
    }

    /// Offers a new event to the registered consumers (filtered reads, polls, asynchronous
    /// listeners) in identifier order; the first that takes it ends the offer. Notifiers are
    /// left out here: they hear of the event once it is queued (notifyQueued), so that a
    /// notified event is always there for a read.
    /// \returns whether the event is still to be queued.
    bool newDataEvent(const EventPtr& event)
    {
        if (m_newDataEventListeners.empty()) {
            return true;
        }
        const std::shared_ptr<DataEvent<T>> dataEvent = event;
        for (auto it = m_newDataEventListeners.begin(); it != m_newDataEventListeners.end();) {
            if (it->second->m_removed || !it->second->consumes()) {
                ++it;
                continue;
            }
            switch (it->second->matchAndProcess(dataEvent)) {
            case Predicate::MATCH_REMOVE_MORE:
            case Predicate::MATCH_REMOVE_DONE:
                return false;
            case Predicate::MATCH_UNSUBSCRIBE:
                m_newDataEventListeners.erase(it);
                return false;
            case Predicate::NO_MATCH:
            case Predicate::MATCH_DONT_REMOVE_DONE:
            default:
                ++it;
                break;
            }
        }
        return true;
    }

    /// Tells every matching notifier, in identifier order, of an event just queued.
    void notifyQueued(const EventPtr& event)
    {
        const std::shared_ptr<DataEvent<T>> dataEvent = event;
        for (auto& entry : m_newDataEventListeners) {
            if (!entry.second->m_removed && !entry.second->consumes()) {
                entry.second->matchAndProcess(dataEvent);
            }
        }
    }

    /// Takes the event at \p position out of both queues. Queue mutex held.
    DataEventQueueIterator<T, ST> removeEvent(DataEventQueueIterator<T, ST> position)
    {
        const EventPtr& event = *position;
        event->m_queueNode.reset();
        event->removeFromInstanceQueue();
        return m_queue.erase(position);
    }

    /// Drops every queued event older than the Deadline QoS at \p now, wherever it stands in
    /// the queue (events of several publishers need not arrive in time order).
    void checkDeadlineQoS(std::int64_t now)
    {
        if (m_deadline == 0) {
            return;
        }
        const double deadlineLimit = util::timestampToDouble(now - m_deadline);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (deadlineLimit > (*it)->getTimestamp()) {
                it = removeEvent(it);
            } else {
                ++it;
            }
        }
    }
    void checkDeadlineQoS() { checkDeadlineQoS(util::currentTimeMillis()); }

    /// Refuses a filter that overlaps a subscription in place. The registrations of waiting
    /// reads and polls last one call; they do not count, so that a refusal never depends on
    /// what another thread is doing at that moment.
    void filterCheck(const DataEventFilter<T>& filter)
    {
        const bool anyListener =
            std::any_of(m_newDataEventListeners.begin(), m_newDataEventListeners.end(),
                        [](const auto& entry) { return !entry.second->isTransient(); });
        if (m_syncSubscriptions.empty() && !anyListener) {
            return;
        }
        if (allFilter(filter)) {
            throw std::runtime_error("filter intersection");
        }
        for (const auto& entry : m_syncSubscriptions) {
            if (filterIntersect(filter, std::get<1>(entry.second))) {
                throw std::runtime_error("filter intersection");
            }
        }
        for (const auto& entry : m_newDataEventListeners) {
            if (auto other = entry.second->getFilter()) {
                if (filterIntersect(filter, *other)) {
                    throw std::runtime_error("filter intersection");
                }
            }
        }
    }

    static bool allFilter(const DataEventFilter<T>& filter)
    {
        return !filter.getInstance() && filter.getInstanceState() == InstanceState::ANY &&
               filter.instanceEventSet().size() ==
                   static_cast<std::size_t>(InstanceEvent::LAST_ENUMERATOR);
    }

    static bool filterIntersect(const DataEventFilter<T>& filter1,
                                const DataEventFilter<T>& filter2)
    {
        if (filter1.getInstance() && filter2.getInstance() &&
            !obtainImpl<T, ST>(*filter1.getInstance())
                 .keyEquals(obtainImpl<T, ST>(*filter2.getInstance()))) {
            return false;
        }
        if (filter1.getInstanceState() != InstanceState::ANY &&
            filter2.getInstanceState() != InstanceState::ANY &&
            filter1.getInstanceState() != filter2.getInstanceState()) {
            return false;
        }
        const auto& events1 = filter1.instanceEventSet();
        const auto& events2 = filter2.instanceEventSet();
        if (events1.empty() || events2.empty()) {
            return true;
        }
        return std::any_of(events1.begin(), events1.end(),
                           [&](InstanceEvent e) { return events2.count(e) != 0; });
    }

    std::unique_ptr<Subscription> asyncSubscription(const DataEventFilter<T>& filter,
                                                    std::shared_ptr<Predicate>& predicate)
    {
        QueueLock lock(*this);
        return asyncSubscriptionInternal(filter, predicate);
    }

    std::unique_ptr<Subscription> asyncSubscriptionInternal(const DataEventFilter<T>& filter,
                                                            std::shared_ptr<Predicate>& predicate)
    {
        std::string uuid = util::newUUID();
        filterCheck(filter);
        checkDeadlineQoS(util::currentTimeMillis());
        internalReadQueue(*predicate);
        m_newDataEventListeners.emplace(uuid, predicate);
        return std::unique_ptr<Subscription>(
            new AsyncQueuedSubscription<T, ST>(uuid, this->shared_from_this()));
    }

    /// Offers the queued events, oldest first, to \p predicate and takes out what it consumes.
    void internalReadQueue(Predicate& predicate)
    {
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            const std::shared_ptr<DataEvent<T>> event = *it;
            switch (predicate.matchAndProcess(event)) {
            case Predicate::MATCH_DONT_REMOVE_DONE:
                return;
            case Predicate::MATCH_REMOVE_MORE:
                it = removeEvent(it);
                break;
            case Predicate::MATCH_REMOVE_DONE:
                removeEvent(it);
                return;
            case Predicate::NO_MATCH:
            case Predicate::MATCH_UNSUBSCRIBE:
            default:
                ++it;
                break;
            }
        }
    }

    /// Waits until \p woken is set (under \p eventMutex) or \p timeout has passed on the steady
    /// clock; a wake-up that came before the wait counts, a spurious one does not end it.
    /// \returns true when woken.
    static bool waitForCondition(std::mutex& eventMutex, std::condition_variable& conditionEvent,
                                 std::chrono::microseconds timeout, const bool& woken)
    {
        std::unique_lock<std::mutex> lock(eventMutex);
        return conditionEvent.wait_until(lock, saturatedDeadline(timeout), [&] { return woken; });
    }

    const std::int32_t m_maxSamples;
    const std::int32_t m_maxSamplesPerInstance;
    std::int64_t m_latency = 0;
    std::int64_t m_deadline = 0;
    std::int64_t m_deadlineTimeout = 0;
    bool m_localDeadlineTimer = false;
    std::int64_t m_nextGlobalDeadline = 0;
    std::int64_t m_lastGlobalSampleTimestamp = 0;
    /// Whether the keyless stream has taken in a sample since construction or the last removal
    /// of all instances: the next sample is UPDATED, not CREATED.
    bool m_globalSampleSeen = false;
    const std::size_t m_queueSize = 2147483647;
    std::mutex m_closedMutex;
    /// Written under m_closedMutex; atomic so that the feeder and a registering reader can test
    /// it while they hold the queue mutex.
    std::atomic_bool m_closed{false};
    InstanceQueueMap<T, ST> m_instanceQueueMap;
    std::mutex m_queueMutex;
    std::atomic<std::thread::id> m_queueOwner{};
    DataEventQueue<T, ST> m_queue;
    DataEventListenerMap m_newDataEventListeners;
    SyncSubscriptionMap<T> m_syncSubscriptions;
    std::vector<std::string> m_deferredRemovals;
    std::atomic<std::uint64_t> m_droppedCount{0};
};

template <typename T, typename ST> void SyncQueuedSubscription<T, ST>::close()
{
    if (!this->m_isClosed) {
        this->m_subImpl->closeSyncSubcription(this->m_uuid);
        this->m_isClosed = true;
    }
}

template <typename T, typename ST> void AsyncQueuedSubscription<T, ST>::close()
{
    if (!this->m_isClosed) {
        this->m_subImpl->closeAsyncSubcription(this->m_uuid);
        this->m_isClosed = true;
    }
}

} // namespace detail

/// The owner of a queued subscriber core: forwards every operation to it unchanged. The
/// socket-fed subscriber derives from it and feeds it through newData.
template <typename T, typename ST>
class QueuedSubscriber
    : public internal::SubscriberForwarding<T, detail::QueuedSubscriberImpl<T, ST>>
{
    using Forwarding = internal::SubscriberForwarding<T, detail::QueuedSubscriberImpl<T, ST>>;

public:
    /// \throws NimbeException as the core's constructor does.
    QueuedSubscriber(const std::vector<std::shared_ptr<qos::QoS>>& qos, std::int32_t maxSamples,
                     std::int32_t maxSamplesPerInstance)
        : Forwarding(std::make_shared<detail::QueuedSubscriberImpl<T, ST>>(qos, maxSamples,
                                                                           maxSamplesPerInstance))
    {
    }

    /// Files one received sample, stamped with the current time. Feeder's thread.
    void newData(std::unique_ptr<T> data, double sampleTimestamp, std::int64_t sessionId)
    {
        this->m_subImpl->newData(std::move(data), sampleTimestamp, sessionId,
                                 util::currentTimeMillis());
    }

    /// Events dropped so far because a queue was full.
    std::uint64_t getDroppedCount() const { return this->m_subImpl->getDroppedCount(); }
};

} // namespace vexa::nimbe::ps::queue

#endif // NIMBE_PS_INTERNAL_QUEUE_QUEUEDSUBSCRIBER_HPP
