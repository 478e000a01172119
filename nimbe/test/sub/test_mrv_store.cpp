// The most-recent-value store: latest value per instance, shared values, and a read that waits
// out its whole time-out.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "SubTestUtil.hpp"
#include "nimbe/ps/internal/queue/MapMrvSubscriber.hpp"

using namespace skopa::subtest;
using namespace std::chrono_literals;
using vexa::nimbe::IllegalStateException;
using vexa::nimbe::NimbeException;
using Store = vexa::nimbe::ps::queue::MapMrvSubscriber<TestSample, TestSampleImpl>;
using KeyedStore = vexa::nimbe::ps::queue::MapMrvSubscriber<KeyedSample, KeyedSampleImpl>;

namespace
{
std::unique_ptr<TestSampleImpl> impl(int seq)
{
    auto s = std::make_unique<TestSampleImpl>();
    s->setSeq(seq);
    return s;
}
} // namespace

TEST(MrvStore, EmptyStoreReturnsNothingAtOnce)
{
    Store store;
    EXPECT_TRUE(store.readMostRecent(0ms).empty());
}

TEST(MrvStore, KeepsOnlyTheLatestValueAndEarlierReadsKeepTheirs)
{
    Store store;
    store.newData(impl(1));
    const auto first = store.readMostRecent(0ms);
    store.newData(impl(2));
    const auto second = store.readMostRecent(0ms);
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(first[0]->getSeq(), 1);
    EXPECT_EQ(second[0]->getSeq(), 2);
    // No write lies between these two reads, so they must hand out the same object: readers share
    // the stored value and do not get copies of it.
    EXPECT_EQ(second[0].get(), store.readMostRecent(0ms)[0].get());
}

TEST(MrvStore, KeyedValuesAreKeptPerInstance)
{
    KeyedStore store;
    auto make = [](int id, int value) {
        auto s = std::make_unique<KeyedSampleImpl>();
        s->setId(id);
        s->setValue(value);
        return s;
    };
    store.newData(make(1, 10));
    store.newData(make(2, 20));
    store.newData(make(1, 11));
    const auto values = store.readMostRecent(0ms);
    ASSERT_EQ(values.size(), 2U);
    int sum = 0;
    for (const auto& v : values) {
        sum += v->getValue();
    }
    // Id 2 gives 20 and id 1 gives 11, the value that replaced 10. Summing keeps the check
    // independent of the order in which the instances come back; had the older value won, the sum
    // would be 30.
    EXPECT_EQ(sum, 31);
}

TEST(MrvStore, ReadSleepsItsWholeTimeout)
{
    Store store;
    store.newData(impl(1));
    const auto start = std::chrono::steady_clock::now();
    // A value is stored before the call, yet the read must still take the full 200 ms; data being
    // present does not shorten it.
    const auto values = store.readMostRecent(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(values.size(), 1U);
}

TEST(MrvStore, ErrorsAndClose)
{
    std::shared_ptr<TestSample> kept;
    {
        Store store;
        store.newData(impl(5));
        // The reader's shared pointer is kept past the store's scope, so the last check shows that
        // the value's life is not tied to the store.
        kept = store.readMostRecent(0ms).at(0);
        EXPECT_THROW_TEXT(store.readMostRecent(-1ms), NimbeException,
                          "negative timeout given to Mrv subscriber readMostRecent");
        store.close();
        store.close();
        // The same -1 ms that gave the time-out error above now gives the closed error, so the
        // closed check comes before the argument check.
        EXPECT_THROW_TEXT(store.readMostRecent(-1ms), IllegalStateException,
                          "KavuMrvSubscriber already closed");
        EXPECT_THROW_TEXT(store.readMostRecent(0ms), IllegalStateException,
                          "KavuMrvSubscriber already closed");
    }
    EXPECT_EQ(kept->getSeq(), 5);
}
