// The queued subscriber core: ingestion with its instance states and QoS rules, the queue
// bound, reads, loaned reads, keyed instances and the closed state.
#include <chrono>
#include <memory>
#include <thread>

#include <ostream>

#include <gtest/gtest.h>

#include "SubTestUtil.hpp"

using namespace skopa::subtest;
using namespace std::chrono_literals;
namespace qos = vexa::nimbe::ps::qos;
namespace util = vexa::nimbe::util;
using vexa::nimbe::IllegalStateException;
using vexa::nimbe::NimbeException;

TEST(QueuedSubscriberIngestion, FirstSampleIsCreatedThenUpdatedWithSourceTimestamps)
{
    auto core = makeCore();
    const auto now = util::currentTimeMillis();
    // Source timestamps are seconds as a double, while the last argument is the arrival time in
    // milliseconds. These stamps lie far before now, which does no harm because no Latency or
    // Deadline is set.
    core->newData(sample(1), 1700000000.25, 1, now);
    core->newData(sample(2), 1700000000.5, 1, now);
    core->newData(sample(3), 1700000000.75, 1, now);
    const Events events = drain(*core);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::CREATED);
    EXPECT_EQ(events[1]->getInstanceEvent(), InstanceEvent::UPDATED);
    EXPECT_EQ(events[2]->getInstanceEvent(), InstanceEvent::UPDATED);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i]->getInstanceState(), InstanceState::ALIVE);
        EXPECT_TRUE(events[i]->hasValidData());
        EXPECT_EQ(seqOf(*events[i]), static_cast<int>(i) + 1);
    }
    EXPECT_DOUBLE_EQ(events[0]->getSourceTimestamp(), 1700000000.25);
    EXPECT_DOUBLE_EQ(events[2]->getSourceTimestamp(), 1700000000.75);
}

TEST(QueuedSubscriberIngestion, SourceTimestampZeroStillOpensTheStream)
{
    auto core = makeCore();
    const auto now = util::currentTimeMillis();
    core->newData(sample(1), 0.0, 1, now);
    core->newData(sample(2), 0.0, 1, now);
    const Events events = drain(*core);
    ASSERT_EQ(events.size(), 2U);
    // UPDATED here shows that a stamp of 0.0 counts as a real first sample; were zero read as
    // "nothing seen yet", the second sample would be CREATED again.
    EXPECT_EQ(events[1]->getInstanceEvent(), InstanceEvent::UPDATED);
}

struct QosCase
{
    const char* name;
    // Zero in this field or in deadlineMs means that the QoS is left out of the list, not that a
    // duration of zero is set.
    long latencyMs;
    long deadlineMs;
    long ageMs;
    bool accepted;
};

void PrintTo(const QosCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueuedSubscriberQos : public ::testing::TestWithParam<QosCase>
{
};

TEST_P(QueuedSubscriberQos, DropsWhatIsTooOldOnArrival)
{
    const QosCase& c = GetParam();
    QosList list;
    if (c.latencyMs != 0) {
        list.push_back(std::make_shared<qos::Latency>(std::chrono::milliseconds(c.latencyMs)));
    }
    if (c.deadlineMs != 0) {
        list.push_back(std::make_shared<qos::Deadline>(std::chrono::milliseconds(c.deadlineMs)));
    }
    auto core = makeCore(list);
    // The sample's "now" is fixed and its stamp lies ageMs before it; the deadline check of the
    // read runs at the real time, so the deadline cases stay well inside their duration.
    const auto now = util::currentTimeMillis();
    core->newData(sample(1), util::timestampToDouble(now - c.ageMs), 1, now);
    EXPECT_EQ(drain(*core).size(), c.accepted ? 1U : 0U);
}

// The latency limit is inclusive: an age of 100 ms passes a limit of 100 ms, 150 ms does not.
// deadline_exact uses 50000 of 60000 ms, which leaves 10 s for the second check at read time. In
// the last case 150 ms is well inside the deadline, so one exceeded limit is enough to drop a
// sample.
INSTANTIATE_TEST_SUITE_P(Cases, QueuedSubscriberQos,
                         ::testing::Values(QosCase{"none_old", 0, 0, 1000000, true},
                                           QosCase{"latency_older", 100, 0, 150, false},
                                           QosCase{"latency_exact", 100, 0, 100, true},
                                           QosCase{"deadline_older", 0, 60000, 61000, false},
                                           QosCase{"deadline_exact", 0, 60000, 50000, true},
                                           QosCase{"both_latency_drops", 100, 60000, 150, false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(QueuedSubscriberQosList, LaterEntryWinsAndOtherEntriesAreIgnored)
{
    struct Other : qos::QoS
    {
    };
    // The sample is 5000 ms old: the first Latency of 10 ms would drop it, the last of 100000 ms
    // lets it through. Its arrival therefore shows that the later entry replaces the earlier, and
    // that a null pointer or an unknown QoS type between them is skipped.
    QosList list{std::make_shared<qos::Latency>(10ms), nullptr, std::make_shared<Other>(),
                 std::make_shared<qos::Latency>(100000ms)};
    auto core = makeCore(list);
    const auto now = util::currentTimeMillis();
    core->newData(sample(1), util::timestampToDouble(now - 5000), 1, now);
    EXPECT_EQ(drain(*core).size(), 1U);
}

TEST(QueuedSubscriberQosList, NegativeDurationIsRefused)
{
    EXPECT_THROW_TEXT(makeCore({std::make_shared<qos::Latency>(-1ms)}), NimbeException,
                      "negative duration given to the Latency QoS");
    EXPECT_THROW_TEXT(makeCore({std::make_shared<qos::Deadline>(-5ms)}), NimbeException,
                      "negative duration given to the Deadline QoS");
}

TEST(QueuedSubscriberIngestion, SampleDroppedForLatencyDoesNotMakeTheNextUpdated)
{
    auto core = makeCore({std::make_shared<qos::Latency>(100ms)});
    const auto now = util::currentTimeMillis();
    // At 500 ms old this is over the 100 ms latency and is dropped. The instance state must change
    // after that check; otherwise sample 2 would be UPDATED with no CREATED before it.
    core->newData(sample(1), util::timestampToDouble(now - 500), 1, now);
    core->newData(sample(2), util::timestampToDouble(now), 1, now);
    const Events events = drain(*core);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::CREATED);
}

TEST(QueuedSubscriberIngestion, DeadlineDropsEveryExpiredEventWhereverItStands)
{
    auto core = makeCore({std::make_shared<qos::Deadline>(1000ms)});
    const auto now = util::currentTimeMillis();
    // Accepted on arrival (their "now" is their stamp), expired by the real time of the read;
    // the young sample in front must not shield the old one behind it.
    core->newData(sample(1), util::timestampToDouble(now), 1, now);
    core->newData(sample(2), util::timestampToDouble(now - 5000), 1, now - 5000);
    core->newData(sample(3), util::timestampToDouble(now - 6000), 1, now - 6000);
    // Sample 1 has the same 1000 ms to live, so this read must follow soon after now was taken.
    // The other two are at least 4000 and 5000 ms past their deadline by then.
    const auto samples = core->read(0);
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0]->getSeq(), 1);
}

TEST(QueuedSubscriberIngestion, FullQueueDropsTheOldestAndCountsIt)
{
    // The second argument bounds the whole queue. Samples 0 to 4 go into three places: the arrival
    // of 3 pushes out 0 and that of 4 pushes out 1, which leaves 2, 3 and 4 and a dropped count of
    // 2.
    auto core = makeCore({}, 3);
    for (int i = 0; i < 5; ++i) {
        feed(*core, i);
    }
    EXPECT_EQ(core->getDroppedCount(), 2U);
    const auto samples = core->read(0);
    ASSERT_EQ(samples.size(), 3U);
    EXPECT_EQ(samples[0]->getSeq(), 2);
    EXPECT_EQ(samples[2]->getSeq(), 4);
}

TEST(QueuedSubscriberIngestion, RemovalOfAllKeylessInstances)
{
    auto core = makeCore();
    const auto now = util::currentTimeMillis();
    // Before any sample: nothing to remove.
    core->newData(nullptr, 0.0, 0, now);
    EXPECT_TRUE(drain(*core).empty());

    feed(*core, 1);
    core->newData(nullptr, 0.0, 0, now);
    feed(*core, 2);
    const Events events = drain(*core);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[1]->getInstanceEvent(), InstanceEvent::REMOVED);
    EXPECT_EQ(events[1]->getInstanceState(), InstanceState::NOT_ALIVE);
    EXPECT_FALSE(events[1]->hasValidData());
    EXPECT_DOUBLE_EQ(events[1]->getSourceTimestamp(), 0.0);
    // The null sample with session 0 reset the stream, so the next sample starts it again as
    // CREATED and not as UPDATED.
    EXPECT_EQ(events[2]->getInstanceEvent(), InstanceEvent::CREATED);
}

TEST(QueuedSubscriberIngestion, SampleWithSessionZeroIsANotAliveRemoval)
{
    auto core = makeCore();
    // Session 0 together with a sample is a removal too, but one that carries data; the null form
    // in the test above does not.
    feed(*core, 7, 0);
    const Events events = drain(*core);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::REMOVED);
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::NOT_ALIVE);
    EXPECT_TRUE(events[0]->hasValidData());
}

TEST(QueuedSubscriberRead, CountsOrderAndSkippedEventsWithoutData)
{
    auto core = makeCore();
    feed(*core, 1);
    core->newData(nullptr, 0.0, 0, util::currentTimeMillis()); // removal: no sample
    for (int i = 2; i <= 5; ++i) {
        feed(*core, i);
    }
    // The limit counts samples, not events: the removal queued between 1 and 2 is passed over
    // without using up one of the two places.
    auto two = core->read(2);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0]->getSeq(), 1);
    EXPECT_EQ(two[1]->getSeq(), 2);
    auto rest = core->read(0);
    ASSERT_EQ(rest.size(), 3U);
    EXPECT_EQ(rest[0]->getSeq(), 3);
    EXPECT_TRUE(core->read(0).empty());
}

TEST(QueuedSubscriberRead, ReturnsTheFedObjectsThemselvesOnce)
{
    auto core = makeCore();
    auto first = sample(1);
    const TestSample* fed = first.get();
    const auto now = util::currentTimeMillis();
    core->newData(std::move(first), util::timestampToDouble(now), 1, now);
    feed(*core, 2);
    Events events;
    ASSERT_EQ(core->readDataEvents(Filter::all(), events, 1, 0ms), 1U);
    // Comparing addresses shows that the sample is moved into the queue and out to the reader
    // without a copy. The event still owns the object here, so fed stays valid.
    EXPECT_EQ(events[0]->getData().get(), fed);
    const auto rest = core->read(0);
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0]->getSeq(), 2);
    EXPECT_TRUE(core->read(0).empty());
}

TEST(QueuedSubscriberRead, LoanedReads)
{
    auto core = makeCore();
    EXPECT_EQ(core->loanedRead(), nullptr);
    core->newData(nullptr, 0.0, 0, util::currentTimeMillis());
    feed(*core, 1);
    feed(*core, 2);
    // The removal at the head has no data, so the first loan skips it and gives sample 1. The
    // second loan is taken while the first is still open; loans do not wait for one another.
    auto first = core->loanedRead();
    auto second = core->loanedRead();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->getData().getSeq(), 1);
    EXPECT_EQ(second->getData().getSeq(), 2);
    first->close();
    // Closing a loan neither invalidates its data while the loan object exists nor puts the sample
    // back, so the next loanedRead finds an empty queue.
    EXPECT_EQ(first->getData().getSeq(), 1);
    EXPECT_EQ(core->loanedRead(), nullptr);
    TestSampleImpl instance;
    EXPECT_EQ(core->loanedReadInstance(instance), nullptr);
}

TEST(QueuedSubscriberRead, KeylessInstancesAreNeverFound)
{
    auto core = makeCore();
    feed(*core, 1);
    auto instance = core->createDataEntity();
    auto value = core->createDataEntity();
    value->setSeq(42);
    // A type without a key has no instance to look up, so both forms miss although a sample is
    // queued. A miss must leave value at 42 and the sample in the queue.
    EXPECT_EQ(core->readInstance(*instance), nullptr);
    EXPECT_FALSE(core->readInstance(*instance, *value));
    EXPECT_EQ(value->getSeq(), 42);
    EXPECT_EQ(core->read(0).size(), 1U);
}

TEST(QueuedSubscriberRead, ForeignEntitiesAreRefused)
{
    auto core = makeCore();
    feed(*core, 1);
    ForeignSample foreign;
    TestSampleImpl own;
    EXPECT_THROW_TEXT(core->readInstance(foreign), IllegalStateException,
                      "data type for instance or value is incorrect. Not a Nimbe supported type");
    // own passes the instance check, so this error comes from the value argument. Note that its
    // text differs from the one for the one-argument form.
    EXPECT_THROW_TEXT(core->readInstance(own, foreign), IllegalStateException,
                      "data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_EQ(core->read(0).size(), 1U);
}

TEST(QueuedSubscriberRead, CreatedEntitiesAreIndependentBindingEntities)
{
    auto core = makeCore();
    auto a = core->createDataEntity();
    auto b = core->createDataEntity();
    a->setSeq(3);
    EXPECT_EQ(b->getSeq(), 0);
    EXPECT_NE(dynamic_cast<TestSampleImpl*>(a.get()), nullptr);
    vexa::nimbe::ps::DataEntityFactory<TestSample>& factory = *core;
    EXPECT_NE(factory.createDataEntity(), nullptr);

    // The core's own maker of empty binding entities.
    std::unique_ptr<TestSampleImpl> made =
        vexa::nimbe::ps::queue::detail::createDataEntityImpl<TestSampleImpl>();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getSeq(), 0);
    // made is still alive when the second entity is created, so different addresses prove that
    // each call builds a new object.
    EXPECT_NE(made, vexa::nimbe::ps::queue::detail::createDataEntityImpl<TestSampleImpl>());
}

class KeyedInstances : public ::testing::Test
{
protected:
    void feedKeyed(int id, int value, std::int64_t session = 1)
    {
        const auto now = util::currentTimeMillis();
        core->newData(keyed(id, value), util::timestampToDouble(now), session, now);
    }
    // googletest builds a new fixture for each test, so instance states do not carry over. The two
    // limits bound the whole queue and the queue of one instance.
    std::shared_ptr<KeyedCore> core = std::make_shared<KeyedCore>(QosList{}, NO_LIMIT, NO_LIMIT);
};

TEST_F(KeyedInstances, ReadInstanceTakesTheOldestOfThatInstanceOnly)
{
    feedKeyed(1, 10);
    feedKeyed(2, 20);
    feedKeyed(1, 11);
    KeyedSampleImpl a;
    // The lookup goes by key alone: the value field is left unset and still matches the sample
    // with 10.
    a.setId(1);
    auto first = core->readInstance(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getValue(), 10);
    auto rest = core->read(0);
    ASSERT_EQ(rest.size(), 2U);
    EXPECT_EQ(rest[0]->getValue(), 20);
    EXPECT_EQ(rest[1]->getValue(), 11);
}

TEST_F(KeyedInstances, ReadInstanceWithValueCopiesAndAForeignValueLosesNothing)
{
    feedKeyed(1, 10);
    feedKeyed(1, 11);
    KeyedSampleImpl a;
    a.setId(1);
    KeyedSampleImpl value;
    ASSERT_TRUE(core->readInstance(a, value));
    EXPECT_EQ(value.getValue(), 10);
    // The call above copied 10 into value and consumed that sample, so this one takes 11 and the
    // next finds nothing.
    EXPECT_NE(core->readInstance(a), nullptr);
    EXPECT_EQ(core->readInstance(a), nullptr);
}

TEST_F(KeyedInstances, SessionsAndRemovalOfAllInstances)
{
    feedKeyed(1, 10);
    feedKeyed(1, 11);
    feedKeyed(1, 12, 7); // another session: created again
    feedKeyed(2, 20);
    core->newData(nullptr, 0.0, 0, util::currentTimeMillis());
    std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<KeyedSample>>> events;
    const auto all = vexa::nimbe::ps::DataEventFilter<KeyedSample>::all();
    core->readDataEvents(all, events, 0, 0ms);
    // Four samples plus one removal for each key: id 1 was seen under sessions 1 and 7 but is
    // removed just once.
    ASSERT_EQ(events.size(), 6U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::CREATED);
    EXPECT_EQ(events[1]->getInstanceEvent(), InstanceEvent::UPDATED);
    EXPECT_EQ(events[2]->getInstanceEvent(), InstanceEvent::CREATED);
    EXPECT_EQ(events[3]->getInstanceEvent(), InstanceEvent::CREATED);
    for (const auto& event : events) {
        // Every instance was removed before the read took (and froze) its events.
        EXPECT_EQ(event->getInstanceState(), InstanceState::NOT_ALIVE);
    }
    for (int i : {4, 5}) {
        EXPECT_EQ(events[i]->getInstanceEvent(), InstanceEvent::REMOVED);
        // Without valid data the event still returns a non-null entity that holds the key, so
        // hasValidData, not a null check, tells a removal from a sample.
        EXPECT_FALSE(events[i]->hasValidData());
        ASSERT_NE(events[i]->getData(), nullptr); // a clone of the key
    }
    // The session is 1 as before, yet the earlier removal makes this a new start for id 2:
    // CREATED, and ALIVE again.
    feedKeyed(2, 21);
    events.clear();
    core->readDataEvents(all, events, 0, 0ms);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::CREATED);
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::ALIVE);
}

TEST_F(KeyedInstances, FullInstanceQueueDropsItsOldest)
{
    // Two places per instance, no bound on the whole: when 12 arrives, id 1 holds 10 and 11 and
    // loses 10. Id 2 is untouched, so the count is 1 and the order left is 20, 11, 12.
    core = std::make_shared<KeyedCore>(QosList{}, NO_LIMIT, 2);
    feedKeyed(1, 10);
    feedKeyed(2, 20);
    feedKeyed(1, 11);
    feedKeyed(1, 12);
    EXPECT_EQ(core->getDroppedCount(), 1U);
    auto all = core->read(0);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0]->getValue(), 20);
    EXPECT_EQ(all[1]->getValue(), 11);
    EXPECT_EQ(all[2]->getValue(), 12);
}

TEST(QueuedSubscriberClosed, EveryDataOperationRefusesAndQueueStays)
{
    Owner owner({}, NO_LIMIT, NO_LIMIT);
    // A sample is queued before the close, so none of the refusals below can be put down to an
    // empty queue.
    owner.newData(sample(1), nowSeconds(), 1);
    owner.close();
    owner.close();
    const char* text = "Subscriber already closed";
    TestSampleImpl entity;
    Events events;
    EXPECT_THROW_TEXT(owner.read(0), IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.readInstance(entity), IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.readInstance(entity, entity), IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.loanedRead(), IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.loanedReadInstance(entity), IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.readDataEvents(Filter::all(), events, 0, 0ms), IllegalStateException,
                      text);
    EXPECT_THROW_TEXT(owner.poll(0, 0ms), IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.subscribe(Filter::all(), [](auto&, auto&) {}), IllegalStateException,
                      text);
    EXPECT_THROW_TEXT(owner.subscribeAsync(Filter::all(), [](auto&, const auto&) {}),
                      IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.subscribeAsync(Filter::all(), Owner::DataEventNotifier([](auto&) {})),
                      IllegalStateException, text);
    EXPECT_THROW_TEXT(owner.createDataEntity(), IllegalStateException, text);
}
