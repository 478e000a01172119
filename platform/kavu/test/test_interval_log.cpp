// Counts of events per peer, written in at most one line per kind, peer and interval.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavu/IntervalLog.hpp"

namespace
{

using vexa::nimbe::util::IntervalLog;
using namespace std::chrono_literals;

struct Line
{
    std::size_t kind;
    std::string peer;
    std::uint64_t count;
    std::string last;
};

struct IntervalLogTest : ::testing::Test
{
    IntervalLog::Writer writer(std::size_t kind)
    {
        return [this, kind](const std::string& peer, std::uint64_t count, const std::string& last) {
            lines.push_back({kind, peer, count, last});
        };
    }

    std::vector<Line> lines;
    IntervalLog::Clock::time_point t0 = IntervalLog::Clock::now();
    IntervalLog log{10s, 3, {writer(0), writer(1)}};
};

TEST_F(IntervalLogTest, writesAPeersFirstEventAtOnceAndTheRestOfItsIntervalInOneLine)
{
    log.note(0, "a", "first", t0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].count, 1u);
    EXPECT_EQ(lines[0].last, "first");
    EXPECT_FALSE(log.pending());

    for (int i = 0; i < 1000; ++i) {
        log.note(0, "a", "again " + std::to_string(i), t0 + 1s);
    }
    // Another kind, and another peer, have intervals of their own.
    log.note(1, "a", "other kind", t0 + 1s);
    log.note(0, "b", "other peer", t0 + 1s);
    EXPECT_EQ(lines.size(), 3u);
    ASSERT_TRUE(log.pending());
    EXPECT_EQ(log.waitAtMost(t0 + 4s, -1ms), 6000ms);
    EXPECT_EQ(log.waitAtMost(t0 + 4s, 50ms), 50ms);

    log.flush(t0 + 9s, false);
    EXPECT_EQ(lines.size(), 3u) << "written before its interval was over";
    log.flush(t0 + 10s, false);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].peer, "a");
    EXPECT_EQ(lines[3].count, 1000u);
    EXPECT_EQ(lines[3].last, "again 999");
    EXPECT_FALSE(log.pending());
    EXPECT_EQ(log.waitAtMost(t0 + 10s, -1ms), -1ms);

    // The next interval counts from that line; what is left is written when all are asked for.
    log.note(0, "a", "later", t0 + 15s);
    EXPECT_EQ(lines.size(), 4u);
    log.flush(t0 + 16s, true);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].count, 1u);
}

TEST_F(IntervalLogTest, peersBeyondTheBoundAreCountedTogetherUntilQuietOnesAreForgotten)
{
    for (const char* peer : {"a", "b", "c"}) {
        log.note(0, peer, "x", t0);
    }
    for (int i = 0; i < 50; ++i) {
        log.note(0, "peer " + std::to_string(i), "y", t0 + 1s);
    }
    // The first of the others at once, as any peer's, then counted.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].peer, "");
    log.flush(t0 + 11s, false);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].peer, "");
    EXPECT_EQ(lines[4].count, 49u);

    // An interval after their last line, the quiet peers make room for new ones.
    log.note(0, "d", "z", t0 + 21s);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].peer, "d");
}

} // namespace
