// What both stores share: the retries of a lock and the subscriptions' thread, with their one
// failure rule.
#include "Store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskTirelUtil.hpp>

namespace vexa::dorsk {

// Tries at least once, even with a timeout of 0, because the deadline is looked at only after a
// failed try. With timeout_ms = 12 the tries fall at about 0, 5, 10 and 15 ms, and the failure of
// the last one gives up. The one id made here serves every try and is what the caller later passes
// to Unlock.
std::string Store::Lock(const std::string& uri, std::int64_t validity_ms, std::int64_t timeout_ms)
{
    const std::string id = vexa::tirel::DorskTirelUtil::NewUUID();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!TryLock(uri, id, validity_ms)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return id;
}

std::optional<std::int32_t> Store::CreatePointAndGetType(const std::string& uri, std::int32_t type)
{
    // The result is ignored on purpose of the contract: false means the point exists, and the read
    // below then yields its earlier type instead of the one asked for.
    CreatePoint(uri, type);
    return GetPointType(uri);
}

void Store::SeedAllMetadata(const std::string& storage,
                            const std::vector<std::pair<std::string, VersionedRecord>>& seeds)
{
    for (const auto& [name, record] : seeds) {
        // A name that already has a version is left as it is. An exception ends the loop, with the
        // seeds before it already stored.
        SeedMetadata(storage, name, record);
    }
}

std::vector<Store::RecordRead> Store::GetConfigs(const std::vector<std::string>& paths)
{
    std::vector<RecordRead> out;
    for (const auto& path : paths) {
        RecordRead read;
        try {
            // A failure here fills only this path's entry and the loop goes on, so the result
            // keeps one entry per path, in the same order.
            read.record = GetConfig(path, -1);
        } catch (const std::exception& e) {
            read.failure = e.what();
        }
        out.push_back(std::move(read));
    }
    return out;
}

namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<bool> g_stops_waiting{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a stop is told from a signal handler");
} // namespace

bool StopsWaiting()
{
    // Relaxed order is enough because the flag stands alone: no other data is published through
    // it.
    return g_stops_waiting.load(std::memory_order_relaxed);
}
void SetStopsWaiting(bool stops)
{
    g_stops_waiting.store(stops, std::memory_order_relaxed);
}

std::string StoreFailure(const Store& store, const std::string& action, const std::exception& cause)
{
    return action + " in " + store.Describe() + ": " + cause.what();
}

// Returns the current pause and prepares the next one: 20, 40, 80, 160, 320, 640, then 1000 (1280
// capped) until Reset.
std::int64_t Backoff::NextMs()
{
    const std::int64_t pause = m_next_ms;
    m_next_ms = std::min(m_next_ms * 2, kMostMs);
    return pause;
}

namespace {

// Owns the source and the thread that reads it. The thread alone runs the handlers and keeps the
// lost/restored state in locals of Run; the destructor reaches it through m_stop, m_wake and the
// source's Stop.
class RunningSubscription : public StoreSubscription
{
public:
    RunningSubscription(const std::string& channel, const std::string& store,
                        std::unique_ptr<SubscriptionSource> source, SubscriptionHandlers handlers)
        : m_channel(channel), m_store(store), m_source(std::move(source)), m_handlers(std::move(handlers)),
          m_logger(log4cplus::Logger::getInstance(kLibraryLogger))
    {
        // Started in the body, once every member is initialised, since Run uses them at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~RunningSubscription() override
    {
        {
            // Set under the mutex so that the wake-up cannot fall between the thread's check of
            // m_stop and its sleep, which would hold up the join for a whole pause.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        // Every step of the thread is short or bounded (a reconnection by its connect time-out);
        // one under way gives up its wait for the store's answer now.
        m_source->Stop();
        // The members must outlive the thread, so it has to end before they are destroyed.
        m_thread.join();
    }

private:
    void Run()
    {
        // Catching here keeps a subscriber's exception from leaving Receive, where it would be
        // taken for a loss of the store.
        const auto deliver = [this](const std::string& message) {
            try {
                m_handlers.message(message);
            } catch (const std::exception& e) {
                LOG4CPLUS_WARN(m_logger, "Subscriber of " << m_channel << " failed: " << e.what());
            }
        };
        Backoff backoff;
        bool lost = false;
        std::chrono::steady_clock::time_point lost_at;
        while (!Stopping()) {
            try {
                if (lost) {
                    m_source->Reopen();
                }
                m_source->Receive(deliver);
                // Only a Receive that returned proves the link, so a Reopen that works followed by
                // a failing Receive keeps the outage and its growing pauses. Messages handed over
                // in this first Receive reach the subscriber before RESTORED does.
                if (lost) {
                    lost = false;
                    backoff.Reset();
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - lost_at)
                                        .count();
                    LOG4CPLUS_INFO(m_logger, "Subscription to " << m_channel << " on " << m_store
                                                                << " restored after " << ms << " ms");
                    Tell(SubscriptionState::RESTORED, "");
                }
            } catch (const std::exception& e) {
                // Only the first failure of an outage is told and sets lost_at, so the time logged
                // at the end spans all the retries.
                if (!lost) {
                    lost = true;
                    lost_at = std::chrono::steady_clock::now();
                    LOG4CPLUS_WARN(m_logger, "Subscription to " << m_channel << " on " << m_store << " lost: "
                                                                << e.what() << "; trying again");
                    Tell(SubscriptionState::LOST, e.what());
                } else {
                    LOG4CPLUS_DEBUG(m_logger, "Subscription to " << m_channel << " on " << m_store
                                                                 << " still lost: " << e.what());
                }
                std::unique_lock<std::mutex> lock(m_mutex);
                // The predicate ends the pause at once on a stop, even one set before the wait
                // began, and ignores spurious wake-ups.
                m_wake.wait_for(lock, std::chrono::milliseconds(backoff.NextMs()), [this] { return m_stop; });
            }
        }
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }

    // Exceptions stop here because Run also calls this from its catch block, where one would
    // escape the thread and terminate the process.
    void Tell(SubscriptionState state, const std::string& cause)
    {
        if (!m_handlers.state) {
            return;
        }
        try {
            m_handlers.state(state, cause);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Subscriber of " << m_channel << " failed: " << e.what());
        }
    }

    const std::string m_channel;
    const std::string m_store;
    const std::unique_ptr<SubscriptionSource> m_source;
    const SubscriptionHandlers m_handlers;
    log4cplus::Logger m_logger;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex.
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

// The thread runs before this returns, so a handler may be called before the caller holds the
// subscription.
std::unique_ptr<StoreSubscription> StartSubscription(const std::string& channel, const std::string& store,
                                                     std::unique_ptr<SubscriptionSource> source,
                                                     SubscriptionHandlers handlers)
{
    return std::make_unique<RunningSubscription>(channel, store, std::move(source), std::move(handlers));
}

} // namespace vexa::dorsk
