// The queued subscriber interface of the middleware: reads, filtered reads, polls and
// subscriptions over the samples received on one topic.
#ifndef NIMBE_PS_SUBSCRIBER_HPP
#define NIMBE_PS_SUBSCRIBER_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "nimbe/ps/DataEntityFactory.hpp"
#include "nimbe/ps/DataEvent.hpp"
#include "nimbe/ps/DataEventFilter.hpp"
#include "nimbe/ps/LoanedDataEntity.hpp"
#include "nimbe/ps/Subscription.hpp"

namespace vexa::nimbe::ps {

/// A queued subscriber of data type T. Every operation may be called from any thread.
/// Errors: every data operation of a closed subscriber throws IllegalStateException
/// "Subscriber already closed"; an operation called from inside one of the subscriber's own
/// listeners or notifiers while the subscriber's queue is locked throws IllegalStateException.
template <typename T>
class Subscriber : public virtual DataEntityFactory<T>
{
public:
    /// Called with the subscriber that serves the subscription and one data event.
    using DataEventListener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    /// Called with the subscriber that serves the subscription when a matching event is queued.
    using DataEventNotifier = std::function<void(Subscriber<T>&)>;

    ~Subscriber() override = default;

    /// Stops receiving and refuses every later data operation; more than once is harmless.
    /// Wakes the readDataEvents and poll calls that wait.
    virtual void close() = 0;

    /// Takes up to \p maxSamples (0: all) of the oldest queued samples.
    virtual std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) = 0;

    /// Takes the oldest queued sample of \p instance; empty when there is none.
    /// \throws IllegalStateException when \p instance is not of the binding's class.
    virtual std::shared_ptr<T> readInstance(const T& instance) = 0;

    /// Takes the oldest queued sample of \p instance and copies it into \p value.
    /// \returns false, with \p value unchanged, when there is none.
    /// \throws IllegalStateException when \p instance or \p value is not of the binding's class.
    virtual bool readInstance(const T& instance, T& value) = 0;

    /// read(1) as a loan; empty when nothing is queued.
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;

    /// readInstance(instance) as a loan; empty when nothing of the instance is queued.
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) = 0;

    /// Appends to \p events the queued events that pass \p filter, then those that arrive
    /// within \p timeout, until \p eventCountLimit (0: no limit) were taken. Blocks the caller.
    /// \returns the number appended by this call.
    /// \throws NimbeException "negative timeout given to readDataEvents".
    virtual std::size_t readDataEvents(const DataEventFilter<T>& filter,
                                       std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                       std::size_t eventCountLimit,
                                       const std::chrono::milliseconds& timeout) = 0;

    /// A synchronous subscription: \p listener runs inside poll(), on the polling thread.
    /// \throws std::runtime_error "filter intersection" when \p filter overlaps a synchronous
    ///         subscription's filter; NimbeException for an empty listener.
    virtual std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                                    DataEventListener listener) = 0;

    /// Runs the synchronous subscriptions' listeners, on the calling thread and without any
    /// lock held, for the queued matching events and then for those that arrive within
    /// \p timeout, until \p eventCountLimit (0: no limit) were handled. Blocks the caller.
    /// \returns the number of listener calls made.
    /// \throws NimbeException "negative timeout given to poll".
    virtual std::size_t poll(std::size_t eventCountLimit,
                             const std::chrono::milliseconds& timeout) = 0;

    /// An asynchronous subscription: \p listener takes the matching queued events at once, on
    /// the calling thread, then every matching event as it arrives, on the middleware's
    /// receiving thread, with the subscriber's queue locked.
    /// \throws NimbeException for an empty listener; std::runtime_error "filter intersection".
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                         DataEventListener listener) = 0;

    /// An asynchronous subscription that notifies without taking the event, which stays queued
    /// for a read: once now when a matching event is queued, then once per matching arrival.
    /// \throws NimbeException for an empty notifier; std::runtime_error "filter intersection".
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                         DataEventNotifier notifier) = 0;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_SUBSCRIBER_HPP
