// The one rule of both event loops for a wait that fails: a signal's interruption is tried
// again without a word, the context's end ends the loop, and any other error is written in a
// bounded number of lines while the loop backs off instead of trying again at once.
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "kavu/EventLoop.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using namespace std::chrono_literals;
using vexa::nimbe::util::EventLoop;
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

} // namespace
