// Helpers shared by the queued-subscription tests.
#ifndef SKOPA_NIMBE_TEST_SUB_SUBTESTUTIL_HPP
#define SKOPA_NIMBE_TEST_SUB_SUBTESTUTIL_HPP

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TestEntities.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/ps/internal/queue/QueuedSubscriber.hpp"

namespace skopa::subtest {

using Core = vexa::nimbe::ps::queue::detail::QueuedSubscriberImpl<TestSample, TestSampleImpl>;
using Owner = vexa::nimbe::ps::queue::QueuedSubscriber<TestSample, TestSampleImpl>;
using KeyedCore = vexa::nimbe::ps::queue::detail::QueuedSubscriberImpl<KeyedSample, KeyedSampleImpl>;
using Filter = vexa::nimbe::ps::DataEventFilter<TestSample>;
using Event = vexa::nimbe::ps::DataEvent<TestSample>;
using Events = std::vector<std::shared_ptr<Event>>;
using vexa::nimbe::ps::InstanceEvent;
using vexa::nimbe::ps::InstanceState;
using QosList = std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>;

// The largest std::int32_t value, so a bound set to it is out of reach of the few samples a test
// feeds.
constexpr std::int32_t NO_LIMIT = 2147483647;

// The altitude follows from the number, so sample(3) has alt 1.5. Azimuth is left unset.
inline std::unique_ptr<TestSample> sample(int seq)
{
    auto s = std::make_unique<TestSampleImpl>();
    s->setSeq(seq);
    s->setAlt(0.5 * seq);
    return s;
}

inline std::unique_ptr<KeyedSample> keyed(int id, int value)
{
    auto s = std::make_unique<KeyedSampleImpl>();
    s->setId(id);
    s->setValue(value);
    return s;
}

/// Seconds since the epoch, now.
inline double nowSeconds() { return vexa::nimbe::util::timestampToDouble(vexa::nimbe::util::currentTimeMillis()); }

/// Feeds one keyless sample stamped now.
inline void feed(Core& core, int seq, std::int64_t session = 1)
{
    // One clock reading serves as both the source time stamp (in seconds) and the arrival time (in
    // milliseconds), so the sample has no age that a QoS could act on. The default session of 1
    // feeds a live sample; the filter tests pass 0 to get a REMOVED, NOT_ALIVE event.
    const auto now = vexa::nimbe::util::currentTimeMillis();
    core.newData(sample(seq), vexa::nimbe::util::timestampToDouble(now), session, now);
}

// Builds the queue without a socket, so tests put samples in through feed(). It is shared because
// feeder threads hold a copy of the pointer.
inline std::shared_ptr<Core> makeCore(const QosList& qos = {}, std::int32_t maxSamples = NO_LIMIT)
{
    return std::make_shared<Core>(qos, maxSamples, NO_LIMIT);
}

/// All queued events, without waiting.
inline Events drain(Core& core)
{
    Events events;
    // A limit of 0 means no limit, and the zero time-out makes the read return with what is
    // queued. Events read this way leave the queue.
    core.readDataEvents(Filter::all(), events, 0, std::chrono::milliseconds(0));
    return events;
}

// Dereferences getData(), so the event must carry data.
inline int seqOf(const Event& event) { return event.getData()->getSeq(); }

/// Expects \p statement to throw exactly \p Type with the text \p text.
#define EXPECT_THROW_TEXT(statement, Type, text)                                                   \
    do {                                                                                           \
        try {                                                                                      \
            statement;                                                                             \
            ADD_FAILURE() << "no exception from " #statement;                                      \
        } catch (const Type& e) {                                                                  \
            EXPECT_EQ(std::string(e.what()), std::string(text));                                   \
        }                                                                                          \
    } while (false)

} // namespace skopa::subtest

#endif // SKOPA_NIMBE_TEST_SUB_SUBTESTUTIL_HPP
