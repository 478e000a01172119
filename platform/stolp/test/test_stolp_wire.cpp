// The standard commands' binding in this process: wire bytes, the log-level entity, the
// registration factories and the names the library exports.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StolpTestServices.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/rr/ServerContextProvider.hpp"
#include "skopa/testsupport/Symbols.hpp"
#include "stolp/kavu/StolpKavuFactories.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace
{

namespace gen = generated::kavu::stolp;

// Builds the string byte by byte because a plain literal with a 0x00 in it would end there when
// converted: bytes({0x0A, 0x00}) has size 2.
std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Compares with fixed bytes instead of parsing the message back: a round trip would still pass
// after a field was renumbered, although programs built with the old number could no longer read
// it.
TEST(StolpWire, goldenRequestsAndReplies)
{
    gen::StdCmds_Request getState;
    getState.mutable_header();
    getState.mutable_data()->mutable_getstate();
    // header {}, data {GetState (6) {}}
    EXPECT_EQ(getState.SerializeAsString(), bytes({0x0A, 0x00, 0x12, 0x02, 0x32, 0x00}));

    gen::StdCmds_Request setLogLevel;
    setLogLevel.mutable_header();
    // LogInfoImpl converts to a pointer to the message it holds; dereferencing and assigning
    // copies that message into the request, so info keeps its own.
    stolp::kavu::LogInfoImpl info("DEBUG", "fenno");
    *setLogLevel.mutable_data()->mutable_setloglevel()->mutable_info() =
        *static_cast<gen::LogInfo*>(info);
    // header {}, data {SetLogLevel (10) {info {level, logger}}}
    EXPECT_EQ(setLogLevel.SerializeAsString(),
              bytes({0x0A, 0x00, 0x12, 0x12, 0x52, 0x10, 0x0A, 0x0E, 0x0A, 0x05}) + "DEBUG" +
                  bytes({0x12, 0x05}) + "fenno");

    gen::StdCmds_Reply state;
    // COMPLETED is 0, but a field that was set explicitly is written even when its value is 0, so
    // the expected header is not empty.
    state.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    state.mutable_data()->mutable_getstate()->set_retval("On");
    EXPECT_EQ(state.SerializeAsString(),
              bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x06, 0x32, 0x04, 0x0A, 0x02}) + "On");

    gen::StdCmds_Reply refused;
    // A declared refusal is a completed call: the header says COMPLETED, as for a normal reply,
    // and the exception takes the place of the return value in the data.
    refused.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    braskinsif::kavu::GeneralExceptionImpl exception(
        braskinsif::GeneralException("Unknown log level: LOUD", 0));
    *refused.mutable_data()->mutable_setloglevel()->mutable_exgeneralexception() =
        *static_cast<generated::kavu::braskinsif::GeneralException*>(exception);
    // data {SetLogLevel (10) {exGeneralException (2) {desc, code 0 (sfixed32)}}}
    EXPECT_EQ(refused.SerializeAsString(),
              bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x22, 0x52, 0x20, 0x12, 0x1E, 0x0A, 0x17}) +
                  "Unknown log level: LOUD" + bytes({0x15, 0x00, 0x00, 0x00, 0x00}));
}

TEST(StolpWire, theInterfaceTypeHashIsPinned)
{
    // The dispatcher refuses a request whose header has a different hash, so changing this number
    // would cut off clients built with the old one.
    EXPECT_EQ(stolp::kavu::StdCmdsWire::typeHash(), 1292683993);
    EXPECT_EQ(stolp::kavu::stdCmds::SetLogLevel::number, 10);
    EXPECT_EQ(stolp::kavu::stdCmds::Stop::spanName(), "StdCmds::Stop");
}

TEST(StolpLogInfo, aDefaultEntityMakesACompleteRequestAndCopiesAreIndependent)
{
    stolp::kavu::LogInfoImpl empty;
    EXPECT_TRUE(static_cast<gen::LogInfo*>(empty)->IsInitialized())
        << "an empty level and logger are set, so the request parses at the server";
    EXPECT_EQ(empty.getLevel(), "");

    stolp::kavu::LogInfoImpl info("INFO", "");
    // The setters run after clone(), so a copy that shared the message would show TRACE instead of
    // INFO. The assignment below is checked the same way: assigned must keep TRACE when info goes
    // on to ERROR.
    auto copy = info.clone();
    info.setLevel("TRACE");
    info.setLogger("fenno.sm");
    EXPECT_EQ(copy->getLevel(), "INFO");
    EXPECT_EQ(copy->getLogger(), "");
    stolp::kavu::LogInfoImpl assigned;
    assigned = info;
    info.setLevel("ERROR");
    EXPECT_EQ(assigned.getLevel(), "TRACE");
    EXPECT_EQ(assigned.getLogger(), "fenno.sm");
    EXPECT_FALSE(info.hasKey());
    EXPECT_THROW(stolp::kavu::LogInfoImpl(std::shared_ptr<gen::LogInfo>()), std::invalid_argument);
}

// A service of neither form.
class Unrelated : public vexa::nimbe::rr::RrEntity
{
};

TEST(StolpRegistration, aServiceOfTheWrongFormIsRefusedWithTheFormItShouldBe)
{
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The server is
    // not run here: the check takes place at registration.
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    const auto refusal = [&](const std::string& typeName,
                             std::shared_ptr<vexa::nimbe::rr::RrEntity> service) {
        try {
            // Takes the service as a plain RrEntity, so a wrong form compiles and can only be
            // caught at run time through the type name.
            server->registerServiceUnsafe("svc/" + typeName, std::move(service), "stolp", typeName);
        } catch (const vexa::nimbe::NimbeException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const std::string prefix = "Invalid service implementation. Should be: ::stolp::";
    // NamingStdCmds is of the synchronous form: refused under the asynchronous name here, accepted
    // under stolp_StdCmds in the last check.
    EXPECT_EQ(refusal("stolp_AsyncStdCmds", std::make_shared<stolp::test::NamingStdCmds>()),
              prefix + "AsyncStdCmds");
    EXPECT_EQ(refusal("stolp_AsyncStdCmds", nullptr), prefix + "AsyncStdCmds");
    EXPECT_EQ(refusal("stolp_StdCmds", std::make_shared<Unrelated>()), prefix + "StdCmds");
    EXPECT_EQ(refusal("stolp_StdCmds", std::make_shared<stolp::test::NamingStdCmds>()), "");
}

TEST(StolpBindingLibrary, exportsExactlyItsFactories)
{
    // The whole vectors are compared, so an additional export fails the test as well as a missing
    // one, and a new name must be added at its place in the order.
    const std::vector<std::string> expected = {
        "generated_kavu_Client_stolp_StdCmdsAsync",
        "generated_kavu_Client_stolp_StdCmdsSync",
        "generated_kavu_DataEntity_stolp_LogInfo",
        "generated_kavu_Server_registerService_stolp_AsyncStdCmds",
        "generated_kavu_Server_registerService_stolp_StdCmds",
    };
    EXPECT_EQ(skopa::testsupport::exportedSymbols(STOLP_BINDING_LIBRARY, "generated_kavu_"),
              expected);
}

// Answers GetState with what the call's server context serves.
class ContextProbe : public stolp::AsyncStdCmds
{
public:
    explicit ContextProbe(std::shared_ptr<vexa::nimbe::Nimbe> expected)
        : m_expected(std::move(expected))
    {
    }
    vexa::nimbe::future<std::string> GetState() override
    {
        // The context belongs to the call being served, so it is read here and not in the
        // constructor; a null one gives "none".
        auto* context = vexa::nimbe::rr::ServerContextProvider::getInstance();
        const auto served = context ? context->getNimbe() : nullptr;
        return boost::make_ready_future(std::string(served == m_expected ? "the call's middleware"
                                                    : served             ? "another"
                                                                         : "none"));
    }
    vexa::nimbe::future<std::string> Stop() override { return none(); }
    vexa::nimbe::future<std::string> Init() override { return none(); }
    vexa::nimbe::future<std::string> Reset() override { return none(); }
    vexa::nimbe::future<std::string> Enable() override { return none(); }
    vexa::nimbe::future<std::string> Disable() override { return none(); }
    vexa::nimbe::future<std::string> GetStatus() override { return none(); }
    vexa::nimbe::future<std::string> GetVersion() override { return none(); }
    vexa::nimbe::future<std::string> Exit() override { return none(); }
    vexa::nimbe::future<std::string> SetLogLevel(const std::shared_ptr<stolp::LogInfo>&) override
    {
        return none();
    }

private:
    static vexa::nimbe::future<std::string> none()
    {
        return boost::make_ready_future(std::string());
    }
    std::shared_ptr<vexa::nimbe::Nimbe> m_expected;
};

TEST(StolpRegistration, theDispatcherKeepsItsOwnHandleAndClientsHandOutTheirInterface)
{
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    auto& kavu = dynamic_cast<vexa::nimbe::rr::KavuServer&>(*server);
    auto probe = std::make_shared<ContextProbe>(nimbe);
    // The caller's handle is emptied once the registration returns: a dispatcher that kept a
    // reference to it would serve an empty middleware.
    auto handle = std::make_unique<std::shared_ptr<vexa::nimbe::Nimbe>>(nimbe);
    // Called directly instead of through the server's registration function, since the test needs
    // to own the handle that is passed in.
    generated_kavu_Server_registerService_stolp_AsyncStdCmds(&kavu, probe, "svc/context", "",
                                                             *handle);
    *handle = nullptr;
    // run() occupies its thread until close(), hence the thread of its own; the service is already
    // registered at this point.
    std::thread runner([&] { server->run(); });

    std::shared_ptr<vexa::nimbe::KavuNimbe> kavuNimbe = nimbe;
    // The caller owns the object. The factory returns it as void*, and the static_cast below
    // changes no address, so raw must already point to the StdCmdsAsync interface.
    void* raw = generated_kavu_Client_stolp_StdCmdsAsync(
        vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(kavu.boundPort()) +
                         "/svc/context"),
        {}, {}, kavuNimbe);
    std::unique_ptr<stolp::StdCmdsAsync> client(static_cast<stolp::StdCmdsAsync*>(raw));
    EXPECT_NE(dynamic_cast<void*>(client.get()), raw)
        << "with virtual bases the interface is not at the object's address: only a pointer to "
           "the interface sub-object works as one";
    EXPECT_EQ(client->GetState().get(), "the call's middleware");
    // The order matters: close() makes run() return, and join() has to come before the end of the
    // scope, because destroying a joinable thread terminates the program and the lambda refers to
    // server.
    client.reset();
    server->close();
    runner.join();
}

} // namespace
