// The most-recent-value store: the latest received value of each instance of a data type.
#ifndef NIMBE_PS_INTERNAL_QUEUE_MAPMRVSUBSCRIBER_HPP
#define NIMBE_PS_INTERNAL_QUEUE_MAPMRVSUBSCRIBER_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "nimbe/NimbeException.hpp"
#include "nimbe/ps/MrvSubscriber.hpp"

namespace vexa::nimbe::ps::queue {

/// Keeps the latest value of each instance. newData runs on the feeder's thread; reads and
/// close on user threads. Stored values are never modified: a newer value replaces the pointer.
template <typename T, typename ST>
class MapMrvSubscriber : public MrvSubscriber<T>
{
public:
    MapMrvSubscriber() = default;
    MapMrvSubscriber(const MapMrvSubscriber&) = delete;
    MapMrvSubscriber& operator=(const MapMrvSubscriber&) = delete;
    MapMrvSubscriber(MapMrvSubscriber&&) = delete;
    MapMrvSubscriber& operator=(MapMrvSubscriber&&) = delete;

    /// Refuses later reads; the stored values stay.
    void close() override { m_close.store(true); }

    /// Sleeps the whole \p timeout (a value already stored does not shorten it, close does not
    /// interrupt it), then returns the stored values, shared.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override
    {
        if (m_close.load()) {
            throw IllegalStateException("KavuMrvSubscriber already closed");
        }
        if (timeout.count() < 0) {
            throw NimbeException("negative timeout given to Mrv subscriber readMostRecent");
        }
        if (timeout.count() > 0) {
            std::this_thread::sleep_for(timeout);
        }
        std::lock_guard<std::mutex> lock(m_setMutex);
        std::vector<std::shared_ptr<T>> result;
        result.reserve(m_instanceMrvSet.size());
        for (const auto& value : m_instanceMrvSet) {
            result.push_back(value);
        }
        return result;
    }

    ~MapMrvSubscriber() override { m_close.store(true); }

    /// Stores \p value as the latest of its instance. Feeder's thread.
    void newData(std::unique_ptr<ST> value)
    {
        std::shared_ptr<ST> shared(std::move(value));
        std::lock_guard<std::mutex> lock(m_setMutex);
        auto found = m_instanceMrvSet.find(shared);
        if (found != m_instanceMrvSet.end()) {
            m_instanceMrvSet.erase(found);
        }
        m_instanceMrvSet.insert(std::move(shared));
    }

private:
    struct STHash
    {
        std::size_t operator()(const std::shared_ptr<ST>& /*value*/) const { return 0; }
    };
    struct STEqual
    {
        bool operator()(const std::shared_ptr<ST>& a, const std::shared_ptr<ST>& b) const
        {
            if (!a->hasKey()) {
                return true;
            }
            return a->keyEquals(*b);
        }
    };

    std::mutex m_setMutex;
    std::atomic_bool m_close{false};
    std::unordered_set<std::shared_ptr<ST>, STHash, STEqual> m_instanceMrvSet;
};

} // namespace vexa::nimbe::ps::queue

#endif // NIMBE_PS_INTERNAL_QUEUE_MAPMRVSUBSCRIBER_HPP
