#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbe/Future.hpp"
#include "nimbe/rr/DeferringLoopExecutor.hpp"
#include "nimbe/util/DeferralRound.hpp"

namespace {

using vexa::nimbe::rr::DeferringLoopExecutor;
using vexa::nimbe::util::DeferralRound;
using namespace std::chrono_literals;

// Runs what is queued on the calling thread; the number of queued closures that were run.
int runQueued(DeferringLoopExecutor& executor)
{
    int closures = 0;
    while (executor.try_executing_one()) {
        ++closures;
    }
    return closures;
}

// Whether \p condition holds within 10 s.
template <typename Condition> bool eventually(Condition&& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The executor with its loop on a thread of its own, as a client runs it.
struct Looping
{
    std::shared_ptr<DeferringLoopExecutor> executor = std::make_shared<DeferringLoopExecutor>();
    std::thread thread{[this] { executor->loop(); }};

    ~Looping()
    {
        executor->close();
        thread.join();
    }
};

// What closures record, from whichever thread runs them.
struct Record
{
    std::mutex mutex;
    std::vector<int> ran;

    void add(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(value);
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

TEST(DeferringLoopExecutor, continuationsCompletedInARoundWakeTheParkedLoopOnceItEnds)
{
    Looping looping;
    Record record;
    ASSERT_TRUE(eventually([&] { return looping.executor->parked(); }));
    std::vector<boost::future<void>> done;
    {
        DeferralRound round;
        for (int reply : {1, 2, 3}) {
            boost::promise<int> promise;
            done.push_back(promise.get_future().then(
                *looping.executor, [&](boost::future<int> f) { record.add(f.get()); }));
            promise.set_value(reply);
        }
        // Not woken while the round lasts (a wake-up that is not for it leaves it parked).
        EXPECT_TRUE(looping.executor->parked());
        EXPECT_TRUE(record.seen().empty());
    }
    for (auto& f : done) {
        EXPECT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    }
    EXPECT_EQ(record.seen(), (std::vector<int>{1, 2, 3}));
}

TEST(DeferringLoopExecutor, outsideARoundASubmissionWakesTheParkedLoop)
{
    Looping looping;
    Record record;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return looping.executor->parked(); }));
        looping.executor->submit([&, i] { record.add(i); });
        ASSERT_TRUE(eventually([&] { return record.seen().size() == static_cast<std::size_t>(i) + 1; }));
    }
    EXPECT_EQ(record.seen(), (std::vector<int>{0, 1, 2}));
}

// Each thread's closures run in the order it gave them, whatever runs beside them, on the loop's
// one thread, one at a time.
TEST(DeferringLoopExecutor, closuresOfManyThreadsRunOneAtATimeInTheOrderEachGaveThem)
{
    Looping looping;
    constexpr int THREADS = 4;
    constexpr int EACH = 2000;
    std::vector<int> next(THREADS, 0);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> outOfOrder{false};
    std::atomic<int> ran{0};
    std::thread::id loopThread = looping.thread.get_id();
    std::atomic<bool> elsewhere{false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < THREADS; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Every tenth inside a round, as the poller gives them.
                std::optional<DeferralRound> round;
                if (i % 10 == 0) {
                    round.emplace();
                }
                looping.executor->submit([&, t, i] {
                    overlapped = overlapped || running.fetch_add(1) != 0;
                    outOfOrder = outOfOrder || next[t] != i;
                    next[t] = i + 1;
                    elsewhere = elsewhere || std::this_thread::get_id() != loopThread;
                    running.fetch_sub(1);
                    ++ran;
                });
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    ASSERT_TRUE(eventually([&] { return ran.load() == THREADS * EACH; }));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(outOfOrder);
    EXPECT_FALSE(elsewhere);
}

TEST(DeferringLoopExecutor, anInnerRoundLeavesTheWakeUpToTheOuterOne)
{
    Looping looping;
    std::atomic<int> ran{0};
    ASSERT_TRUE(eventually([&] { return looping.executor->parked(); }));
    {
        DeferralRound outer;
        {
            DeferralRound inner;
            looping.executor->submit([&] { ++ran; });
        }
        EXPECT_EQ(DeferralRound::current(), &outer);
        EXPECT_TRUE(looping.executor->parked());
        EXPECT_EQ(ran.load(), 0);
    }
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
}

TEST(DeferringLoopExecutor, closeRunsWhatIsQueuedEndsTheLoopAndRefusesLaterClosures)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    Record record;
    {
        DeferralRound round;
        executor->submit([&] { record.add(1); });
        executor->submit([&] { record.add(2); });
        std::thread([&] { executor->close(); }).join();
        EXPECT_THROW(executor->submit([&] { record.add(3); }), boost::sync_queue_is_closed);
    }
    EXPECT_TRUE(executor->closed());
    executor->loop(); // drains, then returns: closed
    EXPECT_EQ(record.seen(), (std::vector<int>{1, 2}));
}

// A client closed from a continuation runs what is queued before its close returns: the rest of
// the batch first, then what was queued behind it, each once.
TEST(DeferringLoopExecutor, aClosureThatRunsTheQueueRunsTheRestOfItsBatchFirstAndNothingTwice)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    Record record;
    std::atomic<bool> started{false};
    std::atomic<bool> queuedBehind{false};
    executor->submit([&] {
        record.add(1);
        started = true;
        // What comes while this closure runs is queued behind its batch.
        EXPECT_TRUE(eventually([&] { return queuedBehind.load(); }));
        executor->close();
        runQueued(*executor);
        record.add(0); // the close returns
    });
    executor->submit([&] { record.add(2); });
    executor->submit([&] { record.add(3); });
    std::thread loop([&] { executor->loop(); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    executor->submit([&] { record.add(4); });
    queuedBehind = true;
    loop.join();
    EXPECT_EQ(record.seen(), (std::vector<int>{1, 2, 3, 4, 0}));
}

TEST(DeferringLoopExecutor, anExecutorGoneBeforeTheRoundItWaitsForEndsIsSkipped)
{
    int ran = 0;
    const auto capture = std::make_shared<int>(0);
    DeferralRound round;
    {
        auto executor = std::make_shared<DeferringLoopExecutor>();
        std::thread loop([&] { executor->loop(); });
        ASSERT_TRUE(eventually([&] { return executor->parked(); }));
        executor->submit([&ran, capture] { ++ran; }); // waits for the round to end
        executor->close();                            // which the close does not
        loop.join();
    }
    EXPECT_EQ(ran, 1) << "a closed loop runs what was queued before it ends";
    EXPECT_EQ(capture.use_count(), 1) << "the round keeps no closure of its own";
}

// What wakes a parked loop whose thread holds the last share of the executor: the loop may run
// out and let the executor go at once, while the call that woke it is still to notify.
enum class Wake
{
    Submit,
    Close,
};

class WokenLoopLetsGo : public ::testing::TestWithParam<Wake>
{
};

// The call that wakes the loop holds the executor until it has notified: the thread sanitizer
// tells a notification of a destroyed condition variable (tsan.sh runs this).
TEST_P(WokenLoopLetsGo, theCallThatWokeItIsOverBeforeTheExecutorIsDestroyed)
{
    for (int i = 0; i < 200; ++i) {
        auto executor = std::make_shared<DeferringLoopExecutor>();
        DeferringLoopExecutor* const raw = executor.get();
        std::thread loop([owned = executor]() mutable {
            owned->loop();
            owned.reset(); // the last share, as a client's executor thread lets it go
        });
        ASSERT_TRUE(eventually([&] { return raw->parked(); }));
        const std::weak_ptr<DeferringLoopExecutor> watched = executor;
        executor.reset();
        if (GetParam() == Wake::Submit) {
            raw->submit([raw] { raw->close(); });
        } else {
            raw->close();
        }
        loop.join();
        EXPECT_TRUE(watched.expired());
    }
}

INSTANTIATE_TEST_SUITE_P(DeferringLoopExecutor, WokenLoopLetsGo,
                         ::testing::Values(Wake::Submit, Wake::Close),
                         [](const ::testing::TestParamInfo<Wake>& param) {
                             return param.param == Wake::Submit ? "Submit" : "Close";
                         });

} // namespace
