// A subscriber that forwards every operation, unchanged, to another subscriber that it holds in
// shared ownership: what the queued subscriber's owner and the user-side delegator have in common.
#ifndef NIMBE_PS_INTERNAL_SUBSCRIBERFORWARDING_HPP
#define NIMBE_PS_INTERNAL_SUBSCRIBERFORWARDING_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "nimbe/ps/DataEvent.hpp"
#include "nimbe/ps/DataEventFilter.hpp"
#include "nimbe/ps/LoanedDataEntity.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "nimbe/ps/Subscription.hpp"

namespace vexa::nimbe::ps::internal
{

/// Implements Subscriber<T> over m_subImpl, a Subscriber<T> of class Impl: arguments, results,
/// exceptions and threads are Impl's; it adds no check, lock or catch of its own. Callbacks are
/// passed on by value. Not copyable, not movable.
template <typename T, typename Impl> class SubscriberForwarding : public Subscriber<T>
{
public:
    using DataEventListener = typename Subscriber<T>::DataEventListener;
    using DataEventNotifier = typename Subscriber<T>::DataEventNotifier;

    SubscriberForwarding(const SubscriberForwarding&) = delete;
    SubscriberForwarding(SubscriberForwarding&&) = delete;
    SubscriberForwarding& operator=(const SubscriberForwarding&) = delete;
    SubscriberForwarding& operator=(SubscriberForwarding&&) = delete;
    /// Releases m_subImpl; closes nothing.
    ~SubscriberForwarding() override = default;

    std::shared_ptr<T> createDataEntity() override { return m_subImpl->createDataEntity(); }
    void close() override { m_subImpl->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) override
    {
        return m_subImpl->read(maxSamples);
    }
    std::shared_ptr<T> readInstance(const T& instance) override
    {
        return m_subImpl->readInstance(instance);
    }
    bool readInstance(const T& instance, T& value) override
    {
        return m_subImpl->readInstance(instance, value);
    }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return m_subImpl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override
    {
        return m_subImpl->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t eventCountLimit,
                               const std::chrono::milliseconds& timeout) override
    {
        return m_subImpl->readDataEvents(filter, events, eventCountLimit, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            DataEventListener listener) override
    {
        return m_subImpl->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t eventCountLimit, const std::chrono::milliseconds& timeout) override
    {
        return m_subImpl->poll(eventCountLimit, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 DataEventListener listener) override
    {
        return m_subImpl->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 DataEventNotifier notifier) override
    {
        return m_subImpl->subscribeAsync(filter, std::move(notifier));
    }

protected:
    /// \param subImpl never null.
    explicit SubscriberForwarding(std::shared_ptr<Impl> subImpl) : m_subImpl(std::move(subImpl)) {}

    /// The subscriber forwarded to; set once, never empty.
    std::shared_ptr<Impl> m_subImpl;
};

} // namespace vexa::nimbe::ps::internal

#endif // NIMBE_PS_INTERNAL_SUBSCRIBERFORWARDING_HPP
