// The one rule of both event loops for a wait that fails: a signal's interruption is tried
// again without a word, the context's end ends the loop, and any other error is written in a
// bounded number of lines while the loop backs off instead of trying again at once. And the turns
// of a loop: work queued for it is never left waiting, and a loop at work is not woken for it.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "kavu/EventLoop.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using namespace std::chrono_literals;
using vexa::nimbe::util::EventLoop;
using vexa::nimbe::util::LoopWaker;
using Clock = std::chrono::steady_clock;

const char* const LOGGER = "kavuEventLoopTest";

// A loop whose every wait fails with \p error, turned for \p period: the number of waits.
int failFor(EventLoop& loop, int error, std::chrono::milliseconds period)
{
    int waits = 0;
    loop.setPollFunction([&](std::chrono::microseconds, std::chrono::milliseconds) -> int {
        ++waits;
        throw zmq::error_t(error);
    });
    const auto end = Clock::now() + period;
    while (Clock::now() < end) {
        EXPECT_EQ(loop.wait(100ms), EventLoop::Wait::Failed);
    }
    return waits;
}

// Makes the waits of \p loop succeed and waits on it until \p log holds \p lines lines (at
// most 5 s).
void waitSucceedingUntilLines(EventLoop& loop, skopa::testsupport::LogCapture& log,
                              std::size_t lines)
{
    loop.setPollFunction([](std::chrono::microseconds, std::chrono::milliseconds) { return 0; });
    const auto end = Clock::now() + 5s;
    while (log.lines().size() < lines && Clock::now() < end) {
        ASSERT_EQ(loop.wait(10ms), EventLoop::Wait::Ready);
        std::this_thread::sleep_for(5ms);
    }
}

TEST(EventLoop, eachKindOfFailedWaitIsHandledByItsRule)
{
    struct Case
    {
        int error;
        EventLoop::Wait wait;
        std::size_t lines;
    };
    const Case cases[] = {
        {EINTR, EventLoop::Wait::Failed, 0},
        {ETERM, EventLoop::Wait::Ended, 0},
        {EBADF, EventLoop::Wait::Failed, 1},
        {ENOTSOCK, EventLoop::Wait::Failed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("error " + std::to_string(c.error));
        skopa::testsupport::LogCapture log(LOGGER);
        EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us);
        loop.setPollFunction([&](std::chrono::microseconds, std::chrono::milliseconds) -> int {
            throw zmq::error_t(c.error);
        });
        EXPECT_EQ(loop.wait(10ms), c.wait);
        EXPECT_EQ(log.lines().size(), c.lines);
        if (c.lines > 0) {
            EXPECT_EQ(log.count("ERROR Loop: poll failed code:" + std::to_string(c.error)), 1u);
        }
        // A wait that succeeds after it is Ready.
        loop.setPollFunction([](std::chrono::microseconds, std::chrono::milliseconds) { return 0; });
        EXPECT_EQ(loop.wait(10ms), EventLoop::Wait::Ready);
    }
}

TEST(EventLoop, anErrorThatStaysCostsNoCoreAndOneLine)
{
    skopa::testsupport::LogCapture log(LOGGER);
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us);
    // A loop that tried again at once would wait hundreds of thousands of times.
    const int waits = failFor(loop, EBADF, 400ms);
    EXPECT_GE(waits, 3);
    EXPECT_LE(waits, 40);
    EXPECT_EQ(log.lines().size(), 1u);
    // An interrupted wait is tried again at once, and says nothing.
    log.clear();
    EXPECT_GT(failFor(loop, EINTR, 50ms), 1000);
    EXPECT_TRUE(log.lines().empty());
}

TEST(EventLoop, errorsAreCountedInOneLinePerInterval)
{
    skopa::testsupport::LogCapture log(LOGGER);
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us, 300ms);
    const int waits = failFor(loop, EBADF, 1000ms);
    const auto lines = log.matching("ERROR Loop: poll failed code:");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 5u);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(waits));
    EXPECT_NE(lines[1].find("times since the last line)"), std::string::npos) << lines[1];
}

TEST(EventLoop, errorsNotWrittenYetAreOnceWaitsSucceedAgain)
{
    skopa::testsupport::LogCapture log(LOGGER);
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us, 1s);
    (void)failFor(loop, EBADF, 200ms);
    EXPECT_EQ(log.lines().size(), 1u);
    waitSucceedingUntilLines(loop, log, 2);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.count("WARN Loop: "), 1u);
    EXPECT_NE(log.lines()[1].message.find("more waits failed (the last with code " +
                                          std::to_string(EBADF)),
              std::string::npos)
        << log.lines()[1].message;
}

// A single failed wait is followed by the line that says waits succeed again as well, once the
// interval after its own line has passed.
TEST(EventLoop, aSingleFailedWaitIsFollowedByTheLineThatWaitsSucceedAgain)
{
    skopa::testsupport::LogCapture log(LOGGER);
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us, 300ms);
    loop.setPollFunction([](std::chrono::microseconds, std::chrono::milliseconds) -> int {
        throw zmq::error_t(EBADF);
    });
    EXPECT_EQ(loop.wait(10ms), EventLoop::Wait::Failed);
    waitSucceedingUntilLines(loop, log, 2);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.count("WARN Loop: waits succeed again (the last failed with code " +
                        std::to_string(EBADF) + ")"),
              1u);
    // Once.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(loop.wait(10ms), EventLoop::Wait::Ready);
    }
    EXPECT_EQ(log.lines().size(), 2u);
}

// Work handed to a loop by other threads as the poller's queue takes it: the waker is written
// when an entry lands in an empty queue while the loop is parked.
struct WorkQueue
{
    explicit WorkQueue(std::shared_ptr<LoopWaker> w) : waker(std::move(w)) {}

    void give(int item)
    {
        bool wasEmpty = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wasEmpty = items.empty();
            items.push_back(item);
        }
        if (wasEmpty) {
            waker->wakeIfParked();
        }
    }
    std::vector<int> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> taken;
        taken.swap(items);
        return taken;
    }

    std::shared_ptr<LoopWaker> waker;
    std::mutex mutex;
    std::vector<int> items;
};

// Whether the waker's descriptor holds a wake-up.
bool written(const LoopWaker& waker)
{
    pollfd fd{waker.fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

// Threads that give work at random moments, to a loop that waits without a time-out: a wake-up
// lost between its look and its wait would leave work untaken and the loop parked for good.
TEST(EventLoopTurns, workGivenAtAnyMomentIsTakenWithoutATimeOut)
{
    auto waker = std::make_shared<LoopWaker>("test");
    WorkQueue queue(waker);
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us);
    const zmq::pollitem_t items[] = {{nullptr, waker->fd(), ZMQ_POLLIN, 0}};
    loop.poller().reset(items, 1);
    constexpr int GIVERS = 3;
    constexpr int EACH = 3000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        loop.run(
            *waker, 0, [&] { return stop.load(); }, [] {},
            [&]() -> std::optional<std::chrono::milliseconds> {
                taken += static_cast<int>(queue.take().size());
                return std::chrono::milliseconds(-1);
            },
            [](const zmq::pollitem_t*) {});
    });
    std::vector<std::thread> givers;
    for (int g = 0; g < GIVERS; ++g) {
        givers.emplace_back([&, g] {
            std::mt19937 random(static_cast<unsigned>(g));
            for (int i = 0; i < EACH; ++i) {
                queue.give(i);
                if (random() % 8 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
                }
            }
        });
    }
    for (auto& giver : givers) {
        giver.join();
    }
    const auto deadline = Clock::now() + 10s;
    while (taken.load() < GIVERS * EACH && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(taken.load(), GIVERS * EACH);
    stop = true;
    waker->wake();
    runner.join();
}

// A loop at work (before it parks, or between its wait and its next park) takes what is given
// meanwhile on its next look: nothing is written for it. One that is parked is woken, once, and
// takes that wake-up before it looks at what woke it.
TEST(EventLoopTurns, aLoopAtWorkIsNotWokenAndAParkedOneIsWokenOnce)
{
    auto waker = std::make_shared<LoopWaker>("test");
    WorkQueue queue(waker);
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us);
    const zmq::pollitem_t items[] = {{nullptr, waker->fd(), ZMQ_POLLIN, 0}};
    loop.poller().reset(items, 1);
    int turn = 0;
    std::vector<int> seen;
    std::vector<bool> writtenBeforeLook;
    std::vector<bool> wokenSeenByReady;
    std::vector<bool> writtenInReady;
    std::thread giver;
    loop.run(
        *waker, 0, [&] { return turn == 3; },
        [&] {
            ++turn;
            if (turn == 1) {
                queue.give(1); // at work: found by this turn's look
            }
        },
        [&]() -> std::optional<std::chrono::milliseconds> {
            writtenBeforeLook.push_back(written(*waker));
            for (int item : queue.take()) {
                seen.push_back(item);
            }
            if (turn == 1) {
                // Parked from here: this one wakes the wait.
                giver = std::thread([&] { queue.give(2); });
                giver.join();
                return 5000ms;
            }
            return 0ms;
        },
        [&](const zmq::pollitem_t* ready) {
            wokenSeenByReady.push_back((ready[0].revents & ZMQ_POLLIN) != 0);
            writtenInReady.push_back(written(*waker));
        });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(writtenBeforeLook, (std::vector<bool>{false, false, false}));
    // The third turn's wait ends a loop that is stopping: no ready then.
    EXPECT_EQ(wokenSeenByReady, (std::vector<bool>{true, false}));
    EXPECT_EQ(writtenInReady, (std::vector<bool>{false, false})) << "taken before ready";
}

TEST(EventLoopTurns, aLookThatFoundWorkEndsTheTurnWithoutAWaitAndAnEndedContextEndsTheLoop)
{
    auto waker = std::make_shared<LoopWaker>("test");
    EventLoop loop("Loop", log4cplus::Logger::getInstance(LOGGER), 0us);
    int waits = 0;
    int looks = 0;
    loop.setPollFunction([&](std::chrono::microseconds, std::chrono::milliseconds) -> int {
        if (++waits == 2) {
            throw zmq::error_t(ETERM);
        }
        return 0;
    });
    const zmq::pollitem_t items[] = {{nullptr, waker->fd(), ZMQ_POLLIN, 0}};
    loop.poller().reset(items, 1);
    loop.run(
        *waker, 0, [] { return false; }, [] {},
        [&]() -> std::optional<std::chrono::milliseconds> {
            // Every other look finds work.
            if (++looks % 2 == 1) {
                return std::nullopt;
            }
            return 0ms;
        },
        [](const zmq::pollitem_t*) {});
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(looks, 4);
}

} // namespace
