#pragma once

#include <chartix/action.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace fenno
{

/// An activity that runs on a thread of its own while a state that names it is active. `start`
/// and `stop` are called by the state machine on the event-loop thread.
class ThreadBaseActivity : public chartix::Activity
{
public:
    explicit ThreadBaseActivity(const std::string& id);
    ~ThreadBaseActivity() override;

    /// Clears the stop request and starts the thread (StartThread).
    void start(chartix::Context* context) override;
    /// Requests the stop and waits for the thread to end (JoinThread).
    void stop(chartix::Context* context) override;

    /// The native handle of the running thread (a default value when none runs).
    virtual std::thread::native_handle_type GetNativeHandle() = 0;
    /// True when no thread of this activity is left to join.
    virtual bool IsThreadJoined() const = 0;
    /// Starts a new thread; a thread that ended by itself is joined first.
    virtual void StartThread() = 0;
    /// Waits for the thread to end; returns at once when none runs.
    virtual void JoinThread() = 0;

    /// True once a stop was requested; the activity's loop ends when it sees it. Any thread.
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    /// Sleeps up to `timeout` and returns early, with true, when the stop is requested; a loop
    /// that waits with it ends at once on `stop`. Activity thread.
    bool WaitForStopRequest(std::chrono::milliseconds timeout);

protected:
    /// Sets the stop request and wakes WaitForStopRequest. Any thread.
    void RequestStop();
    /// Clears the stop request before a new run.
    void ClearStopRequest();

private:
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_waitMutex;
    std::condition_variable m_wake;
};

/// A thread activity running `Run` on a std::thread. An exception that leaves `Run` is logged at
/// ERROR on "fenno" and ends that run; the state machine goes on. `start` after a run that
/// ended (by itself or by `stop`) starts a fresh thread.
class ThreadActivity : public ThreadBaseActivity
{
public:
    explicit ThreadActivity(const std::string& id);
    /// Requests the stop and joins a thread that still runs. A derived class whose `Run` uses
    /// its own members must be stopped before it is destroyed (ActionMgr does so).
    ~ThreadActivity() override;

    std::thread::native_handle_type GetNativeHandle() override;
    bool IsThreadJoined() const override;
    void StartThread() override;
    void JoinThread() override;

    /// The activity's body, on its own thread; should return soon after IsStopRequested.
    virtual void Run() = 0;

    /// True while `Run` executes. Any thread.
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

private:
    void Body();

    mutable std::mutex m_threadMutex;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

} // namespace fenno
