// The listener queue: order, expiry during a visit, a throwing listener.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbe/rr/NotificationQueue.hpp"

namespace {

using vexa::nimbe::rr::ListenerRegistration;
using Listener = std::function<void(bool)>;
using Queue = vexa::nimbe::rr::details::NotificationQueue<Listener>;

struct QueueFixture : ::testing::Test
{
    // Three listeners "a", "b", "c" that note their calls; \p during runs inside b's call.
    void addThree(std::function<void()> during = {})
    {
        for (const std::string name : {"a", "b", "c"}) {
            // The name and the callback are captured by value because the listener runs in a later
            // visit, when the loop variable and the argument are gone.
            registrations.push_back(queue.add([this, name, during](bool) {
                calls.push_back(name);
                // The name is noted before the callback runs, so b's call is on record even when
                // the callback throws. The default callback is empty, and calling an empty
                // std::function would throw.
                if (name == "b" && during) {
                    during();
                }
            }));
        }
    }

    void visit()
    {
        queue.visit([](Listener& l) { l(true); });
    }

    Queue queue;
    std::vector<ListenerRegistration> registrations;
    std::vector<std::string> calls;
};

TEST_F(QueueFixture, callsListenersInOrderOfRegistrationUntilUnregistered)
{
    addThree();
    visit();
    registrations[0].unregister();
    // Unregistering twice must do no more than once: the second visit still reaches b and c.
    registrations[0].unregister();
    visit();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "b", "c"}));
}

TEST_F(QueueFixture, aListenerThatUnregistersItselfIsCalledOnceMore)
{
    addThree([this] { registrations[1].unregister(); });
    visit();
    visit();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "a", "c"}));
}

TEST_F(QueueFixture, aListenerUnregisteredByAnotherDuringTheVisitIsSkipped)
{
    // b runs before c, so c is unregistered while the visit is under way and before its turn.
    // Neither visit may note it.
    addThree([this] { registrations[2].unregister(); });
    visit();
    visit();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST_F(QueueFixture, aThrowingVisitLeavesTheQueueIntact)
{
    // The first visit notes a and b, then the exception leaves it before c. With b and then a
    // unregistered, the second visit notes only c.
    addThree([this] {
        registrations[1].unregister();
        throw std::runtime_error("listener failure");
    });
    EXPECT_THROW(visit(), std::runtime_error);
    // b went with its own expiry; a later expiry of another entry still removes it.
    registrations[0].unregister();
    visit();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(NotificationQueue, aRegistrationOutlivesItsQueue)
{
    ListenerRegistration registration;
    {
        Queue queue;
        registration = queue.add([](bool) {});
    }
    EXPECT_NO_THROW(registration.unregister());
}

} // namespace
