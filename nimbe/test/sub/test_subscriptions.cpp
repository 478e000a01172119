// Synchronous and asynchronous subscriptions, their filters and handles, and callbacks that
// call back into their own subscriber.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <ostream>

#include <gtest/gtest.h>

#include "SubTestUtil.hpp"

using namespace skopa::subtest;
using namespace std::chrono_literals;
using vexa::nimbe::IllegalStateException;
using vexa::nimbe::NimbeException;
using SubscriberT = vexa::nimbe::ps::Subscriber<TestSample>;

namespace
{

/// Captures what is written to standard error while it lives.
class StderrCapture
{
public:
    StderrCapture() : m_old(std::cerr.rdbuf(m_buffer.rdbuf())) {}
    // Must run before m_buffer dies, or std::cerr would go on writing to a destroyed buffer.
    ~StderrCapture() { std::cerr.rdbuf(m_old); }
    std::string text() const { return m_buffer.str(); }

private:
    // Has to stay declared before m_old: members are initialized in declaration order, and the
    // initializer of m_old already uses this buffer.
    std::stringstream m_buffer;
    std::streambuf* m_old;
};

Filter kinds(std::set<InstanceEvent> events)
{
    Filter f;
    f.setInstanceEvents(events);
    return f;
}

/// s1 CREATED, s2 UPDATED, s3 REMOVED, s4 UPDATED, s5 REMOVED (all with data).
void feedMixed(Core& core)
{
    feed(core, 1);
    feed(core, 2);
    feed(core, 3, 0);
    feed(core, 4);
    feed(core, 5, 0);
}

} // namespace

TEST(SyncSubscription, ListenerRunsOnlyInPoll)
{
    auto core = makeCore();
    feed(*core, 1);
    int calls = 0;
    // Sample 1 is already queued, but subscribing does not deliver it; poll later hands over both
    // it and sample 2 and returns the number delivered.
    auto handle = core->subscribe(Filter::all(), [&](auto&, auto&) { ++calls; });
    feed(*core, 2);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(core->poll(0, 0ms), 2U);
    EXPECT_EQ(calls, 2);
}

TEST(AsyncSubscription, ListenerTakesMatchingQueuedEventsOldestFirstThenArrivals)
{
    auto core = makeCore();
    feedMixed(*core);
    std::vector<int> seen;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{true};
    // Subscribing scans the queue inside this call, so 1, 2 and 4 reach the listener on the
    // calling thread before the handle is returned. The removals 3 and 5 do not match and stay for
    // the read below.
    auto handle = core->subscribeAsync(
        kinds({InstanceEvent::CREATED, InstanceEvent::UPDATED}), [&](SubscriberT&, const Event& e) {
            seen.push_back(seqOf(e));
            onCaller = onCaller && std::this_thread::get_id() == caller;
        });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 4}));
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(core->read(0).size(), 2U);
    // The arrival is delivered during the feed, on that thread. Joining it before looking at seen
    // is what lets a plain vector do without a lock.
    std::thread([&] { feed(*core, 6); }).join();
    EXPECT_EQ(seen.back(), 6);
    EXPECT_TRUE(core->read(0).empty());
}

TEST(AsyncSubscription, NotifierLeavesEventsQueuedAndFiresOncePerScanAndArrival)
{
    auto core = makeCore();
    feed(*core, 1);
    feed(*core, 2);
    int notified = 0;
    auto handle = core->subscribeAsync(
        Filter::all(), SubscriberT::DataEventNotifier([&](SubscriberT&) { ++notified; }));
    // Two events were waiting but the scan gives one call; the arrival of sample 3 then gives one
    // more. The notifier consumes nothing, so the three samples remain to be read.
    EXPECT_EQ(notified, 1);
    feed(*core, 3);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(core->read(0).size(), 3U);
}

enum class Consumer
{
    AsyncListener,
    WaitingRead,
};

const char* nameOf(Consumer c)
{
    return c == Consumer::AsyncListener ? "AsyncListener" : "WaitingRead";
}

void PrintTo(Consumer c, std::ostream* os)
{
    *os << nameOf(c);
}

class NotifierBesideAConsumer : public ::testing::TestWithParam<Consumer>
{
};

// Whichever identifier sorts first, a notifier is told only of an event that stays queued: one
// that an overlapping consumer takes on arrival is never announced to it. Each round draws new
// identifiers, so the notifier sorts first in about half of them.
TEST_P(NotifierBesideAConsumer, IsToldOnlyOfEventsThatStayQueued)
{
    for (int round = 0; round < 16; ++round) {
        auto core = makeCore();
        int notified = 0;
        auto notifier = core->subscribeAsync(
            Filter::all(), SubscriberT::DataEventNotifier([&](SubscriberT&) { ++notified; }));
        if (GetParam() == Consumer::AsyncListener) {
            int taken = 0;
            auto listener = core->subscribeAsync(kinds({InstanceEvent::UPDATED}),
                                                 [&](SubscriberT&, const Event&) { ++taken; });
            feed(*core, 1); // CREATED: queued and announced
            feed(*core, 2); // UPDATED: the listener's
            EXPECT_EQ(taken, 1);
            EXPECT_EQ(notified, 1) << "round " << round << ": the listener's event was announced";
            EXPECT_EQ(core->read(0).size(), 1U);
        } else {
            // The reader takes what is queued when it starts (announced, rightly), then every
            // arrival until its time-out (never announced).
            Events events;
            // No maximum is given, so the reader stays until its 50 ms are over and collects
            // arrivals meanwhile. events belongs to that thread until get returns.
            auto reader = std::async(std::launch::async, [&] {
                return core->readDataEvents(Filter::all(), events, 0, 50ms);
            });
            for (int seq = 0; reader.wait_for(1ms) != std::future_status::ready; ++seq) {
                feed(*core, seq);
            }
            const std::size_t taken = reader.get();
            // A sample fed as the reader gave up is queued, and rightly announced.
            const std::size_t left = core->read(0).size();
            // taken + left is the number of samples fed. With 45 fed, 2 queued before the reader
            // began and 1 left over, the notifier hears of 3. If arrivals the reader took were
            // announced too, notified would be 45 and the strict comparison would fail.
            EXPECT_LT(static_cast<std::size_t>(notified), taken + left)
                << "round " << round << ": every event the reader took on arrival was announced";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotifierBesideAConsumer,
                         ::testing::Values(Consumer::AsyncListener, Consumer::WaitingRead),
                         [](const auto& paramInfo) {
                             return std::string(nameOf(paramInfo.param));
                         });

TEST(AsyncSubscription, ThrowingNotifierLosesNoSampleForTheOthers)
{
    auto core = makeCore();
    StderrCapture capture;
    std::vector<std::unique_ptr<vexa::nimbe::ps::Subscription>> handles;
    // Handles are kept in a vector declared after capture, so the subscriptions end before
    // std::cerr is restored.
    handles.push_back(
        core->subscribeAsync(Filter::all(), SubscriberT::DataEventNotifier([](SubscriberT&) {
                                 throw std::logic_error("bad notifier");
                             })));
    handles.push_back(core->subscribeAsync(
        Filter::all(), SubscriberT::DataEventNotifier([](SubscriberT&) { throw 7; })));
    handles.push_back(core->subscribeAsync(
        Filter::all(),
        SubscriberT::DataEventNotifier([](SubscriberT&) { throw std::runtime_error("rt"); })));
    std::vector<int> taken;
    handles.push_back(
        core->subscribeAsync(kinds({InstanceEvent::UPDATED}),
                             [&](SubscriberT&, const Event& e) { taken.push_back(seqOf(e)); }));
    feed(*core, 1); // CREATED: stays queued for a read
    feed(*core, 2); // UPDATED: the listener takes it, whichever identifier sorts first
    feed(*core, 3);
    // Sample 1 stays queued and is announced, and the three throws it sets off must stop neither
    // the feed nor the later deliveries to the listener.
    EXPECT_EQ(taken, (std::vector<int>{2, 3}));
    const auto left = core->read(0);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0]->getSeq(), 1);
    const std::string err = capture.text();
    EXPECT_NE(err.find("Exception occurred in notifier: bad notifier\n"), std::string::npos);
    EXPECT_NE(err.find("Exception occurred in notifier: rt\n"), std::string::npos);
    EXPECT_NE(err.find("Exception occurred in notifier: unknown exception\n"), std::string::npos);
}

TEST(AsyncSubscription, ThrowingListenerConsumesItsEventAndStaysSubscribed)
{
    auto core = makeCore();
    StderrCapture capture;
    int calls = 0;
    feed(*core, 1);
    // Sample 1 is delivered during the subscribe call, so the first throw must be caught inside
    // it; if it escaped, there would be no handle and no delivery of sample 2.
    auto handle = core->subscribeAsync(Filter::all(), [&](SubscriberT&, const Event&) {
        ++calls;
        throw 42;
    });
    feed(*core, 2);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(core->read(0).empty());
    EXPECT_NE(capture.text().find("Exception occurred in listener \n"), std::string::npos);
}

TEST(AsyncSubscription, OverlappingListenersShareEventsOnlyOnce)
{
    auto core = makeCore();
    int a = 0;
    int b = 0;
    auto ha = core->subscribeAsync(Filter(), [&](SubscriberT&, const Event&) { ++a; });
    auto hb = core->subscribeAsync(Filter(), [&](SubscriberT&, const Event&) { ++b; });
    for (int i = 0; i < 10; ++i) {
        feed(*core, i);
    }
    // The filters overlap fully, so one of the two takes the whole series. Which one depends on
    // the identifiers drawn, so the check below accepts either.
    EXPECT_EQ(a + b, 10);
    EXPECT_TRUE(a == 0 || b == 0);
}

TEST(AsyncSubscription, DeadlineExpiredEventsAreNeverOffered)
{
    auto core = makeCore({std::make_shared<vexa::nimbe::ps::qos::Deadline>(1000ms)});
    const auto now = vexa::nimbe::util::currentTimeMillis();
    // Its now equals its stamp, so it is accepted on arrival. At subscribe time it is about 5000
    // ms old against a 1000 ms deadline, and the scan passes it over.
    core->newData(sample(1), vexa::nimbe::util::timestampToDouble(now - 5000), 1, now - 5000);
    int calls = 0;
    auto handle = core->subscribeAsync(Filter::all(), [&](SubscriberT&, const Event&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Subscriptions, EmptyCallablesAreRefused)
{
    auto core = makeCore();
    EXPECT_THROW_TEXT(core->subscribe(Filter::all(), SubscriberT::DataEventListener()),
                      NimbeException, "empty listener given to subscribe");
    EXPECT_THROW_TEXT(core->subscribeAsync(Filter::all(), SubscriberT::DataEventListener()),
                      NimbeException, "empty listener given to subscribeAsync");
    EXPECT_THROW_TEXT(core->subscribeAsync(Filter::all(), SubscriberT::DataEventNotifier()),
                      NimbeException, "empty notifier given to subscribeAsync");
}

struct IntersectCase
{
    const char* name;
    InstanceState existingState;
    std::set<InstanceEvent> existingEvents;
    InstanceState newState;
    std::set<InstanceEvent> newEvents;
    bool refused;
};

void PrintTo(const IntersectCase& c, std::ostream* os)
{
    *os << c.name;
}

class FilterIntersection : public ::testing::TestWithParam<IntersectCase>
{
};

TEST_P(FilterIntersection, AgainstOneSynchronousSubscription)
{
    const IntersectCase& c = GetParam();
    auto core = makeCore();
    Filter existing;
    existing.setInstanceState(c.existingState).setInstanceEvents(c.existingEvents);
    // The handle has to be kept: a dropped one ends its subscription at once, and the candidate
    // would then have nothing to intersect with.
    auto first = core->subscribe(existing, [](auto&, auto&) {});
    Filter candidate;
    candidate.setInstanceState(c.newState).setInstanceEvents(c.newEvents);
    if (c.refused) {
        EXPECT_THROW_TEXT(core->subscribe(candidate, [](auto&, auto&) {}), std::runtime_error,
                          "filter intersection");
    } else {
        EXPECT_NO_THROW(core->subscribe(candidate, [](auto&, auto&) {}));
    }
}

using IE = InstanceEvent;
using IS = InstanceState;
// Filters intersect when both their states and their events overlap. ANY meets ALIVE, so
// other_event passes because CREATED and UPDATED differ, and shared_event is refused for CREATED
// in both sets. other_state passes on ALIVE against NOT_ALIVE alone. An empty event set puts no
// limit on events and so overlaps with CREATED.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterIntersection,
    ::testing::Values(
        IntersectCase{"other_state", IS::ALIVE, {IE::CREATED}, IS::NOT_ALIVE, {IE::CREATED}, false},
        IntersectCase{"other_event", IS::ALIVE, {IE::CREATED}, IS::ANY, {IE::UPDATED}, false},
        IntersectCase{
            "shared_event", IS::ALIVE, {IE::CREATED}, IS::ANY, {IE::CREATED, IE::REMOVED}, true},
        IntersectCase{"empty_set_overlaps", IS::ALIVE, {IE::CREATED}, IS::ALIVE, {}, true},
        IntersectCase{"all_filter",
                      IS::NOT_ALIVE,
                      {IE::REMOVED},
                      IS::ANY,
                      {IE::CREATED, IE::UPDATED, IE::REMOVED},
                      true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(FilterIntersectionAsync, OnlyTheAllFilterIsRefusedOnAnAsynchronousSubscriptionsAccount)
{
    auto core = makeCore();
    const Filter all = kinds({IE::CREATED, IE::UPDATED, IE::REMOVED});
    auto first = core->subscribeAsync(all, [](SubscriberT&, const Event&) {});
    // A default filter may stand beside the asynchronous one. Its handle is dropped in the same
    // statement, so the refusal below is due to first alone.
    EXPECT_NO_THROW(core->subscribeAsync(Filter(), [](SubscriberT&, const Event&) {}));
    EXPECT_THROW_TEXT(core->subscribe(all, [](auto&, auto&) {}), std::runtime_error,
                      "filter intersection");
}

TEST(FilterIntersectionAsync, AWaitingReadNeverMakesASubscriptionFail)
{
    auto core = makeCore();
    auto reader = std::async(std::launch::async, [&] {
        Events events;
        return core->readDataEvents(Filter::all(), events, 1, 5000ms);
    });
    // Gives the reader time to start waiting, so that the subscribe call below meets a pending
    // read.
    std::this_thread::sleep_for(30ms);
    const Filter all = kinds({IE::CREATED, IE::UPDATED, IE::REMOVED});
    EXPECT_NO_THROW(core->subscribe(all, [](auto&, auto&) {}));
    feed(*core, 1);
    EXPECT_EQ(reader.get(), 1U);
}

TEST(SubscriptionHandles, DiscardedHandleEndsAndCloseIsIdempotent)
{
    auto core = makeCore();
    int discarded = 0;
    int kept = 0;
    // The returned handle is a temporary that is destroyed at the end of this statement, which
    // ends the subscription; discarded therefore stays 0 when sample 1 arrives.
    core->subscribeAsync(Filter::all(), [&](SubscriberT&, const Event&) { ++discarded; });
    auto handle = core->subscribeAsync(Filter::all(), [&](SubscriberT&, const Event&) { ++kept; });
    feed(*core, 1);
    handle->close();
    handle->close();
    feed(*core, 2);
    EXPECT_EQ(discarded, 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(core->read(0).size(), 1U);

    int syncCalls = 0;
    auto sync = core->subscribe(Filter::all(), [&](auto&, auto&) { ++syncCalls; });
    sync->close();
    feed(*core, 3);
    // Sample 3 is queued, yet poll returns 0: it counts deliveries to listeners, and the closed
    // subscription is no longer offered any.
    EXPECT_EQ(core->poll(0, 0ms), 0U);
    EXPECT_EQ(syncCalls, 0);
}

TEST(SubscriptionHandles, HandleOutlivesItsSubscriberAndKeepsTheCore)
{
    std::unique_ptr<vexa::nimbe::ps::Subscription> handle;
    {
        Owner owner({}, NO_LIMIT, NO_LIMIT);
        handle = owner.subscribeAsync(Filter::all(), [](SubscriberT&, const Event&) {});
        owner.close();
    }
    // The owner is gone by now, so the handle must itself hold what its close needs. There is no
    // value to compare; the test passes if the close and the reset run without a crash.
    handle->close();
    handle.reset();
    SUCCEED();
}

TEST(SubscriptionHandles, ListenerReceivesTheCoreNotTheOwner)
{
    Owner owner({}, NO_LIMIT, NO_LIMIT);
    SubscriberT* received = nullptr;
    auto handle =
        owner.subscribeAsync(Filter::all(), [&](SubscriberT& s, const Event&) { received = &s; });
    owner.newData(sample(1), nowSeconds(), 1);
    ASSERT_NE(received, nullptr);
    // The owner hands the call on to its core, and listeners get that core. Code in a listener
    // must not identify its subscriber by comparing with the owner's address.
    EXPECT_NE(received, static_cast<SubscriberT*>(&owner));
}

TEST(CallbacksIntoTheirSubscriber, ReadFromAnAsyncListenerIsRefusedWithoutDeadlock)
{
    auto core = makeCore();
    std::string error;
    // A value that the read could not give: if it is still 99 afterwards, the read threw before
    // the assignment.
    std::size_t readCount = 99;
    auto handle = core->subscribeAsync(Filter::all(), [&](SubscriberT& sub, const Event&) {
        try {
            readCount = sub.read(0).size();
        } catch (const IllegalStateException& e) {
            error = e.what();
        }
    });
    // Feeding on another thread lets a deadlock show up as a wait of 5 s that runs out.
    auto done = std::async(std::launch::async, [&] { feed(*core, 1); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(readCount, 99U);
    EXPECT_NE(error.find("from its own listener or notifier"), std::string::npos);
    // The subscriber still works afterwards.
    feed(*core, 2);
    EXPECT_NO_THROW(core->read(0));
}

TEST(CallbacksIntoTheirSubscriber, ListenerThatClosesItsOwnHandleOrTheSubscriber)
{
    auto core = makeCore();
    std::unique_ptr<vexa::nimbe::ps::Subscription> handle;
    int calls = 0;
    // The queue must be empty at this point. With an event waiting, the listener would run inside
    // this call, before handle is assigned, and would call close through a null pointer.
    handle = core->subscribeAsync(Filter::all(), [&](SubscriberT&, const Event&) {
        ++calls;
        handle->close(); // the common "first sample only" pattern
    });
    auto first = std::async(std::launch::async, [&] {
        feed(*core, 1);
        feed(*core, 2);
    });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(calls, 1);
    // Sample 2 stayed queued after the listener closed its handle. Reading it here also empties
    // the queue, so the next subscribe does not run its listener, and close the subscriber, too
    // early.
    EXPECT_EQ(core->read(0).size(), 1U);

    auto closer =
        core->subscribeAsync(Filter::all(), [&](SubscriberT& sub, const Event&) { sub.close(); });
    // Here the listener closes the whole subscriber from inside its own callback, so close must
    // not wait for the callback it is called from, or this feed would hang.
    auto second = std::async(std::launch::async, [&] { feed(*core, 3); });
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(core->read(0), IllegalStateException);
}
