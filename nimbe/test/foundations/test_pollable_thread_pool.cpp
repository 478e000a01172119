/*
 * Drives a pool bound to one poller thread, here the test's own. Work submitted on that thread
 * runs inside submit; work from another thread is queued, calls the wake-up callback and waits for
 * try_executing_one. Once closed, the pool drops new work from either side without throwing.
 */
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "nimbe/Future.hpp"
#include "nimbe/rr/KavuServer.hpp"

namespace {

using vexa::nimbe::rr::detail::pollable_thread_pool;

TEST(PollableThreadPool, runsAtOnceOnThePollerAndQueuesFromElsewhere)
{
    // Atomic because the callback runs on the submitting thread, while ran is touched only by the
    // poller.
    std::atomic<int> wakeups{0};
    pollable_thread_pool pool(std::this_thread::get_id(), [&] { ++wakeups; });

    int ran = 0;
    pool.submit([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(wakeups, 0);

    std::thread([&] { pool.submit([&] { ++ran; }); }).join();
    EXPECT_EQ(ran, 1) << "queued, not run";
    EXPECT_EQ(wakeups, 1);
    EXPECT_TRUE(pool.try_executing_one());
    EXPECT_EQ(ran, 2);
}

TEST(PollableThreadPool, continuationsRunOnThePollerThread)
{
    std::atomic<int> wakeups{0};
    pollable_thread_pool pool(std::this_thread::get_id(), [&] { ++wakeups; });
    boost::promise<std::string> promise;
    std::thread::id ranOn;
    auto done = promise.get_future().then(pool, [&](boost::future<std::string> f) {
        ranOn = std::this_thread::get_id();
        return f.get() + "!";
    });
    std::thread([&] { promise.set_value("OK"); }).join();
    EXPECT_EQ(wakeups, 1);
    // Must come before done.get(): no other thread runs the queue, so the get would wait forever.
    while (pool.try_executing_one()) {
    }
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(done.get(), "OK!");
}

TEST(PollableThreadPool, aClosedPoolDropsLateCompletionsInsteadOfThrowing)
{
    pollable_thread_pool pool(std::this_thread::get_id(), [] {});
    bool ran = false;
    {
        boost::promise<int> promise;
        auto done = promise.get_future().then(pool, [&](boost::future<int>) { ran = true; });
        // Closed while the continuation is still pending, so the completion below reaches a pool
        // that no longer accepts work.
        pool.close();
        // The promise dies unset on another thread: a broken promise completes the future there.
        std::thread([p = std::move(promise)]() mutable { (void)p; }).join();
    }
    while (pool.try_executing_one()) {
    }
    EXPECT_FALSE(ran);
}

TEST(PollableThreadPool, onceClosedItRunsNothingOnThePollerThreadEither)
{
    // After its loop: the poller thread itself, or a later thread given the ended one's id.
    std::atomic<int> wakeups{0};
    pollable_thread_pool pool(std::this_thread::get_id(), [&] { ++wakeups; });
    pool.close();
    bool ran = false;
    // On an open pool this call would run the closure at once, as the poller is the caller;
    // closing must win over that shortcut.
    pool.submit([&] { ran = true; });
    boost::promise<int> promise;
    auto done = promise.get_future().then(pool, [&](boost::future<int>) { ran = true; });
    promise.set_value(1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(pool.try_executing_one());
    EXPECT_EQ(wakeups, 0);
}

} // namespace
