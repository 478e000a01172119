// The data events of the queued subscriber, the per-instance queue they may belong to, and the
// loan that lends one received sample. Everything here is changed only with the owning core's
// queue mutex held; the getters of a data event may be called on any thread.
#ifndef NIMBE_PS_INTERNAL_QUEUE_DATAEVENTIMPL_HPP
#define NIMBE_PS_INTERNAL_QUEUE_DATAEVENTIMPL_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "nimbe/ps/DataEvent.hpp"
#include "nimbe/ps/InstanceEnum.hpp"
#include "nimbe/ps/LoanedDataEntity.hpp"

namespace vexa::nimbe::ps::queue {

template <typename T, typename ST>
class DataEventImpl;

/// A queue of data events, oldest first: the global queue and each instance queue.
template <typename T, typename ST>
using DataEventQueue = std::list<std::shared_ptr<DataEventImpl<T, ST>>>;
template <typename T, typename ST>
using DataEventQueueIterator = typename DataEventQueue<T, ST>::iterator;

/// The events of one keyed instance. Owned by the core's instance map; events refer to it
/// weakly.
template <typename T, typename ST>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, ST>>
{
public:
    InstanceQueue(std::unique_ptr<T> key, std::int32_t queueSize, std::int64_t sessionId)
        : m_instanceQueueSize(static_cast<std::size_t>(static_cast<std::int64_t>(queueSize))),
          m_sessionId(sessionId), m_key(std::move(key))
    {
    }

    DataEventQueue<T, ST>& getInstanceQueue() { return m_instanceQueue; }
    bool isFull() const { return m_instanceQueue.size() >= m_instanceQueueSize; }

    /// Appends \p event and records its position in it.
    void add(const std::shared_ptr<DataEventImpl<T, ST>>& event)
    {
        event->m_instanceQueue = this->shared_from_this();
        event->m_instanceQueueNode = m_instanceQueue.insert(m_instanceQueue.end(), event);
    }

    /// ALIVE while the last sample's session is non-zero. Readers on other threads read the
    /// session id while the feeder changes it, hence the atomic.
    InstanceState getInstanceState() const
    {
        return m_sessionId.load() != 0 ? InstanceState::ALIVE : InstanceState::NOT_ALIVE;
    }

    /// Takes \p sessionId as the instance's session and says what kind of change it is.
    InstanceEvent validateSession(std::int64_t sessionId, std::int64_t /*timestamp*/)
    {
        const std::int64_t previous = m_sessionId.exchange(sessionId);
        if (sessionId == 0) {
            return InstanceEvent::REMOVED;
        }
        return previous == sessionId ? InstanceEvent::UPDATED : InstanceEvent::CREATED;
    }

    const T& getKey() const { return *m_key; }
    void setDeadlineTimer(std::function<void()> timer) { m_deadlineTimer = std::move(timer); }
    void setNextDeadline(std::int64_t nextDeadline) { m_nextDeadline = nextDeadline; }

private:
    DataEventQueue<T, ST> m_instanceQueue;
    const std::size_t m_instanceQueueSize;
    std::atomic<std::int64_t> m_sessionId;
    std::function<void()> m_deadlineTimer;
    std::int64_t m_nextDeadline = 0;
    std::unique_ptr<T> m_key;
};

/// One data event. The positions are public: the core sets and clears them.
template <typename T, typename ST>
class DataEventImpl : public DataEvent<T>
{
public:
    DataEventImpl(double timestamp, std::shared_ptr<T> data, bool valid,
                  std::optional<InstanceState> instanceState, InstanceEvent instanceEvent)
        : m_timestamp(timestamp), m_data(std::move(data)), m_valid(valid),
          m_instanceState(instanceState), m_instanceEvent(instanceEvent)
    {
    }
    DataEventImpl(const DataEventImpl&) = delete;
    DataEventImpl& operator=(const DataEventImpl&) = delete;
    ~DataEventImpl() override = default;

    bool hasValidData() const override { return m_valid && m_data != nullptr; }
    const std::shared_ptr<T>& getData() const override { return m_data; }

    InstanceState getInstanceState() const override
    {
        if (auto queue = m_instanceQueue.lock()) {
            return queue->getInstanceState();
        }
        return m_instanceState ? *m_instanceState : InstanceState::NOT_ALIVE;
    }

    InstanceEvent getInstanceEvent() const override { return m_instanceEvent; }
    double getSourceTimestamp() const override { return m_timestamp; }
    double getTimestamp() const { return m_timestamp; }

    /// Unlinks the event from its instance queue and freezes its state for the time it
    /// outlives that queue. Caller holds the core's queue mutex.
    void removeFromInstanceQueue()
    {
        auto queue = m_instanceQueue.lock();
        if (!queue || !m_instanceQueueNode) {
            return;
        }
        queue->getInstanceQueue().erase(*m_instanceQueueNode);
        if (!m_instanceState) {
            m_instanceState = queue->getInstanceState();
        }
        m_instanceQueueNode.reset();
    }

    /// The instance queue of a keyed event (weak: the event never keeps it alive).
    std::weak_ptr<InstanceQueue<T, ST>> m_instanceQueue;
    /// The event's position in its instance queue while it is there.
    std::optional<DataEventQueueIterator<T, ST>> m_instanceQueueNode;
    /// The event's position in the global queue while it is there.
    std::optional<DataEventQueueIterator<T, ST>> m_queueNode;

private:
    const double m_timestamp;
    const std::shared_ptr<T> m_data;
    const bool m_valid;
    std::optional<InstanceState> m_instanceState;
    const InstanceEvent m_instanceEvent;
};

/// A loan with nothing to give back: the sample already left the queues.
template <typename T, typename ST>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T>
{
public:
    explicit NoopLoanedDataEntityImpl(const std::shared_ptr<T>& data) : m_data(data) {}
    T& getData() override { return *m_data; }
    void close() override {}
    ~NoopLoanedDataEntityImpl() override = default;

private:
    std::shared_ptr<T> m_data;
};

} // namespace vexa::nimbe::ps::queue

#endif // NIMBE_PS_INTERNAL_QUEUE_DATAEVENTIMPL_HPP
