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

// Runs what is queued on the calling thread; the number of queued closures that were run.
int runQueued(DeferringLoopExecutor& executor)
{
    int closures = 0;
    while (executor.try_executing_one()) {
        ++closures;
    }
    return closures;
}

TEST(DeferringLoopExecutor, continuationsCompletedInARoundArriveTogetherWhenItEnds)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    std::vector<std::string> ran;
    std::vector<boost::future<void>> done;
    {
        DeferralRound round;
        for (const char* reply : {"a", "b", "c"}) {
            boost::promise<std::string> promise;
            done.push_back(promise.get_future().then(
                *executor, [&](boost::future<std::string> f) { ran.push_back(f.get()); }));
            promise.set_value(reply);
        }
        EXPECT_FALSE(executor->try_executing_one()) << "held until the round ends";
    }
    EXPECT_EQ(runQueued(*executor), 1) << "one closure for the round";
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    for (auto& f : done) {
        EXPECT_TRUE(f.is_ready());
    }
}

TEST(DeferringLoopExecutor, outsideARoundClosuresAreQueuedAtOnceUnlessSomeAreHeld)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    std::vector<int> ran;
    executor->submit([&] { ran.push_back(1); });
    EXPECT_EQ(runQueued(*executor), 1);
    {
        DeferralRound round;
        executor->submit([&] { ran.push_back(2); });
        // Another thread's closure comes after the held one, not before it.
        std::thread([&] { executor->submit([&] { ran.push_back(3); }); }).join();
        EXPECT_FALSE(executor->try_executing_one());
    }
    executor->submit([&] { ran.push_back(4); });
    EXPECT_EQ(runQueued(*executor), 2);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DeferringLoopExecutor, anInnerRoundLeavesTheHandOverToTheOuterOne)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    int ran = 0;
    DeferralRound outer;
    {
        DeferralRound inner;
        executor->submit([&] { ++ran; });
    }
    EXPECT_FALSE(executor->try_executing_one());
    EXPECT_EQ(DeferralRound::current(), &outer);
}

TEST(DeferringLoopExecutor, closeQueuesWhatIsHeldAndLaterClosuresAreRefused)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    int ran = 0;
    {
        DeferralRound round;
        executor->submit([&] { ++ran; });
        std::thread([&] { executor->close(); }).join();
        EXPECT_THROW(executor->submit([&] { ++ran; }), std::exception) << "closed";
    }
    EXPECT_EQ(runQueued(*executor), 1);
    EXPECT_EQ(ran, 1);
}

// A client closed from a continuation runs what is queued before its close returns: the rest of
// the batch first, then what was queued behind it, each once.
TEST(DeferringLoopExecutor, aClosureThatRunsTheQueueRunsTheRestOfItsBatchFirstAndNothingTwice)
{
    auto executor = std::make_shared<DeferringLoopExecutor>();
    std::vector<int> ran;
    {
        DeferralRound round;
        executor->submit([&] {
            ran.push_back(1);
            executor->close();
            runQueued(*executor);
            ran.push_back(0); // the close returns
        });
        executor->submit([&] { ran.push_back(2); });
        executor->submit([&] { ran.push_back(3); });
    }
    {
        DeferralRound next;
        executor->submit([&] { ran.push_back(4); });
    }
    runQueued(*executor);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 0}));
}

TEST(DeferringLoopExecutor, heldClosuresOfAnExecutorThatIsGoneAreDroppedWithIt)
{
    int ran = 0;
    const auto capture = std::make_shared<int>(0);
    DeferralRound round;
    {
        auto executor = std::make_shared<DeferringLoopExecutor>();
        executor->submit([&ran, capture] { ++ran; });
    }
    EXPECT_EQ(capture.use_count(), 1) << "the round keeps no closure of its own";
    EXPECT_EQ(ran, 0);
}

} // namespace
