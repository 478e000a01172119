// The binding checks that need the server, or the client, in the test process: the registration
// factories' refusals, the dispatcher on a socket pair of its own, the server context of a call,
// the objects the client factories hand the middleware, the exported names and the spans.
// Written once over the description I of the interface (BindingFixture.hpp), which adds:
//   using AsyncService, SyncService   test services (mode as constructor argument);
//   using Dispatcher, AsyncImpl, SyncImpl   the binding's classes;
//   library, asyncClientForm, syncClientForm, bindingFile   its names and its library file.
#ifndef SKOPA_INTERFACE_TEST_INPROCESSCHECKS_HPP
#define SKOPA_INTERFACE_TEST_INPROCESSCHECKS_HPP

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "BindingFixture.hpp"
#include "PeerServices.hpp"
#include "nimbe/Nimbe.hpp"
#include "skopa/testsupport/Symbols.hpp"

namespace skopa::interfacetest
{

template <typename I> class InProcessServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        m_server = m_nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                         vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    }
    void TearDown() override
    {
        if (m_runner.joinable()) {
            m_server->close();
            m_runner.join();
        }
        m_server.reset();
    }

    vexa::nimbe::rr::KavuServer& kavu()
    {
        return dynamic_cast<vexa::nimbe::rr::KavuServer&>(*m_server);
    }
    void run()
    {
        m_runner = std::thread([this] { m_server->run(); });
    }
    std::unique_ptr<typename I::Sync> client(const std::string& service)
    {
        return m_nimbe->getClient<typename I::Sync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(kavu().boundPort()) + "/" +
                             service),
            replyTime(std::chrono::seconds(5)));
    }

    /// The text of what registering \p service as the form \p form throws, "" when it is taken.
    std::string refusal(const std::string& form, std::shared_ptr<vexa::nimbe::rr::RrEntity> service)
    {
        try {
            m_server->registerServiceUnsafe("svc/" + std::to_string(++m_count), std::move(service),
                                            I::library, std::string(I::library) + "_" + form);
        } catch (const vexa::nimbe::NimbeException& e) {
            return e.what();
        }
        return "";
    }

    /// Each registration factory takes its own form and refuses none and the other form.
    void checkRegistrationRefusals()
    {
        const std::string should = "Invalid service implementation. Should be: ::";
        const std::string async = should + I::library + "::" + I::asyncForm;
        const std::string sync = should + I::library + "::" + I::syncForm;
        auto asyncService = std::make_shared<typename I::AsyncService>(Mode::Echo);
        auto syncService = std::make_shared<typename I::SyncService>(Mode::Echo);
        EXPECT_EQ(refusal(I::asyncForm, nullptr), async);
        EXPECT_EQ(refusal(I::asyncForm, syncService), async);
        EXPECT_EQ(refusal(I::syncForm, nullptr), sync);
        EXPECT_EQ(refusal(I::syncForm, asyncService), sync);
        EXPECT_EQ(refusal(I::asyncForm, asyncService), "");
        EXPECT_EQ(refusal(I::syncForm, syncService), "");
    }

    /// A request of topic and header frames only is answered INVALID_ARGUMENT "missing request
    /// frame". The dispatcher alone, on a socket pair of its own: it reads nothing after the
    /// header.
    void checkMissingPayloadFrame()
    {
        auto dispatcher = std::make_shared<typename I::Dispatcher>(
            kavu(), std::make_shared<typename I::AsyncService>(Mode::Echo), m_nimbe);
        zmq::context_t context;
        zmq::socket_t router(context, zmq::socket_type::router);
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        router.bind("inproc://missing-frame");
        dealer.connect("inproc://missing-frame");
        const auto header = requestHeader(5, I::typeHash);
        const auto frames = RawRequester::requestFrames("svc", header, std::nullopt);
        dealer.send(zmq::buffer(frames[0]), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(frames[1]), zmq::send_flags::none);

        zmq::message_t id, topic, head;
        ASSERT_TRUE(router.recv(id));
        ASSERT_TRUE(router.recv(topic));
        ASSERT_TRUE(router.recv(head));
        dispatcher->processRequest(router, id.to_string(), topic.to_string(), head.to_string(),
                                   header);

        std::vector<zmq::message_t> reply(3);
        for (auto& frame : reply) {
            ASSERT_TRUE(dealer.recv(frame));
        }
        EXPECT_FALSE(reply[2].more());
        EXPECT_EQ(reply[0].to_string(), frames[0]);
        EXPECT_EQ(reply[1].to_string(), frames[1]);
        const auto d = decodeReply<typename I::Reply>(reply[2].to_string());
        ASSERT_TRUE(d.parsed);
        EXPECT_EQ(d.code, vexa::nimbe::kavu::rr::INVALID_ARGUMENT);
        EXPECT_EQ(d.message, "missing request frame");
        EXPECT_FALSE(d.hasData);
    }

    /// The service's server context names the middleware of the call even when the handle given
    /// to the registration factory is gone: nothing borrows the caller's shared pointer.
    void checkContextOutlivesTheRegistrationsHandle()
    {
        using Register = void (*)(
            vexa::nimbe::rr::KavuServer*, const std::shared_ptr<vexa::nimbe::rr::RrEntity>&,
            const std::string&, const std::string&, const std::shared_ptr<vexa::nimbe::Nimbe>&);
        const auto registerService = reinterpret_cast<Register>(vexa::nimbe::findBindingFactory(
            I::library, "Server_registerService", std::string(I::library) + "_" + I::asyncForm));
        {
            auto handle = std::make_unique<std::shared_ptr<vexa::nimbe::Nimbe>>(m_nimbe);
            registerService(&kavu(), std::make_shared<typename I::AsyncService>(Mode::Context),
                            "svc/context", "", *handle);
        }
        run();
        EXPECT_EQ(I::probeSync(*client("svc/context")), "kavu");
    }

    /// A traced call makes a client span named after the method and a server span named
    /// "<Interface>::<Method>".
    void checkSpans()
    {
        opentracing::mocktracer::MockTracerOptions options;
        auto* recorder = new opentracing::mocktracer::InMemoryRecorder();
        options.recorder.reset(recorder);
        auto previous = opentracing::Tracer::InitGlobal(
            std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options)));
        m_server->registerServiceUnsafe("svc/traced",
                                        std::make_shared<typename I::AsyncService>(Mode::Echo),
                                        I::library, std::string(I::library) + "_" + I::asyncForm);
        run();
        {
            auto traced = client("svc/traced");
            EXPECT_EQ(I::probeSync(*traced), I::probeEcho());
            traced->close();
        }
        opentracing::Tracer::InitGlobal(previous);

        std::vector<std::string> names;
        for (const auto& span : recorder->spans()) {
            names.push_back(span.operation_name);
        }
        std::vector<std::string> expected = {std::string(I::wireName) + "::" + I::probeName,
                                             I::probeName};
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }

    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe;
    std::unique_ptr<vexa::nimbe::rr::Server> m_server;
    std::thread m_runner;
    int m_count = 0;
};

/// The client factory of \p form hands the middleware the Intf part of a new Impl, which the
/// middleware casts back to Intf. \returns whether that part lies elsewhere than the object's
/// own address (with virtual bases it may): then an address of the object would be cast wrongly.
template <typename I, typename Intf, typename Impl> bool checkClientFactory(const char* form)
{
    using Factory =
        void* (*)(const vexa::nimbe::Uri&, const RrQosList&, const vexa::nimbe::Nimbe::Properties&,
                  std::shared_ptr<vexa::nimbe::KavuNimbe>&);
    const auto factory = reinterpret_cast<Factory>(vexa::nimbe::findBindingFactory(
        I::library, "Client", std::string(I::library) + "_" + form));
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    const RrQosList noQos;
    const vexa::nimbe::Nimbe::Properties noProperties;
    void* made =
        factory(vexa::nimbe::Uri("kavu.rr://127.0.0.1:1/none"), noQos, noProperties, nimbe);
    auto* intf = static_cast<Intf*>(made);
    auto* impl = dynamic_cast<Impl*>(intf);
    EXPECT_NE(impl, nullptr) << form;
    EXPECT_EQ(static_cast<void*>(static_cast<Intf*>(impl)), made) << form;
    const bool elsewhere = static_cast<void*>(impl) != made;
    delete intf;
    return elsewhere;
}

/// The binding library exports, under the factories' prefix, its four factories and nothing
/// else: no publisher, subscriber or data-entity factory.
template <typename I> void checkExportedFactories()
{
    const std::string library = I::library;
    std::vector<std::string> expected = {
        "generated_kavu_Client_" + library + "_" + I::asyncClientForm,
        "generated_kavu_Client_" + library + "_" + I::syncClientForm,
        "generated_kavu_Server_registerService_" + library + "_" + I::asyncForm,
        "generated_kavu_Server_registerService_" + library + "_" + I::syncForm,
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skopa::testsupport::exportedSymbols(I::bindingFile, "generated_kavu_"), expected);
}

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_INPROCESSCHECKS_HPP
