// A bounded, locked first-in-first-out buffer that overwrites its oldest element when full.
#ifndef SKOPA_SKOPANIMBE_CIRCULARBUFFERCONCURRENT_HPP
#define SKOPA_SKOPANIMBE_CIRCULARBUFFERCONCURRENT_HPP

#include "tirelSupport.hpp"

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorin::skopa
{

/// A bounded FIFO shared by several threads. When it is full, Push overwrites the oldest element
/// after telling the discard listener about it, so that the owner can fail what that element
/// stood for.
///
/// Threading: every operation may be called from any thread. One recursive mutex guards the
/// storage and the listener; the listener runs under it, on the pushing thread, and may call
/// Push and Poll again. `Lock` lets a caller make several operations one step for the others.
template <typename T> class CircularBufferConcurrent
{
public:
    using DiscardListener = std::function<void(T&)>;

    /// \param name      the owner's name (identifies the buffer)
    /// \param capacity  at least 1
    /// \throws std::invalid_argument for capacity 0, std::length_error ("circular_buffer") for
    ///         a capacity the storage cannot hold
    CircularBufferConcurrent(const std::string& name, std::size_t capacity)
        : cb(CheckedCapacity(capacity)), name(name)
    {
    }

    CircularBufferConcurrent(const CircularBufferConcurrent&) = delete;
    CircularBufferConcurrent& operator=(const CircularBufferConcurrent&) = delete;

    /// Destroys the elements still held, oldest first (the ring storage's own order).
    ~CircularBufferConcurrent() { SKOPA_TRACE_ENTRY_ON(GetLogger()); }

    /// Stores `item` as the newest element. When the buffer is full the discard listener is
    /// called with the oldest element first; unless it made room, that element is then
    /// overwritten. An exception from the listener leaves the buffer unchanged.
    void Push(T&& item)
    {
        {
            std::scoped_lock lock(mutex);
            if (cb.full() && discard_listener) {
                discard_listener(cb.front());
            }
            // On a full ring this move-assigns into the oldest slot and makes the next one the
            // oldest; otherwise it appends.
            cb.push_back(std::move(item));
        }
        buffer_not_empty.notify_one();
    }

    /// Removes and returns the oldest element; empty when there is none. Never waits.
    std::optional<T> Poll()
    {
        std::scoped_lock lock(mutex);
        return PollLocked();
    }

    /// Removes and returns the oldest element, waiting at most `timeout` for one.
    /// \throws std::out_of_range ("Buffer empty.") when none came in time
    T PollBlocking(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        if (!buffer_not_empty.wait_for(lock, timeout, [this] { return !cb.empty(); })) {
            throw std::out_of_range("Buffer empty.");
        }
        return std::move(*PollLocked());
    }

    /// Holds the buffer lock until the returned object is destroyed.
    std::unique_ptr<std::scoped_lock<std::recursive_mutex>> Lock() const
    {
        return std::make_unique<std::scoped_lock<std::recursive_mutex>>(mutex);
    }

    /// Replaces the discard listener; an empty function removes it. The previous listener is
    /// destroyed outside the lock.
    void SetDiscardListener(DiscardListener listener)
    {
        {
            std::scoped_lock lock(mutex);
            discard_listener.swap(listener);
        }
    }

    /// Destroys every element, oldest first; no listener is called.
    void Clear()
    {
        std::scoped_lock lock(mutex);
        cb.clear();
    }

    /// The number of elements held.
    int Size() const
    {
        std::scoped_lock lock(mutex);
        return static_cast<int>(cb.size());
    }

private:
    static std::size_t CheckedCapacity(std::size_t capacity)
    {
        if (capacity == 0) {
            throw std::invalid_argument("circular_buffer capacity must be at least 1");
        }
        return capacity;
    }

    std::optional<T> PollLocked()
    {
        if (cb.empty()) {
            return std::nullopt;
        }
        std::optional<T> result(std::move(cb.front()));
        cb.pop_front();
        return result;
    }

    boost::circular_buffer<T> cb;
    mutable std::recursive_mutex mutex;
    std::condition_variable_any buffer_not_empty;
    DiscardListener discard_listener;
    const std::string name;
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_CIRCULARBUFFERCONCURRENT_HPP
