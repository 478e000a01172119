// The buffered asynchronous writer of one typed online-database data point.
#ifndef SKOPA_SKOPANIMBE_DORSKTIRELDATAPOINTASYNC_HPP
#define SKOPA_SKOPANIMBE_DORSKTIRELDATAPOINTASYNC_HPP

#include "circularBufferConcurrent.hpp"
#include "quorin/tirelmux/newestValueWriter.hpp"
#include "tirelSupport.hpp"

#include <tirel/DorskTirelDataPoint.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace quorin::skopa
{

/// Turns the blocking write of one data point into a write that returns at once with a future.
///
/// A written value waits in a ring buffer until a writer task, on the owner's thread pool, writes
/// it through the data point. The writer keeps at most one task scheduled or running; with a
/// buffer of one value, a value still waiting when a newer one arrives is dropped: its future
/// fails with std::out_of_range "Dropped data.".
///
/// A value that the store does not take (vexa::tirel::DorskTirelStorageError: the database is
/// locked by another process, gone, full) fails its future with that error, but the writer keeps
/// it and tries it again, waiting RETRY_FIRST_DELAY, then twice as long each time up to
/// RETRY_LONGEST_DELAY, until the store takes it or a newer value takes its place; so the point
/// ends up holding the newest value once the store works again. One WARN line says that the
/// point's writes fail, one INFO line that they succeed again. A value that the point refuses
/// (any other online-database error, or another exception) is not tried again.
///
/// Threading: WriteValue, ReadValue and Drain may be called from any thread. Writer tasks run on
/// a thread of the pool given at construction; while a value waits to be tried again its task
/// keeps its thread (the owner's pool has a thread for each of its writers). The discard
/// listener runs on the writing caller's thread, under the buffer lock. The owner makes sure
/// that no task is still scheduled when it releases the writer (Drain, or stop and join its
/// pool); a task still running then is waited for, without the rest of its back-off.
template <typename T> class DorskTirelDataPointAsync
{
public:
    /// How long the writer waits before it tries a value that the store did not take again the
    /// first time, and at most.
    static constexpr std::chrono::milliseconds RETRY_FIRST_DELAY{100};
    static constexpr std::chrono::milliseconds RETRY_LONGEST_DELAY{2000};

    /// A value with its time stamp (in the unit of vexa::tirel::DorskTirelUtil::Now) and quality;
    /// the result of a write's future.
    struct TirelData
    {
        TirelData(T value, std::int64_t timestamp, vexa::tirel::DorskTirelDpQuality quality)
            : value(std::move(value)), timestamp(timestamp), quality(quality)
        {
        }
        TirelData(const TirelData&) = default;
        TirelData(TirelData&&) = default;
        TirelData& operator=(const TirelData&) = default;
        TirelData& operator=(TirelData&&) = default;
        virtual ~TirelData() = default;

        T value;
        std::int64_t timestamp;
        vexa::tirel::DorskTirelDpQuality quality;
    };

    /// A waiting write: the value and the promise of its caller's future. Moved, never copied.
    struct TirelDataWithPromise : TirelData
    {
        TirelDataWithPromise(T value, std::int64_t timestamp,
                             vexa::tirel::DorskTirelDpQuality quality,
                             boost::promise<TirelData>&& promise, bool is_disable_publishing)
            : TirelData(std::move(value), timestamp, quality), promise(std::move(promise)),
              is_disable_publishing(is_disable_publishing)
        {
        }
        TirelDataWithPromise(TirelDataWithPromise&&) = default;
        TirelDataWithPromise& operator=(TirelDataWithPromise&&) = default;

        boost::promise<TirelData> promise;
        /// Travels with the value so that the caller's choice reaches the data point.
        bool is_disable_publishing;
    };

    /// \param name      the writer's name, carried by every log line
    /// \param delegate  the data point written to
    /// \param exec      the pool that runs the writer tasks; it outlives them
    /// \param capacity  values that may wait (at least 1)
    DorskTirelDataPointAsync(std::string name,
                             std::shared_ptr<vexa::tirel::DorskTirelDataPoint<T>> delegate,
                             boost::asio::thread_pool& exec, std::size_t capacity)
        : logger(GetLogger()), name(std::move(name)), delegate(std::move(delegate)),
          buffer(this->name, capacity), async_exec(exec), is_async_processing(false)
    {
        buffer.SetDiscardListener([this](TirelDataWithPromise& dropped) { Discard(dropped); });
    }

    DorskTirelDataPointAsync(const DorskTirelDataPointAsync&) = delete;
    DorskTirelDataPointAsync& operator=(const DorskTirelDataPointAsync&) = delete;

    /// Values still waiting are abandoned: their futures fail with boost::broken_promise.
    virtual ~DorskTirelDataPointAsync()
    {
        SKOPA_TRACE_ENTRY_ON(logger);
        Close();
        std::unique_lock lock(m_idle_mutex);
        m_idle_changed.wait(lock, [this] { return m_tasks_running == 0; });
    }

    /// The value stored in the database (not one still waiting), read on the caller's thread.
    /// \throws what the data point's read throws
    std::shared_ptr<vexa::tirel::DorskTirelDpValue<T>> ReadValue(bool check_bad_quality)
    {
        return delegate->ReadValue(check_bad_quality);
    }

    /// Hands `value` over to be written with quality OK; never waits for the database.
    /// \returns a future that holds the written record, or fails with std::out_of_range
    ///          "Dropped data." (a newer value replaced it), the data point's
    ///          vexa::tirel::DorskTirelException (the write failed), the error of any other
    ///          failure, or boost::broken_promise (the writer went before writing it)
    boost::future<TirelData> WriteValue(const T& value, std::int64_t timestamp,
                                        bool is_disable_publishing)
    {
        boost::promise<TirelData> promise;
        boost::future<TirelData> future = promise.get_future();
        buffer.Push(TirelDataWithPromise(value, timestamp, vexa::tirel::DorskTirelDpQuality::OK,
                                         std::move(promise), is_disable_publishing));
        LOG4CPLUS_TRACE(logger, "TIREL async (" << name << ") wrote to buffer: " << value
                                                << ", threadId=" << std::this_thread::get_id());
        bool expected = false;
        if (!is_async_processing.compare_exchange_strong(expected, true)) {
            LOG4CPLUS_TRACE(logger, "TIREL async (" << name << ") will not start a writer thread.");
            if (m_retry_waiting.load()) {
                // The task waits to try an older value again: this one takes its place now.
                WakeRetry();
            }
        } else if (m_closing.load()) {
            // Shutting down: the value stays in the buffer and breaks with the writer.
            is_async_processing.store(false);
        } else {
            LOG4CPLUS_TRACE(logger, "TIREL async (" << name << ") will use a writer thread.");
            boost::asio::post(async_exec, [this] { WriteBufferToTirel(); });
        }
        LOG4CPLUS_TRACE(logger,
                        "TIREL async (" << name << ") Returning from WriteValue, " << value);
        return future;
    }

    /// Waits at most `timeout` until every value handed over so far has been written, dropped
    /// or refused, and none waits to be tried again (no writer task scheduled or running).
    /// \returns whether that happened in time
    bool Drain(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_idle_mutex);
        return m_idle_changed.wait_for(lock, timeout,
                                       [this] { return !is_async_processing.load(); });
    }

    /// Ends the writing as the program stops: values are still written while the store takes
    /// them, but a value that it does not take is not tried again, and the writer closes then
    /// (Close: the values waiting break with it), so that nothing waits past the store's own bound
    /// (its busy time-out) for a store that another process holds locked. A value waiting for its
    /// retry is tried once more at once. One WARN names the value left unwritten and the cause.
    void Finish()
    {
        m_finishing.store(true);
        WakeRetry();
    }

    /// Lets a running writer task stop after its current write (or at once, when it waits to
    /// try a value again) and refuses to start new ones; values still waiting then break with
    /// the writer. Used at shutdown once Drain gave up.
    void Close()
    {
        m_closing.store(true);
        WakeRetry();
    }

    const std::string& GetName() const { return name; }

private:
    void Discard(TirelDataWithPromise& dropped)
    {
        LOG4CPLUS_DEBUG(logger, "TIREL async (" << name
                                                << ") discarded data with value=" << dropped.value
                                                << ", timestamp=" << dropped.timestamp);
        dropped.promise.set_exception(boost::copy_exception(std::out_of_range("Dropped data.")));
    }

    // What became of one attempt at writing a record.
    enum class Attempt
    {
        Written,
        StoreFailed, // the store did not take it; worth trying again
        Refused,     // the point or the value was refused, or something else failed
    };

    // Runs on a pool thread; at most one writing loop per writer at a time.
    void WriteBufferToTirel()
    {
        {
            std::scoped_lock lock(m_idle_mutex);
            ++m_tasks_running;
        }
        LOG4CPLUS_TRACE(logger, "TIREL async (" << name
                                                << ") writer thread started. is_async_processing="
                                                << (is_async_processing.load() ? 1 : 0)
                                                << ", threadId=" << std::this_thread::get_id());
        int written = 0;
        auto polled = PollOrGoIdle();
        while (polled) {
            LOG4CPLUS_TRACE(logger, "TIREL async (" << name
                                                    << ") thread got data and will call the sync "
                                                       "writeValue.");
            TirelDataWithPromise record(std::move(*polled));
            polled.reset();
            // The caller's future learns of the first attempt only; the later ones are for the
            // point, which is to hold the newest value once the store takes writes again.
            bool answered = false;
            for (auto delay = RETRY_FIRST_DELAY;;) {
                const Attempt attempt = WriteOne(record, answered);
                answered = true;
                if (attempt == Attempt::Written) {
                    ++written;
                    break;
                }
                if (attempt == Attempt::StoreFailed && m_finishing.load()) {
                    m_closing.store(true);
                    break;
                }
                if (attempt == Attempt::Refused || !WaitToRetry(delay)) {
                    break;
                }
                polled = PollNewer();
                if (polled) {
                    LOG4CPLUS_DEBUG(logger, "TIREL async ("
                                                << name << ") stops trying value=" << record.value
                                                << ", timestamp=" << record.timestamp
                                                << ": a newer value takes its place");
                    break;
                }
                delay = std::min(delay * 2, RETRY_LONGEST_DELAY);
            }
            if (!polled) {
                polled = PollOrGoIdle();
            }
        }
        LOG4CPLUS_TRACE(logger, "TIREL async (" << name << ") wrote " << written
                                                << " TIREL DPs in the background, now releasing "
                                                   "writer thread.");
        // The last touch of this object: the destructor may run as soon as the lock is released.
        std::scoped_lock lock(m_idle_mutex);
        --m_tasks_running;
        m_idle_changed.notify_all();
    }

    // The next waiting record, or nothing; then, still under the lock that every push takes,
    // the writer is marked idle, so that no pushed value is left without a task that will see
    // it. Every poll of the loop goes through here, the first one included: a task admitted for
    // a value that the previous task took just before it ended finds nothing, and must not
    // leave the writer marked busy for good.
    std::optional<TirelDataWithPromise> PollOrGoIdle()
    {
        auto lock = buffer.Lock();
        std::optional<TirelDataWithPromise> polled;
        if (!m_closing.load()) {
            polled = buffer.Poll();
        }
        if (!polled) {
            is_async_processing.store(false);
        }
        return polled;
    }

    // A record that arrived while the task waited to try an older one again; the writer stays
    // busy either way.
    std::optional<TirelDataWithPromise> PollNewer()
    {
        if (m_closing.load()) {
            return std::nullopt;
        }
        return buffer.Poll();
    }

    // Waits `delay`, or less when a newer value arrives or the writer closes. Returns false when
    // the writer closes: the value is not tried again.
    bool WaitToRetry(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(m_retry_mutex);
        // Set before the buffer is looked at, and read by WriteValue after its push: either the
        // wait sees the new value or WriteValue sees the flag and wakes it.
        m_retry_waiting.store(true);
        m_retry_changed.wait_for(lock, delay, [this] {
            return m_closing.load() || m_finishing.load() || buffer.Size() > 0;
        });
        m_retry_waiting.store(false);
        return !m_closing.load();
    }

    void WakeRetry()
    {
        {
            // Taken so that a task between its look at the buffer and its wait cannot miss this.
            std::scoped_lock lock(m_retry_mutex);
        }
        m_retry_changed.notify_all();
    }

    // Writes one record; completes its promise unless `answered` (a later attempt at it).
    Attempt WriteOne(TirelDataWithPromise& record, bool answered)
    {
        try {
            const auto start = std::chrono::system_clock::now();
            delegate->WriteValue(record.value, record.timestamp, record.quality,
                                 record.is_disable_publishing, nullptr, nullptr);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now() - start)
                                .count();
            LOG4CPLUS_DEBUG(logger, "TIREL async (" << name << ") wrote DP to TIREL in " << ms
                                                    << " ms, data=" << record.value);
            if (m_failed_attempts > 0) {
                LOG4CPLUS_INFO(logger, "TIREL async ("
                                           << name << ") writing to TIREL succeeded again after "
                                           << m_failed_attempts << " failed attempt"
                                           << (m_failed_attempts == 1 ? "" : "s")
                                           << ", data=" << record.value);
                m_failed_attempts = 0;
            }
            if (!answered) {
                record.promise.set_value(TirelData(record.value, record.timestamp, record.quality));
            }
            return Attempt::Written;
        } catch (const vexa::tirel::DorskTirelStorageError& e) {
            if (tirelmux::NewestValueWriter::NamesLastingFault(e.what())) {
                // A damaged file or unreadable metadata: trying again would fail the same way.
                if (!m_refused_for_good) {
                    m_refused_for_good = true;
                    LOG4CPLUS_ERROR(logger, "TIREL async ("
                                                << name << ") writing to TIREL failed: " << e.what()
                                                << "; waiting cannot mend that, so the value is "
                                                   "not tried again");
                } else {
                    LOG4CPLUS_DEBUG(logger, "TIREL async (" << name
                                                            << ") writing to TIREL refused again: "
                                                            << e.what());
                }
                if (!answered) {
                    record.promise.set_exception(boost::copy_exception(
                        static_cast<const vexa::tirel::DorskTirelException&>(e)));
                }
                return Attempt::Refused;
            }
            // Once per run of failures at WARN; the attempts after it at DEBUG. At the end the
            // value is given up: that is said at WARN.
            if (m_finishing.load()) {
                ++m_failed_attempts;
                LOG4CPLUS_WARN(logger, "TIREL async ("
                                           << name << ") value=" << record.value
                                           << " not written as the program stops: " << e.what());
            } else if (m_failed_attempts++ == 0) {
                LOG4CPLUS_WARN(logger, "TIREL async ("
                                           << name << ") writing to TIREL failed: " << e.what());
            } else {
                LOG4CPLUS_DEBUG(logger, "TIREL async ("
                                            << name << ") writing to TIREL failed: " << e.what());
            }
            if (!answered) {
                record.promise.set_exception(
                    boost::copy_exception(static_cast<const vexa::tirel::DorskTirelException&>(e)));
            }
            return Attempt::StoreFailed;
        } catch (const vexa::tirel::DorskTirelException& e) {
            LOG4CPLUS_WARN(logger,
                           "TIREL async (" << name << ") writing to TIREL failed: " << e.what());
            if (!answered) {
                record.promise.set_exception(
                    boost::copy_exception(static_cast<const vexa::tirel::DorskTirelException&>(e)));
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger, "TIREL async (" << name << ") unknown exception: " << e.what());
            if (!answered) {
                record.promise.set_exception(boost::current_exception());
            }
        } catch (...) {
            LOG4CPLUS_WARN(logger, "TIREL async (" << name << ") unknown exception.");
            if (!answered) {
                record.promise.set_exception(boost::current_exception());
            }
        }
        return Attempt::Refused;
    }

    const log4cplus::Logger logger;
    const std::string name;
    // A failure that no wait mends was logged at ERROR (the writer task's only).
    bool m_refused_for_good = false;
    const std::shared_ptr<vexa::tirel::DorskTirelDataPoint<T>> delegate;
    CircularBufferConcurrent<TirelDataWithPromise> buffer;
    boost::asio::thread_pool& async_exec;
    std::atomic<bool> is_async_processing;

    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_finishing{false};
    // Failed attempts since the last value written: touched by the writing loop only (one at a
    // time, ordered by the buffer lock).
    int m_failed_attempts = 0;
    // m_retry_changed wakes a task that waits to try a value again (a newer value, Close);
    // m_retry_waiting says that one waits, so that WriteValue takes the mutex only then.
    std::mutex m_retry_mutex;
    std::condition_variable m_retry_changed;
    std::atomic<bool> m_retry_waiting{false};
    // Guards m_tasks_running; m_idle_changed tells Drain and the destructor that a task ended.
    // A task admitted just as the previous one leaves its loop may overlap its last lines.
    std::mutex m_idle_mutex;
    std::condition_variable m_idle_changed;
    int m_tasks_running = 0;
};

extern template class DorskTirelDataPointAsync<double>;
extern template class DorskTirelDataPointAsync<std::string>;

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_DORSKTIRELDATAPOINTASYNC_HPP
