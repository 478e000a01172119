/*
 * Runs an activity on a thread of its own: starting clears the stop request and launches the
 * thread, stopping raises the request and waits for the thread to end. The request is a flag
 * paired with a mutex and a condition variable, so a Run that sleeps in WaitForStopRequest wakes
 * as soon as it is raised. Stopping is cooperative: a Run that ignores the request keeps the
 * stopping thread waiting.
 */
#include <fenno/logging.hpp>
#include <fenno/threadActivity.hpp>

#include <log4cplus/loggingmacros.h>

namespace fenno
{

ThreadBaseActivity::ThreadBaseActivity(const std::string& id) : chartix::Activity(id) {}
ThreadBaseActivity::~ThreadBaseActivity() = default;

void ThreadBaseActivity::start(chartix::Context*)
{
    // Must come before the launch: a request left by the previous stop would end the new run at
    // once.
    ClearStopRequest();
    StartThread();
}

void ThreadBaseActivity::stop(chartix::Context*)
{
    RequestStop();
    JoinThread();
}

bool ThreadBaseActivity::WaitForStopRequest(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_waitMutex);
    // True once a stop is requested, false on timeout. The predicate also catches a request raised
    // before the wait began.
    return m_wake.wait_for(lock, timeout, [this] { return IsStopRequested(); });
}

void ThreadBaseActivity::RequestStop()
{
    {
        // The lock is needed although the flag is atomic: without it the store and the notify
        // could fall between a waiter's check and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stopRequested.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
}

void ThreadBaseActivity::ClearStopRequest()
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_stopRequested.store(false, std::memory_order_release);
}

ThreadActivity::ThreadActivity(const std::string& id) : ThreadBaseActivity(id) {}

ThreadActivity::~ThreadActivity()
{
    // Members of a derived class are already destroyed here, so a Run that uses them must have
    // been stopped before.
    RequestStop();
    JoinThread();
}

std::thread::native_handle_type ThreadActivity::GetNativeHandle()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_thread.joinable() ? m_thread.native_handle() : std::thread::native_handle_type{};
}

bool ThreadActivity::IsThreadJoined() const
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return !m_thread.joinable();
}

void ThreadActivity::StartThread()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread.joinable()) {
        if (m_running.load(std::memory_order_acquire)) {
            LOG4CPLUS_WARN(GetLogger(), "Activity " << getId() << " is already running");
            return;
        }
        m_thread.join(); // the previous run ended by itself
    }
    // Set before the thread exists, so that it cannot overwrite the false that a very short run
    // stores at its end.
    m_running.store(true, std::memory_order_release);
    m_thread = std::thread([this] { Body(); });
}

void ThreadActivity::JoinThread()
{
    // Joined outside the lock, so that a Run still finishing does not block the other methods that
    // take it. IsThreadJoined reports true from the move on, before the join returns.
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (!m_thread.joinable()) {
            return;
        }
        if (m_thread.get_id() == std::this_thread::get_id()) {
            LOG4CPLUS_ERROR(GetLogger(), "Activity " << getId() << " cannot join itself");
            return;
        }
        finished = std::move(m_thread);
    }
    finished.join();
}

void ThreadActivity::Body()
{
    LOG4CPLUS_DEBUG(GetLogger(), "Activity " << getId() << " started");
    // An exception leaving a thread's function would terminate the process.
    try {
        Run();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(GetLogger(), "Activity " << getId() << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(GetLogger(), "Activity " << getId() << " failed: unknown exception");
    }
    m_running.store(false, std::memory_order_release);
    LOG4CPLUS_DEBUG(GetLogger(), "Activity " << getId() << " ended");
}

} // namespace fenno
