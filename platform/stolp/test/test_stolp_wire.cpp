// The standard commands' binding in this process: wire bytes, the log-level entity, the
// registration factories and the names the library exports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "skopa/testsupport/Symbols.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace
{

namespace gen = generated::kavu::stolp;

std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

TEST(StolpWire, goldenRequestsAndReplies)
{
    gen::StdCmds_Request getState;
    getState.mutable_header();
    getState.mutable_data()->mutable_getstate();
    // header {}, data {GetState (6) {}}
    EXPECT_EQ(getState.SerializeAsString(), bytes({0x0A, 0x00, 0x12, 0x02, 0x32, 0x00}));

    gen::StdCmds_Request setLogLevel;
    setLogLevel.mutable_header();
    stolp::kavu::LogInfoImpl info("DEBUG", "fenno");
    *setLogLevel.mutable_data()->mutable_setloglevel()->mutable_info() =
        *static_cast<gen::LogInfo*>(info);
    // header {}, data {SetLogLevel (10) {info {level, logger}}}
    EXPECT_EQ(setLogLevel.SerializeAsString(),
              bytes({0x0A, 0x00, 0x12, 0x12, 0x52, 0x10, 0x0A, 0x0E, 0x0A, 0x05}) + "DEBUG" +
                  bytes({0x12, 0x05}) + "fenno");

    gen::StdCmds_Reply state;
    state.mutable_header()->set_code(vexa::nimbe::kavu::rr::COMPLETED);
    state.mutable_data()->mutable_getstate()->set_retval("On");
    EXPECT_EQ(state.SerializeAsString(),
              bytes({0x0A, 0x02, 0x08, 0x00, 0x12, 0x06, 0x32, 0x04, 0x0A, 0x02}) + "On");

    gen::StdCmds_Reply refused;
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

// The wrong service for each registration kind.
class OnlySync : public stolp::StdCmds
{
public:
    std::string Stop() override { return ""; }
    std::string Init() override { return ""; }
    std::string Reset() override { return ""; }
    std::string Enable() override { return ""; }
    std::string Disable() override { return ""; }
    std::string GetState() override { return ""; }
    std::string GetStatus() override { return ""; }
    std::string GetVersion() override { return ""; }
    std::string Exit() override { return ""; }
    std::string SetLogLevel(const std::shared_ptr<stolp::LogInfo>&) override { return ""; }
};

class Unrelated : public vexa::nimbe::rr::RrEntity
{
};

TEST(StolpRegistration, aServiceOfTheWrongFormIsRefusedWithTheFormItShouldBe)
{
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    auto server = nimbe->createServer(vexa::nimbe::Uri("kavu.rr://127.0.0.1:0/"),
                                      vexa::nimbe::rr::qos::QoS::DEFAULT, {});
    const auto refusal = [&](const std::string& typeName,
                             std::shared_ptr<vexa::nimbe::rr::RrEntity> service) {
        try {
            server->registerServiceUnsafe("svc/" + typeName, std::move(service), "stolp", typeName);
        } catch (const vexa::nimbe::NimbeException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const std::string prefix = "Invalid service implementation. Should be: ::stolp::";
    EXPECT_EQ(refusal("stolp_AsyncStdCmds", std::make_shared<OnlySync>()), prefix + "AsyncStdCmds");
    EXPECT_EQ(refusal("stolp_AsyncStdCmds", nullptr), prefix + "AsyncStdCmds");
    EXPECT_EQ(refusal("stolp_StdCmds", std::make_shared<Unrelated>()), prefix + "StdCmds");
    EXPECT_EQ(refusal("stolp_StdCmds", std::make_shared<OnlySync>()), "");
}

TEST(StolpBindingLibrary, exportsExactlyItsFactories)
{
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

} // namespace
