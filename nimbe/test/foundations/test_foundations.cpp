/*
 * Exercises exceptions crossing a future continuation, shared vectors laid over protobuf repeated
 * fields, the server context provider, listener handles and the per-thread active span. The cases
 * share no fixture, so each builds what it needs. Two of them set state that outlives their own
 * objects, the provider's instance and this thread's active span, and both put null back at the
 * end so that later tests start without it.
 */
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "nimbe/Future.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/rr/ClientRrEntity.hpp"
#include "nimbe/rr/ServerContextKavu.hpp"
#include "nimbe/rr/ServerContextProvider.hpp"
#include "nimbe/util/KavuList.hpp"
#include "nimbe/util/NimbeTracingUtil.hpp"

namespace {

using namespace vexa::nimbe;

// Throws E inside a continuation and reads the chained future, so the exception must survive being
// stored and rethrown by boost::future.
template <typename E>
void throwInContinuationAndCatch(const std::string& text)
{
    boost::promise<int> promise;
    auto chained = promise.get_future().then([text](boost::future<int> f) -> std::string {
        f.get();
        vexa::nimbe::throw_exception(E(text));
    });
    promise.set_value(1);
    try {
        chained.get();
        FAIL() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
        // The catch by reference would also accept a type derived from E; comparing the dynamic
        // type pins it to the wrapper that throw_exception adds.
        EXPECT_EQ(typeid(e), typeid(boost::wrapexcept<E>));
    }
}

TEST(ThrowException, keepsTheExactTypeThroughAContinuation)
{
    throwInContinuationAndCatch<UnhandledRemoteException>("Code:7 Message:boom");
    throwInContinuationAndCatch<NimbeException>("Code:4 Message:bad");
    throwInContinuationAndCatch<TimeoutException>("timeout");
    // A handler for a base still catches it.
    boost::promise<void> p;
    auto f = p.get_future().then([](boost::future<void>) { throw_exception(UnhandledRemoteException("x")); });
    p.set_value();
    EXPECT_THROW(f.get(), NimbeException);
}

TEST(SharedVector, viewsARepeatedFieldWithoutCopying)
{
    // No element was ever added, so the field has no storage: the view must come out with size and
    // capacity 0.
    google::protobuf::RepeatedField<float> never;
    auto empty = util::list::createSharedVector(never);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);

    google::protobuf::RepeatedField<float> field;
    // Reserving makes capacity differ from size, so with 2 elements the checks below can tell the
    // two apart.
    field.Reserve(8);
    field.Add(0.5f);
    field.Add(-0.5f);
    auto view = util::list::createSharedVector(field);
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view.capacity(), static_cast<std::size_t>(field.Capacity()));
    EXPECT_EQ(view.begin(), field.data());
    // Written through the field after the view was made: view[0] turning from 0.5 to 3.0 shows
    // that they share storage.
    field.Set(0, 3.0f);
    EXPECT_EQ(view[0], 3.0f);
    EXPECT_EQ(util::list::createRepeatedField(view).size(), 2);

    google::protobuf::RepeatedField<bool> flags;
    flags.Add(true);
    EXPECT_TRUE(util::list::createSharedVector(flags)[0]);
}

TEST(SharedVector, countAboveTotalAndSharedFreezeAreRefused)
{
    float data[2] = {1, 2};
    // Offset 0, count 3, total 2: the count runs past the buffer, so construction throws.
    EXPECT_THROW(shared_vector<float>(data, util::list::NoopDeleter<float*>(), 0, 3, 2), std::logic_error);
    shared_vector<float> a(data, util::list::NoopDeleter<float*>(), 0, 2, 2);
    shared_vector<float> b = a;
    // b still shares the buffer, and freezing needs a sole owner.
    EXPECT_THROW(shared_vector<const float>::freeze(std::move(a)), std::runtime_error);
    b = shared_vector<float>();
}

TEST(ServerContext, givesTheMiddlewareAndRefusesAmi)
{
    std::shared_ptr<Nimbe> nimbe = std::make_shared<KavuNimbe>();
    std::unique_ptr<rr::ServerContext<std::string>> ctx =
        std::make_unique<rr::ServerContextKavu<std::string>>(nimbe);
    // Takes ownership through the reference, which is why ctx is empty on the next line.
    rr::ServerContextProvider::setInstance(ctx);
    EXPECT_FALSE(ctx);
    ASSERT_NE(rr::ServerContextProvider::getInstance(), nullptr);
    EXPECT_EQ(rr::ServerContextProvider::getInstance()->getNimbe(), nimbe);
    auto* typed = dynamic_cast<rr::ServerContext<std::string>*>(rr::ServerContextProvider::getInstance());
    ASSERT_NE(typed, nullptr);
    try {
        typed->createAmi();
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Non AMI request");
    }
    std::unique_ptr<rr::ServerContext<std::string>> none;
    rr::ServerContextProvider::setInstance(none);
    EXPECT_EQ(rr::ServerContextProvider::getInstance(), nullptr);
}

TEST(ListenerRegistration, expiresAtMostOnceAndOnlyWhenAsked)
{
    int expired = 0;
    {
        rr::ListenerRegistration kept([&] { ++expired; });
    }
    EXPECT_EQ(expired, 0) << "dropping the handle keeps the listener";
    rr::ListenerRegistration r([&] { ++expired; });
    // The callback moves along, so of the three unregister calls only the first on moved runs it,
    // and expired ends at 1.
    rr::ListenerRegistration moved(std::move(r));
    moved.unregister();
    moved.unregister();
    r.unregister();
    EXPECT_EQ(expired, 1);
}

TEST(ScopeManager, activeSpanIsPerThread)
{
    auto span = std::shared_ptr<opentracing::Span>(opentracing::Tracer::Global()->StartSpan("x"));
    auto& manager = util::tracing::ScopeManagerFactory::getScopeManager();
    manager.activate(span);
    EXPECT_EQ(manager.activeSpan(), span);
    // Starts as the span, so a null afterwards can only have been written by the other thread.
    std::shared_ptr<opentracing::Span> seenElsewhere = span;
    std::thread([&] { seenElsewhere = manager.activeSpan(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr);
    manager.activate(nullptr);
}

} // namespace
