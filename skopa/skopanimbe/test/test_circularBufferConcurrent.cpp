// The locked ring buffer: order, overwrite and discard, the lock, waiting polls, many threads.
#include "circularBufferConcurrent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using quorin::skopa::CircularBufferConcurrent;
using Strings = std::vector<std::string>;

/// A value that records its own destruction (not that of a moved-from shell).
struct Tracked
{
    // Inside the parentheses the names mean the parameters, not the members, so both arguments are
    // moved into place.
    Tracked(std::string v, std::shared_ptr<Strings> log) : value(std::move(v)), log(std::move(log))
    {
    }
    // Declaring the move operations removes the copy operations, so a value has one holder at a
    // time and its end is recorded once.
    Tracked(Tracked&& other) noexcept : value(std::move(other.value)), log(std::move(other.log))
    {
        other.log.reset();
    }
    Tracked& operator=(Tracked&& other) noexcept
    {
        // The value held so far ends here without a destructor call, so it is recorded before it
        // is replaced. A ring that overwrites by assignment therefore logs the same as one that
        // destroys and rebuilds the slot.
        Record();
        value = std::move(other.value);
        log = std::move(other.log);
        other.log.reset();
        return *this;
    }
    ~Tracked() { Record(); }
    // A null log marks a moved-from shell, which records nothing.
    void Record()
    {
        if (log) {
            log->push_back(value);
        }
    }

    std::string value;
    std::shared_ptr<Strings> log;
};

enum class Listener
{
    None,
    Record,   // records what it is shown and leaves it
    MakeRoom, // polls the oldest element out and keeps it
};

// One row of the table: the input and the full outcome. With a listener, shown followed by polled
// gives pushes again. Without one, the overwritten elements appear in neither.
struct PushCase
{
    const char* name;
    std::size_t capacity;
    Listener listener;
    Strings pushes;
    Strings shown;  // elements the listener was called with, in order
    Strings kept;   // elements the listener took out
    Strings polled; // what polls give afterwards, until empty
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of its raw bytes.
void PrintTo(const PushCase& c, std::ostream* out)
{
    *out << c.name;
}

class PushTable : public ::testing::TestWithParam<PushCase>
{
};

TEST_P(PushTable, OrderOverwriteAndDiscard)
{
    const PushCase& c = GetParam();
    CircularBufferConcurrent<std::string> buffer("case", c.capacity);
    Strings shown;
    Strings kept;
    if (c.listener == Listener::Record) {
        buffer.SetDiscardListener([&](std::string& oldest) { shown.push_back(oldest); });
    } else if (c.listener == Listener::MakeRoom) {
        // With capacity 2 and A, B stored, pushing C shows A to the listener, which polls it out.
        // C then has a free slot and B, C remain, so nothing is lost.
        buffer.SetDiscardListener([&](std::string& oldest) {
            // The copy is taken before the poll, which removes the element just shown.
            shown.push_back(oldest);
            // The lock is recursive: the listener runs under it and may poll.
            kept.push_back(*buffer.Poll());
        });
    }
    for (const auto& p : c.pushes) {
        buffer.Push(std::string(p));
    }
    Strings polled;
    // The loop ends at the first empty optional, so an empty string in the buffer would not stop
    // it.
    while (auto item = buffer.Poll()) {
        polled.push_back(*item);
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(polled, c.polled);
    EXPECT_FALSE(buffer.Poll().has_value());
}

// In Capacity3Wraps, D pushes out A and E pushes out B, which leaves C, D, E. The last argument
// turns the row name into the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    RingBuffer, PushTable,
    ::testing::Values(
        PushCase{"Capacity1OnePush", 1, Listener::Record, {"A"}, {}, {}, {"A"}},
        PushCase{"Capacity1Replaces", 1, Listener::Record, {"A", "B"}, {"A"}, {}, {"B"}},
        PushCase{"Capacity1Burst",
                 1,
                 Listener::Record,
                 {"A", "B", "C", "D"},
                 {"A", "B", "C"},
                 {},
                 {"D"}},
        PushCase{
            "Capacity2ThreePushes", 2, Listener::Record, {"A", "B", "C"}, {"A"}, {}, {"B", "C"}},
        PushCase{"Capacity3Wraps",
                 3,
                 Listener::Record,
                 {"A", "B", "C", "D", "E"},
                 {"A", "B"},
                 {},
                 {"C", "D", "E"}},
        PushCase{
            "ListenerMakesRoom", 2, Listener::MakeRoom, {"A", "B", "C"}, {"A"}, {"A"}, {"B", "C"}},
        PushCase{"NoListenerOverwritesSilently", 1, Listener::None, {"A", "B"}, {}, {}, {"B"}},
        PushCase{"NotFullNoListenerCall", 3, Listener::Record, {"A", "B"}, {}, {}, {"A", "B"}}),
    [](const ::testing::TestParamInfo<PushCase>& p) { return p.param.name; });

TEST(RingBuffer, OverwrittenAndRemainingElementsAreDestroyedOldestFirst)
{
    auto log = std::make_shared<Strings>();
    {
        CircularBufferConcurrent<Tracked> buffer("tracked", 3);
        for (const char* v : {"A", "B", "C", "D"}) {
            // The temporary gives up its log when it is moved into the buffer, so its own end adds
            // no entry.
            buffer.Push(Tracked(v, log));
        }
        // D overwrote A, so the ring has wrapped: storage order is D, B, C.
        EXPECT_EQ(*log, Strings({"A"}));
    }
    EXPECT_EQ(*log, Strings({"A", "B", "C", "D"}));
}

TEST(RingBuffer, ThrowingListenerLeavesBufferUnchanged)
{
    CircularBufferConcurrent<std::string> buffer("throws", 1);
    buffer.Push("A");
    buffer.SetDiscardListener([](std::string&) { throw std::runtime_error("refused"); });
    // The buffer is full with A, so the listener runs and its exception leaves Push before B is
    // stored.
    EXPECT_THROW(buffer.Push("B"), std::runtime_error);
    // The lock was released: another thread can use the buffer.
    std::optional<std::string> polled;
    // The poll needs a thread of its own: a recursive lock left held would still let this thread
    // in. If it were held, the join would never return.
    std::thread([&] { polled = buffer.Poll(); }).join();
    EXPECT_EQ(polled, std::optional<std::string>("A"));
    EXPECT_EQ(buffer.Size(), 0);
}

TEST(RingBuffer, LockMakesOperationsOneStepForOtherThreads)
{
    CircularBufferConcurrent<int> buffer("lock", 1);
    std::atomic<bool> pushed{false};
    // Declared outside the block so that it can be joined after the lock is released. A join
    // inside the block would wait forever for a push that waits for the lock.
    std::thread pusher;
    {
        auto lock = buffer.Lock();
        pusher = std::thread([&] {
            buffer.Push(1);
            pushed = true;
        });
        // Recursive: the holder may poll while it holds the lock; the pusher must wait.
        EXPECT_FALSE(buffer.Poll().has_value());
        // Gives the pusher time to reach the lock. If it starts later than this, the flag is still
        // false and the check holds as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(pushed.load());
    }
    pusher.join();
    EXPECT_EQ(buffer.Poll(), std::optional<int>(1));
}

TEST(RingBuffer, CapacityLimits)
{
    EXPECT_THROW(CircularBufferConcurrent<int>("zero", 0), std::invalid_argument);
    try {
        // The request fails on its size before any memory is taken, and the text checked below
        // shows that the ring's own error arrives unchanged.
        CircularBufferConcurrent<int>("huge", std::numeric_limits<std::size_t>::max());
        FAIL() << "a capacity the storage cannot hold was accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "circular_buffer");
    }
}

TEST(RingBuffer, PollBlockingWaitsForAPushOrTimesOut)
{
    CircularBufferConcurrent<int> buffer("blocking", 2);
    // An empty buffer ends a waiting poll with an exception, where Poll gives an empty optional.
    EXPECT_THROW(buffer.PollBlocking(std::chrono::milliseconds(10)), std::out_of_range);
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        buffer.Push(7);
    });
    // The ten seconds are only an upper limit: the push after about 20 ms ends the wait.
    EXPECT_EQ(buffer.PollBlocking(std::chrono::seconds(10)), 7);
    pusher.join();
}

TEST(RingBuffer, ManyProducersLoseNothingButWhatTheListenerIsShown)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    CircularBufferConcurrent<int> buffer("threads", 2);
    std::atomic<long> discarded{0};
    buffer.SetDiscardListener([&](int&) { ++discarded; });
    std::atomic<bool> done{false};
    // A plain long is enough: only the consumer changes it, and the test reads it after the join.
    long polled = 0;
    std::thread consumer([&] {
        while (!done.load()) {
            polled += buffer.Poll().has_value() ? 1 : 0;
        }
        // The flag can be set between an empty poll and the next check, with elements still
        // stored. No producer runs any more by then, so this drain takes the rest.
        while (buffer.Poll()) {
            ++polled;
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                buffer.Push(int(i));
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    // Set only after every producer is joined; set earlier, pushes could follow the final drain
    // and be missing from the count.
    done = true;
    consumer.join();
    // Each element is either polled or shown to the listener, so the two counts add up to 4 *
    // 20000 = 80000 however the threads interleave.
    EXPECT_EQ(polled + discarded.load(), long(kThreads) * kEach);
}

} // namespace
