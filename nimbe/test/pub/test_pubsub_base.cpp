// The publish/subscribe base: profile check, state check, event hand-over, conversions.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "TestTopic.hpp"
#include "nimbe/ps/internal/KavuBasePubSub.hpp"

namespace {

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using pubtest::TestTopicImpl;
using pubtest::TestTopicIntf;

// Makes the base's inherited members callable from the tests through using-declarations. No
// middleware is passed, so the events these entities see come from the tests' own notifyEvent()
// calls.
class Entity : public ps::internal::KavuBasePubSub<TestTopicIntf, TestTopicImpl>
{
public:
    using Base = ps::internal::KavuBasePubSub<TestTopicIntf, TestTopicImpl>;
    using Base::State;
    using Base::checkState;
    using Base::notifyEvent;
    using Base::setState;
    using Base::waitForEvent;
    using Base::WAIT_FOR_EVENT_MS;

    explicit Entity(const std::string& uri)
        : Base(Uri(uri), ps::qos::QoS::DEFAULT, {{"k", "v"}}, nullptr)
    {
    }
};

TEST(PubSubBase, refusesAUriOfAnotherProfileWithItsTextAsWritten)
{
    try {
        Entity entity("kavu.rr://127.0.0.1:5000/topic");
        FAIL() << "no exception";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("Uri kavu.rr://127.0.0.1:5000/topic is not Kavu PubSub profile", e.what());
    }
    // A wildcard host is acceptable, since the check concerns the profile and not the address.
    EXPECT_NO_THROW(Entity("kavu.ps://*:5000/topic"));
}

TEST(PubSubBase, checkStateRefusesEveryStateButInitialized)
{
    Entity entity("kavu.ps://*:5000/topic");
    try {
        // A fresh entity has not reached INITIALIZED, and its refusal carries a different text
        // from that of a closed one.
        entity.checkState();
        FAIL() << "no exception while initialising";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("Entity is not INITIALIZED", e.what());
    }
    entity.setState(Entity::State::INITIALIZED);
    EXPECT_NO_THROW(entity.checkState());
    entity.setState(Entity::State::CLOSED);
    try {
        entity.checkState();
        FAIL() << "no exception when closed";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("Entity closed", e.what());
    }
}

TEST(PubSubBase, anEventNotifiedBeforeOrDuringTheWaitEndsItAtOnce)
{
    Entity entity("kavu.ps://*:5000/topic");
    // Notified before anyone waits: the event has to be remembered, or the wait below would run
    // its full 5 s.
    entity.notifyEvent(KavuNimbeEvent::REGISTERED);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(entity.waitForEvent(KavuNimbeEvent::REGISTERED));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s); // not the whole 5 s wait

    std::thread notifier([&] {
        // The pause makes it likely that the main thread is already waiting when the event comes,
        // which exercises the wake-up and not the remembered event.
        std::this_thread::sleep_for(50ms);
        entity.notifyEvent(KavuNimbeEvent::UNREGISTERED);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(entity.waitForEvent(KavuNimbeEvent::UNREGISTERED));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    notifier.join();
}

TEST(PubSubBase, anotherLastEventTimesTheWaitOutNotEarlier)
{
    Entity entity("kavu.ps://*:5000/topic");
    // Shortens this entity's wait from 5 s, since the test has to sit through all of it.
    entity.WAIT_FOR_EVENT_MS = 200;
    // An event is on record, but not the awaited one, so it must neither satisfy the wait nor cut
    // it short.
    entity.notifyEvent(KavuNimbeEvent::UNREGISTERED);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(entity.waitForEvent(KavuNimbeEvent::REGISTERED));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(PubSubBase, obtainImplViewsTheBindingEntityAndRefusesAnyOther)
{
    auto logger = log4cplus::Logger::getInstance("test");
    auto entity = ps::createDataEntityInternal<TestTopicIntf, TestTopicImpl>();
    const TestTopicImpl& view = ps::obtainImpl<TestTopicIntf, TestTopicImpl>(*entity, logger);
    // Comparing addresses proves that the view is the entity itself and not a copy. Both sides
    // become void pointers because they start from different static types.
    EXPECT_EQ(static_cast<const void*>(&view),
              static_cast<const void*>(dynamic_cast<TestTopicImpl*>(entity.get())));
    pubtest::ForeignTopic foreign;
    try {
        ps::obtainImpl<TestTopicIntf, TestTopicImpl>(foreign, logger);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("data type for instance or value is incorrect. Not a Kavu supported type",
                     e.what());
    }
    auto second = ps::createDataEntityInternal<TestTopicIntf, TestTopicImpl>();
    // Two calls must give separate objects, or changing one sample would change another.
    EXPECT_NE(second, entity);
    EXPECT_NE(ps::createDataEntityImpl<TestTopicImpl>(), nullptr);
}

} // namespace
