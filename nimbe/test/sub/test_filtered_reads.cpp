// Filtered reads and polls with a feeder thread: limits, time-outs, wake-ups and close.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <ostream>

#include <gtest/gtest.h>

#include "SubTestUtil.hpp"

using namespace skopa::subtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::nimbe::IllegalStateException;
using vexa::nimbe::NimbeException;

namespace {

/// Feeds samples seq first..first+count-1 after \p delay, on its own thread.
class Feeder
{
public:
    // The lambda copies the shared pointer, so the core lives at least as long as the thread. The
    // delay runs from construction, not from the call that the test makes next.
    Feeder(std::shared_ptr<Core> core, int first, int count, std::chrono::milliseconds delay,
           std::chrono::milliseconds spacing = 0ms)
        : m_thread([=] {
              std::this_thread::sleep_for(delay);
              for (int i = 0; i < count; ++i) {
                  feed(*core, first + i);
                  if (spacing.count() > 0) {
                      std::this_thread::sleep_for(spacing);
                  }
              }
          })
    {
    }
    // Joining here means that once a Feeder's scope ends, all its samples have been fed. Tests
    // rely on this when they count what is left in the queue.
    ~Feeder() { m_thread.join(); }

private:
    std::thread m_thread;
};

// Uses the steady clock, so changes of the wall clock do not matter. The cast cuts off fractions:
// 149.9 ms counts as 149.
long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

// One row of the table below. A limit of 0 means no limit.
struct ReadCase
{
    const char* name;
    std::size_t limit;
    long timeoutMs;
    int queued;        // matching samples queued before the call
    int arriving;      // matching samples fed 20 ms after the call starts
    std::size_t expected;
    // Set a little below the time-out where the read must wait it out, for example 145 for 150 ms,
    // to allow for timer and rounding differences.
    long minMs;
    long maxMs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it, a failure would print the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class FilteredRead : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(FilteredRead, HonoursLimitAndTimeout)
{
    const ReadCase& c = GetParam();
    auto core = makeCore();
    for (int i = 0; i < c.queued; ++i) {
        feed(*core, i);
    }
    Events events;
    events.push_back(nullptr); // what the caller held stays
    const auto start = Clock::now();
    std::size_t got = 0;
    {
        // The inner scope joins the feeder before the clock is read and the queue is counted. The
        // measured time thus includes the feeder's 20 ms even when the read returned at once,
        // which is why only upper bounds are tight for such cases.
        Feeder feeder(core, 100, c.arriving, 20ms);
        got = core->readDataEvents(Filter::all(), events, c.limit,
                                   std::chrono::milliseconds(c.timeoutMs));
    }
    const long elapsed = msSince(start);
    EXPECT_EQ(got, c.expected);
    // The read appends to the vector, so the null entry put in first counts as one more.
    EXPECT_EQ(events.size(), c.expected + 1);
    EXPECT_EQ(events[0], nullptr);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LE(elapsed, c.maxMs);
    // Whatever the read did not take stays queued.
    EXPECT_EQ(core->read(0).size(), static_cast<std::size_t>(c.queued + c.arriving) - c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilteredRead,
    ::testing::Values(ReadCase{"limit_met_by_queue", 2, 5000, 3, 0, 2, 0, 1000},
                      ReadCase{"zero_timeout_reads_queue_only", 0, 0, 2, 1, 2, 0, 1000},
                      ReadCase{"no_limit_waits_whole_timeout", 0, 150, 1, 2, 3, 145, 2000},
                      ReadCase{"limit_met_by_arrival", 1, 5000, 0, 1, 1, 15, 2500},
                      ReadCase{"timeout_before_limit", 5, 100, 1, 1, 2, 95, 2000}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(FilteredReadWakeUp, ArrivalJustAfterRegistrationIsNeverMissed)
{
    // A feeder racing the reader: each read must end on its sample, never at the time-out.
    auto core = makeCore();
    // The feeder starts just before the read, so over many rounds the sample lands before, during
    // and after the reader's registration.
    for (int round = 0; round < 200; ++round) {
        Events events;
        const auto start = Clock::now();
        std::thread feeder([&] { feed(*core, round); });
        const auto got = core->readDataEvents(Filter::all(), events, 1, 5000ms);
        feeder.join();
        ASSERT_EQ(got, 1U) << "round " << round;
        // The count alone would not show a missed wake-up, since a read that ran into its time-out
        // could still pick up the queued sample. Staying under 2000 ms of the allowed 5000 proves
        // that the arrival ended it.
        ASSERT_LT(msSince(start), 2000) << "round " << round;
    }
}

TEST(FilteredReadWakeUp, CloseWakesBlockedReadAndPoll)
{
    // No sample is fed in this test, so only close() or the 20 s time-outs can end the two calls.
    auto core = makeCore();
    auto sub = core->subscribe(Filter::all(), [](auto&, auto&) {});
    const auto start = Clock::now();
    auto reader = std::async(std::launch::async, [&] {
        Events events;
        return core->readDataEvents(Filter::all(), events, 0, 20000ms);
    });
    auto poller = std::async(std::launch::async, [&] { return core->poll(0, 20000ms); });
    // Close once both are waiting: their registrations are in place.
    std::this_thread::sleep_for(50ms);
    core->close();
    // Checked with a time limit first, because get() on its own would block for as long as the
    // call does.
    EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(poller.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0U);
    EXPECT_EQ(poller.get(), 0U);
    EXPECT_LT(msSince(start), 5000);
}

TEST(FilteredReadErrors, NegativeTimeoutsAndForeignFilterInstance)
{
    // The queued sample serves as a check that the refused calls take nothing: the read at the end
    // must still find it.
    auto core = makeCore();
    feed(*core, 1);
    Events events;
    EXPECT_THROW_TEXT(core->readDataEvents(Filter::all(), events, 0, -1ms), NimbeException,
                      "negative timeout given to readDataEvents");
    EXPECT_THROW_TEXT(core->poll(0, -1ms), NimbeException, "negative timeout given to poll");
    Filter foreign;
    foreign.setInstance(std::make_shared<ForeignSample>());
    EXPECT_THROW_TEXT(core->readDataEvents(foreign, events, 0, 0ms), IllegalStateException,
                      "data type for instance or value is incorrect. Not a Nimbe supported type");
    EXPECT_EQ(core->read(0).size(), 1U);
}

TEST(FilteredReadFilters, StateAndEventKindSelectAndAnInstanceOfAKeylessTypeMatchesNothing)
{
    auto core = makeCore();
    feed(*core, 1);    // CREATED
    feed(*core, 2);    // UPDATED
    feed(*core, 3, 0); // REMOVED, NOT_ALIVE
    Events events;
    Filter withInstance;
    // This instance comes from the core itself, so it is of the supported class and is not refused
    // like a foreign one. It matches nothing because keyEquals() is false for the keyless type.
    withInstance.setInstance(core->createDataEntity());
    EXPECT_EQ(core->readDataEvents(withInstance, events, 0, 0ms), 0U);
    Filter notAlive;
    notAlive.setInstanceState(InstanceState::NOT_ALIVE);
    ASSERT_EQ(core->readDataEvents(notAlive, events, 0, 0ms), 1U);
    // Reads append to the same vector, so back() is the event of the latest read.
    EXPECT_EQ(seqOf(*events.back()), 3);
    Filter updated;
    updated.setInstanceState(InstanceState::ALIVE).setInstanceEvents({InstanceEvent::UPDATED});
    ASSERT_EQ(core->readDataEvents(updated, events, 0, 0ms), 1U);
    EXPECT_EQ(seqOf(*events.back()), 2);
    // Of the three samples, 3 and 2 were taken by the filtered reads above, which leaves sample 1.
    EXPECT_EQ(core->read(0).size(), 1U);
}

TEST(Poll, WithoutSubscriptionWaitsItsTimeoutAndLeavesEventsQueued)
{
    auto core = makeCore();
    const auto start = Clock::now();
    std::size_t got = 0;
    {
        // Both samples arrive after about 5 ms, well within the 60 ms of the poll. With no
        // listener to take them they must not end the wait.
        Feeder feeder(core, 1, 2, 5ms);
        got = core->poll(0, 60ms);
    }
    EXPECT_EQ(got, 0U);
    EXPECT_GE(msSince(start), 55);
    EXPECT_EQ(core->read(0).size(), 2U);
}

TEST(Poll, RunsMatchingListenersOnThePollingThreadUpToTheLimit)
{
    auto core = makeCore();
    std::vector<int> seen;
    const auto pollingThread = std::this_thread::get_id();
    bool otherThread = false;
    Filter updated;
    updated.setInstanceEvents({InstanceEvent::UPDATED});
    // poll() runs this on the calling thread, so seen needs no lock. The flag would show a call
    // from the feeder's thread.
    auto handle = core->subscribe(updated, [&](auto&, const Event& e) {
        otherThread |= std::this_thread::get_id() != pollingThread;
        seen.push_back(seqOf(e));
    });
    feed(*core, 1); // CREATED: no listener matches, stays queued
    feed(*core, 2);
    std::size_t got = 0;
    {
        // Sample 2 is already queued and 3 to 6 arrive one by one. The limit of 3 is met by 2, 3
        // and 4, so 1, 5 and 6 stay queued.
        Feeder feeder(core, 3, 4, 10ms, 2ms);
        got = core->poll(3, 5000ms);
    }
    EXPECT_EQ(got, 3U);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
    EXPECT_FALSE(otherThread);
    const auto left = core->read(0);
    ASSERT_EQ(left.size(), 3U);
    EXPECT_EQ(left[0]->getSeq(), 1);
}

TEST(Poll, ThrowingOrSlowListenersLoseNothingAndMayReadTheSubscriber)
{
    auto core = makeCore();
    int calls = 0;
    std::size_t readInside = 0;
    // Fails on each call, so the count of 4 below also shows that an exception neither ends the
    // poll nor drops the events after it.
    auto handle = core->subscribe(Filter::all(), [&](vexa::nimbe::ps::Subscriber<TestSample>& sub,
                                                      const Event&) {
        ++calls;
        readInside += sub.read(0).size(); // no lock is held here: must not deadlock
        std::this_thread::sleep_for(40ms);
        throw std::runtime_error("listener failure");
    });
    feed(*core, 1);
    std::size_t got = 0;
    {
        // Three more arrive within the time-out; handling them outlasts it, yet all are handled.
        Feeder feeder(core, 2, 3, 5ms);
        // The four calls sleep 40 ms each, 160 ms in all, against a time-out of 60 ms. The
        // time-out therefore bounds the wait for arrivals, not the handling of what has arrived.
        got = core->poll(0, 60ms);
    }
    EXPECT_EQ(got, 4U);
    EXPECT_EQ(calls, 4);
    // Events that the poll has claimed are no longer in the queue, so a read from within the
    // listener finds nothing, even for samples that arrived during an earlier call.
    EXPECT_EQ(readInside, 0U);
}

TEST(Poll, ZeroTimeoutHandlesOnlyTheQueue)
{
    auto core = makeCore();
    int calls = 0;
    auto handle = core->subscribe(Filter::all(), [&](auto&, auto&) { ++calls; });
    feed(*core, 1);
    feed(*core, 2);
    // The limit of 1 leaves the second sample queued, and the next call, without a limit, handles
    // it.
    EXPECT_EQ(core->poll(1, 0ms), 1U);
    EXPECT_EQ(core->poll(0, 0ms), 1U);
    EXPECT_EQ(calls, 2);
}
