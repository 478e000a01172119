// The registration factories, and what a service sees of the server while it runs (in this
// process, to observe threads and the server context).
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <opentracing/ext/tags.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "BraskinsifKavuImpl.hpp"
#include "ScriptedServices.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "kavu/ServerExecutor.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/rr/ServerContextProvider.hpp"
#include "nimbe/tracing/ScopeManager.hpp"
#include "nimbe/util/NimbeTracingUtil.hpp"
#include "skopa/testsupport/Symbols.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using namespace braskinsif;
using namespace braskinsif::test;
using vexa::nimbe::NimbeException;

// Holds a server inside the test process, which lets tests compare thread ids, pointers and
// executor counts directly. The server does not serve until a test calls run(), so registrations
// come first.
class InProcessServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        // Port 0 lets the system choose a free port. Tests that connect ask boundPort() for the
        // real one.
        m_server = m_nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                         vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    }
    void TearDown() override
    {
        // The thread is joinable only if run() was called and the test has not already joined it.
        // close() must come before join(), since it is what makes the server's run() return, and
        // the server is destroyed only after its thread has ended.
        if (m_runner.joinable()) {
            m_server->close();
            m_runner.join();
        }
        m_server.reset();
    }

    vexa::nimbe::rr::KavuServer& kavu()
    {
        // The cast is to a reference, so a server of another kind raises std::bad_cast instead of
        // giving a null pointer. It needs m_server to be set, so it cannot be used after a test
        // has reset it.
        return dynamic_cast<vexa::nimbe::rr::KavuServer&>(*m_server);
    }

    void run()
    {
        // The server's run() occupies this thread until close(), so the thread's id is also the id
        // of the thread that polls the sockets.
        m_runner = std::thread([this] { m_server->run(); });
    }

    /// A GetConfig request to \p service whose header carries \p trace (none when empty).
    void sendGetConfig(zmq::socket_t& dealer, const std::string& service, const std::string& trace)
    {
        vexa::nimbe::kavu::rr::KavuHeader header;
        if (!trace.empty()) {
            header.set_trace(trace);
        }
        gen::Commands_Request request;
        // Touching the header creates it empty, so the field is present on the wire. In the same
        // way, touching getconfig selects the call although it has no arguments.
        request.mutable_header();
        request.mutable_data()->mutable_getconfig();
        // A request is one message of three frames: topic, header, payload. The first two are sent
        // with sndmore, which keeps them together.
        dealer.send(zmq::buffer(vexa::nimbe::util::createFrame0(
                        vexa::nimbe::util::topicNameHash("/" + service))),
                    zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
    }

    /// The message of what registering \p service as \p typeName throws, or "".
    std::string refusal(const std::string& typeName,
                        std::shared_ptr<vexa::nimbe::rr::RrEntity> service)
    {
        // Only a NimbeException counts as a refusal. Another exception would leave the helper and
        // fail the test, so an empty result means the registration was accepted.
        try {
            m_server->registerServiceUnsafe("svc/" + typeName, std::move(service), "braskinsif",
                                            typeName);
        } catch (const NimbeException& e) {
            return e.what();
        }
        return "";
    }

    // Members are destroyed in reverse order, so the server goes before the middleware object that
    // created it. TearDown has joined the thread by then, as destroying a joinable std::thread
    // would end the process.
    std::shared_ptr<vexa::nimbe::Nimbe> m_nimbe;
    std::unique_ptr<vexa::nimbe::rr::Server> m_server;
    std::thread m_runner;
};

TEST_F(InProcessServer, factoriesRefuseEmptyAndWrongImplementations)
{
    // Each message is this prefix followed by the expected form, for example "...Should be:
    // ::braskinsif::AsyncCommands". It names what the factory wanted, not what it was given.
    const std::string prefix = "Invalid service implementation. Should be: ::braskinsif::";
    for (const char* form :
         {"AsyncCommands", "Commands", "AsyncLaserGuideStar", "LaserGuideStar"}) {
        EXPECT_EQ(refusal(std::string("braskinsif_") + form, nullptr), prefix + form);
    }
    // Three kinds of mismatch follow: a service of another interface, the asynchronous form where
    // the synchronous one is wanted, and the reverse. The matching pairs at the end reuse names
    // that were refused before, so a refusal must not occupy the service name.
    EXPECT_EQ(refusal("braskinsif_Commands", std::make_shared<ScriptedLaserGuideStar>()),
              prefix + "Commands");
    EXPECT_EQ(refusal("braskinsif_Commands", std::make_shared<ScriptedAsyncCommands>()),
              prefix + "Commands");
    EXPECT_EQ(refusal("braskinsif_AsyncLaserGuideStar", std::make_shared<ScriptedLaserGuideStar>()),
              prefix + "AsyncLaserGuideStar");
    EXPECT_EQ(refusal("braskinsif_AsyncCommands", std::make_shared<ScriptedAsyncCommands>()), "");
    EXPECT_EQ(refusal("braskinsif_LaserGuideStar", std::make_shared<ScriptedLaserGuideStar>()), "");
}

TEST_F(InProcessServer, aRequestWithoutPayloadFrameIsRefusedWithoutReadingFurther)
{
    // The dispatcher alone, on a socket pair of its own (the whole road through a server is
    // the dispatch tests'): it reads nothing after the header.
    auto dispatcher = std::make_shared<kavu::AsyncCommandsImpl>(
        kavu(), std::make_shared<ScriptedAsyncCommands>(), m_nimbe);
    // Both sockets share this context, which the inproc transport needs for them to find each
    // other.
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    router.bind("inproc://missing-frame");
    dealer.connect("inproc://missing-frame");
    vexa::nimbe::kavu::rr::KavuHeader header;
    // An arbitrary sequence number makes the header non-empty, so its unchanged return can be
    // checked.
    header.set_sampleseq(5);
    const std::string f0 = vexa::nimbe::util::createFrame0(1);
    dealer.send(zmq::buffer(f0), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::none);

    zmq::message_t id, topic, head;
    // The ROUTER socket puts the sender's identity in front, so the two frames sent arrive as
    // three.
    ASSERT_TRUE(router.recv(id));
    ASSERT_TRUE(router.recv(topic));
    ASSERT_TRUE(router.recv(head));
    // The dispatcher gets the frames already read as arguments and the router for the rest. As the
    // message ended with the header, it must notice this and not wait for a payload.
    dispatcher->processRequest(router, id.to_string(), topic.to_string(), head.to_string(), header);

    zmq::message_t r0, r1, r2;
    // The router consumes the identity frame to find the peer, so the dealer sees topic, header
    // and reply payload.
    ASSERT_TRUE(dealer.recv(r0));
    ASSERT_TRUE(dealer.recv(r1));
    ASSERT_TRUE(dealer.recv(r2));
    EXPECT_EQ(r0.to_string(), f0);
    EXPECT_EQ(r1.to_string(), header.SerializeAsString());
    gen::Commands_Reply reply;
    ASSERT_TRUE(reply.ParseFromString(r2.to_string()));
    EXPECT_EQ(reply.header().code(), vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
    EXPECT_EQ(reply.header().exceptionmessage(), "missing request frame");
    EXPECT_FALSE(reply.has_data());
}

TEST_F(InProcessServer, aServiceRunsOnThePollerWithItsContextAndIsAnsweredFromThere)
{
    auto service = std::make_shared<ScriptedAsyncCommands>();
    // Tells the test which thread ran the service. A std::promise takes one value, so the service
    // may be called only once here.
    std::promise<std::thread::id> calledOn;
    std::shared_ptr<vexa::nimbe::Nimbe> contextNimbe;
    vexa::nimbe::promise<std::string> answer;
    service->behaviour = [&](const char*) {
        // What the test reads is written before the promise hands it over.
        auto* context = vexa::nimbe::rr::ServerContextProvider::getInstance();
        contextNimbe = context ? context->getNimbe() : nullptr;
        calledOn.set_value(std::this_thread::get_id());
        // The future is returned unfulfilled, so the service call ends long before there is an
        // answer to send.
        return answer.get_future();
    };
    m_server->registerServiceUnsafe("svc/a", service, "braskinsif", "braskinsif_AsyncCommands");
    run();

    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    // A lost reply makes recv() return empty after 5000 ms and fails the assertion, where a
    // blocking read would hang the test.
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(kavu().boundPort()));
    gen::Commands_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_getconfig();
    dealer.send(
        zmq::buffer(vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/svc/a"))),
        zmq::send_flags::sndmore);
    // An empty header frame followed by a payload is a valid request whose header has no fields
    // set.
    dealer.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);

    auto poller = calledOn.get_future();
    // The wait is bounded, and get() comes only after it has succeeded, so a request that never
    // reaches the service cannot block the test.
    ASSERT_EQ(poller.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::thread::id pollerId = poller.get();
    EXPECT_EQ(pollerId, m_runner.get_id());
    EXPECT_EQ(contextNimbe, m_nimbe) << "the context serves the middleware of the call";

    // Completed here, on the test thread: the poller sends the reply.
    answer.set_value("late");
    zmq::message_t r0, r1, r2;
    ASSERT_TRUE(dealer.recv(r0));
    ASSERT_TRUE(dealer.recv(r1));
    ASSERT_TRUE(dealer.recv(r2));
    gen::Commands_Reply reply;
    ASSERT_TRUE(reply.ParseFromString(r2.to_string()));
    EXPECT_EQ(reply.header().code(), vexa::nimbe::kavu::rr::COMPLETED);
    EXPECT_EQ(reply.data().getconfig().retval(), "late");
}

TEST_F(InProcessServer, aLateAnswerAfterTheServerIsGoneIsDropped)
{
    // Taken as a baseline, because the later checks are about the change caused by this server and
    // not about an absolute count.
    const std::size_t executors = vexa::nimbe::rr::detail::liveServerExecutors();
    auto service = std::make_shared<ScriptedAsyncCommands>();
    // Held by pointer so that the test can destroy the promise at a moment of its choosing.
    auto answer = std::make_shared<vexa::nimbe::promise<std::string>>();
    std::promise<void> called;
    service->behaviour = [&](const char*) {
        called.set_value();
        return answer->get_future();
    };
    m_server->registerServiceUnsafe("svc/late", service, "braskinsif", "braskinsif_AsyncCommands");
    run();
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    // Zero linger lets the socket close without waiting for frames that a vanished server will
    // never take.
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(kavu().boundPort()));
    gen::Commands_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_getconfig();
    dealer.send(
        zmq::buffer(vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/svc/late"))),
        zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none);
    // The server may be closed only after the service has been called. Otherwise there might be no
    // pending reply, and the count checked below would mean nothing.
    ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    // Everything TearDown would do happens here, so that the answer can come later than the
    // server's end. TearDown then finds a thread that is no longer joinable and an empty pointer.
    m_server->close();
    m_runner.join();
    m_server.reset();
    // The reply's continuation holds the server's executor, until it is dropped.
    EXPECT_EQ(vexa::nimbe::rr::detail::liveServerExecutors(), executors + 1);
    // The service outlives the server and answers now, from this thread and from a dying promise.
    answer->set_value("too late");
    // Fulfilling and then destroying the promise leaves nothing pending: the continuation is
    // released, the executor goes with it, and the count falls back to the baseline.
    answer.reset();
    EXPECT_EQ(vexa::nimbe::rr::detail::liveServerExecutors(), executors);
}

TEST_F(InProcessServer, aTracedRequestIsServedInsideItsActiveServerSpanFinishedOnce)
{
    opentracing::mocktracer::MockTracerOptions options;
    // The options take ownership and pass it on to the tracer. The raw pointer stays usable
    // because `tracer` lives to the end of the test.
    auto* recorder = new opentracing::mocktracer::InMemoryRecorder();
    options.recorder.reset(recorder);
    auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
    // The mock becomes the process-wide tracer, and the one it replaces is kept so that it can be
    // put back for other tests.
    auto previous = opentracing::Tracer::InitGlobal(tracer);

    auto service = std::make_shared<ScriptedAsyncCommands>();
    // Filled on the server thread, read here: the reply that follows each call orders them only
    // through the sockets, which a race detector does not see.
    std::mutex activeMutex;
    std::vector<std::shared_ptr<opentracing::Span>> activeOnServer;
    service->behaviour = [&](const char*) {
        auto active = vexa::nimbe::util::tracing::ScopeManagerFactory::getScopeManager().activeSpan();
        std::lock_guard<std::mutex> lock(activeMutex);
        activeOnServer.push_back(std::move(active));
        // The ready future lets each request be answered without help from the test.
        return boost::make_ready_future(std::string("OK"));
    };
    m_server->registerServiceUnsafe("svc/traced", service, "braskinsif",
                                    "braskinsif_AsyncCommands");
    run();
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(kavu().boundPort()));

    auto clientSpan = tracer->StartSpan("client");
    // The header carries the client span's context as text, which is what the server needs to make
    // its own span a child of it.
    sendGetConfig(dealer, "svc/traced", vexa::nimbe::util::tracing::serializeSpan(*clientSpan));
    std::vector<zmq::message_t> reply(3);
    for (auto& frame : reply) {
        ASSERT_TRUE(dealer.recv(frame));
    }
    // Counted as soon as the reply is in, so a span that was finished only after sending could be
    // missing here. The count after the untraced request is taken in the same way.
    const std::size_t spansAfterTraced = recorder->size();
    sendGetConfig(dealer, "svc/traced", "");
    for (auto& frame : reply) {
        ASSERT_TRUE(dealer.recv(frame));
    }
    const std::size_t spansAfterUntraced = recorder->size();
    // Finished only now, so that the two counts above contain server spans alone and the client's
    // span is recorded last.
    clientSpan->Finish();
    // Put back before the checks below, since a failing ASSERT leaves the test at once.
    opentracing::Tracer::InitGlobal(previous);

    // Copies the spans under the lock in a lambda called on the spot, so the checks work on a
    // private vector.
    const auto activeDuringCall = [&] {
        std::lock_guard<std::mutex> lock(activeMutex);
        return activeOnServer;
    }();
    ASSERT_EQ(activeDuringCall.size(), 2u);
    ASSERT_TRUE(activeDuringCall[0]);
    ASSERT_EQ(spansAfterTraced, 1u) << "one server span, finished before its reply";
    EXPECT_EQ(spansAfterUntraced, 1u) << "no span for an untraced request";
    const auto spans = recorder->spans();
    ASSERT_EQ(spans.size(), 2u);
    // The recorder keeps the order of finishing: the server span ended before the first reply, the
    // client span after both exchanges.
    const auto& server = spans[0];
    const auto& client = spans[1];
    EXPECT_EQ(server.operation_name, "Commands::GetConfig");
    ASSERT_EQ(server.references.size(), 1u);
    // The reference must name both the caller's trace and the caller's span. The trace id alone
    // would also fit a sibling.
    EXPECT_EQ(server.references[0].trace_id, client.span_context.trace_id);
    EXPECT_EQ(server.references[0].span_id, client.span_context.span_id) << "a child of the caller";
    EXPECT_EQ(server.tags.at(opentracing::ext::span_kind),
              opentracing::Value(opentracing::ext::span_kind_rpc_server));
    // Compares pointers, so it is the very same span object, although that span had been finished
    // before the first reply.
    EXPECT_EQ(activeDuringCall[1], activeDuringCall[0])
        << "an untraced request leaves the previous active span in place";
}

// Compares whole lists, so a missing factory and an additional exported symbol with the prefix
// both fail. Adding a topic type to the interface therefore means adding it here too.
TEST(BindingLibrary, exportsExactlyItsFactoriesUnderTheirRegisteredNames)
{
    std::vector<std::string> expected;
    for (const char* form :
         {"AsyncCommands", "Commands", "AsyncLaserGuideStar", "LaserGuideStar"}) {
        expected.push_back(std::string("generated_kavu_Server_registerService_braskinsif_") + form);
    }
    for (const char* form :
         {"CommandsAsync", "CommandsSync", "LaserGuideStarAsync", "LaserGuideStarSync"}) {
        expected.push_back(std::string("generated_kavu_Client_braskinsif_") + form);
    }
    for (const char* type :
         {"GuideStarStruct", "PresetDataStruct", "PresetArgsStruct", "VelocityOffsetStruct",
          "OffsetSkyArgsStruct", "OffsetFocalPlaneArgsStruct", "AxesPositionStruct",
          "LgsPositionsStruct", "AltAzTopic"}) {
        for (const char* kind : {"DataEntity", "Publisher", "Subscriber", "MrvSubscriber"}) {
            expected.push_back(std::string("generated_kavu_") + kind + "_braskinsif_" + type);
        }
    }
    // The lists are compared element by element, so the expected names, gathered in groups, must
    // first be put in name order.
    std::sort(expected.begin(), expected.end());
    // 4 server factories, 4 client factories, and 9 types with 4 kinds each: 4 + 4 + 36 = 44.
    EXPECT_EQ(expected.size(), 44u);
    EXPECT_EQ(skopa::testsupport::exportedSymbols(BRASKINSIF_BINDING_LIBRARY, "generated_kavu_"),
              expected);
}

} // namespace
