// The pointing-kernel binding: between two processes, where the test peer serves the interface
// through the binding the middleware loaded by name and this process calls it through both
// clients and through hand-made requests; and within this process, where the test sees the
// factories and the dispatcher themselves.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArgumentText.hpp"
#include "BindingFixture.hpp"
#include "InProcessChecks.hpp"
#include "Skopasimif.hpp"
#include "VexapkifKavuImpl.hpp"
#include "VexapkifServices.hpp"

namespace
{

namespace gen = generated::kavu::vexapkif;
using namespace skopa::interfacetest;
using vexapkif::PointingKernelCommandsAsync;
using vexapkif::PointingKernelCommandsSync;

// Binds the templated checks of the shared test headers to the pointing-kernel interface. The
// struct below gives those checks their types, names and probe call. The calls table pairs client
// calls with the echo text expected back. Each alias further down names a check fixture for this
// interface, and the tests on it mostly run one check method of that fixture. The probe functions,
// probeHex and probeEcho describe the same call, SetTargetAltPos(1), so they have to change
// together.
struct PointingKernel
{
    using Async = PointingKernelCommandsAsync;
    using Sync = PointingKernelCommandsSync;
    using Reply = gen::PointingKernelCommands_Reply;
    using AsyncService = TestAsyncPointingKernelCommands;
    using SyncService = TestPointingKernelCommands;
    using Dispatcher = vexapkif::kavu::AsyncPointingKernelCommandsImpl;
    using AsyncImpl = vexapkif::kavu::PointingKernelCommandsAsyncImpl<Async>;
    using SyncImpl = vexapkif::kavu::PointingKernelCommandsSyncImpl;
    static constexpr const char* peer = "vexapkif_test_peer";
    static constexpr const char* library = "vexapkif";
    // The macro has to expand to a string constant, since it initializes a const char*.
    static constexpr const char* bindingFile = VEXAPKIF_BINDING_LIBRARY;
    static constexpr const char* wireName = "PointingKernelCommands";
    // Also the first part of the paths this form is served under, as in
    // "AsyncPointingKernelCommands/echo" below.
    static constexpr const char* asyncForm = "AsyncPointingKernelCommands";
    static constexpr const char* syncForm = "PointingKernelCommands";
    static constexpr const char* asyncClientForm = "PointingKernelCommandsAsync";
    static constexpr const char* syncClientForm = "PointingKernelCommandsSync";
    // Signed, because the refusal text prints the hash that way: 0xf4cbed92 is 4107005330
    // unsigned, and less 2^32 that is -187961966.
    static constexpr int typeHash = -187961966; // 0xf4cbed92

    // The probe call: SetTargetAltPos(1).
    static constexpr const char* probeName = "SetTargetAltPos";
    // An empty header (0A 00), then 11 bytes of data (12 0B) holding the 9-byte SetTargetAltPos
    // argument (0A 09): tag 09 and the double 1.0, low byte first. The SetTargetAltPosRequest case
    // of test_wire_schema.cpp pins the same bytes.
    static constexpr const char* probeHex = "0A 00 12 0B 0A 09 09 00 00 00 00 00 00 F0 3F";
    static vexa::nimbe::future<std::string> probeAsync(Async& c) { return c.SetTargetAltPos(1); }
    static std::string probeSync(Sync& c) { return c.SetTargetAltPos(1); }
    static std::string probeEcho() { return echoOf("SetTargetAltPos", exact(1.0)); }
    // mutable_ also selects this member of the reply's oneof, so the result counts as one of
    // SetTargetAltPos even while its fields are unset.
    static auto* probeOut(gen::PointingKernelCommands_Return& r)
    {
        return r.mutable_settargetaltpos();
    }
    // A result of another method than the probe's. Both sit in one oneof, so calling this after
    // probeOut on the same message drops the probe's result.
    static auto* otherOut(gen::PointingKernelCommands_Return& r)
    {
        return r.mutable_settargetazpos();
    }
    // The filler goes into the twelfth constructor argument, where bindingPresetArgs() has "Crab",
    // so the encoded request is somewhat larger than bytes. bytes must not be negative: the cast
    // would turn it into an enormous length.
    static std::string hugeSync(Sync& c, long bytes)
    {
        return c.SetTargetRaDec(std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(
            braskinsif::PRESET, std::make_shared<braskinsif::kavu::PresetDataStructImpl>(
                                    0, 0, "", 0, 0, "", 0, 0, 0, 0, 0,
                                    std::string(static_cast<std::size_t>(bytes), 'x'),
                                    std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{})));
    }
};

// Builds new objects at each call, so two cases never share them. The values are ones that a lossy
// copy or conversion would change, and two guide stars make their order matter.
std::shared_ptr<braskinsif::PresetArgsStruct> bindingPresetArgs()
{
    using namespace braskinsif::kavu;
    // 1.0 / 3 and 0.1f have no exact binary form, and 0.1f differs from the double 0.1, so a
    // change of precision on the way alters the digits.
    auto first = std::make_shared<GuideStarStructImpl>(0.1, -1e-300, "ICRS", 0.25, -0.25, "J2000",
                                                       1.0 / 3, 1.5, 0.0625, 0.1f, "R");
    // -0.0 equals 0.0 in a comparison, so a lost sign shows only in the text or the bits. The last
    // string starts with a two-byte UTF-8 character; the blank after \xbb also ends the hex
    // escape, which would otherwise take in the following "ba".
    auto second = std::make_shared<GuideStarStructImpl>(-0.0, 6.5, "", 0, 0, "", 0, 0, 0, -1e-30f,
                                                        "\xce\xbb band");
    // The first number has 17 significant digits, as many as a double may need to survive a round
    // trip through text.
    auto data = std::make_shared<PresetDataStructImpl>(
        1.2345678901234567, -0.42916442029356683, "FK5", 1e-9, -2e-9, "J2015.5", 3e-6, -12.5,
        0.001953125, 0.1, -0.2, "Crab",
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{first, second});
    return std::make_shared<PresetArgsStructImpl>(braskinsif::FORCE, data);
}

// Preset arguments of another implementation than the binding's: the client reads them through
// the interface's getters.
class ForeignPresetArgs : public braskinsif::PresetArgsStruct
{
public:
    // Shares data with the caller instead of copying it. data must not be null if clone() is to be
    // called.
    ForeignPresetArgs(braskinsif::PresetCommandEnum command,
                      std::shared_ptr<braskinsif::PresetDataStruct> data)
        : m_command(command), m_data(std::move(data))
    {
    }
    braskinsif::PresetCommandEnum getCommand() const override { return m_command; }
    void setCommand(braskinsif::PresetCommandEnum command) override { m_command = command; }
    std::shared_ptr<braskinsif::PresetDataStruct> getPreset_data() const override { return m_data; }
    std::unique_ptr<braskinsif::PresetArgsStruct> clone() const override
    {
        // Clones the data too, so that a later change to the original's data does not reach the
        // copy.
        return std::make_unique<ForeignPresetArgs>(m_command, m_data->clone());
    }
    // The type has no key, so nothing matches by key, not even the object itself, and cloneKey()
    // falls back to a full clone.
    bool keyEquals(const braskinsif::PresetArgsStruct&) const override { return false; }
    std::unique_ptr<braskinsif::PresetArgsStruct> cloneKey() const override { return clone(); }
    bool hasKey() const override { return false; }

private:
    braskinsif::PresetCommandEnum m_command;
    std::shared_ptr<braskinsif::PresetDataStruct> m_data;
};

using Call = CallCase<PointingKernel>;

// Both lambdas have the same text, but auto& compiles each for the client it is given: the
// asynchronous one returns a future, the synchronous one a string.
Call altPos(const std::string& name, double altRad)
{
    // Capturing by value is needed: the case is called long after altRad has gone out of scope.
    return {name, [=](auto& c) { return c.SetTargetAltPos(altRad); },
            [=](auto& c) { return c.SetTargetAltPos(altRad); },
            echoOf("SetTargetAltPos", exact(altRad))};
}

Call azPos(const std::string& name, double azRad)
{
    return {name, [=](auto& c) { return c.SetTargetAzPos(azRad); },
            [=](auto& c) { return c.SetTargetAzPos(azRad); },
            echoOf("SetTargetAzPos", exact(azRad))};
}

// The lambdas hold the shared pointer, which keeps args alive as long as the case. The expected
// text is taken here, so args must not be null and must not be changed afterwards.
Call raDec(const std::string& name, std::shared_ptr<braskinsif::PresetArgsStruct> args)
{
    return {name, [=](auto& c) { return c.SetTargetRaDec(args); },
            [=](auto& c) { return c.SetTargetRaDec(args); },
            echoOf("SetTargetRaDec", describe(*args))};
}

// The angles are edge values of a double: one with no exact binary form, a signed zero, one just
// below two pi, and the smallest positive subnormal. The names end up in test names, so they must
// be unique and use only letters, digits and underscores.
const Call calls[] = {
    altPos("SetTargetAltPos_Fraction", 0.1),
    altPos("SetTargetAltPos_NegativeZero", -0.0),
    azPos("SetTargetAzPos_NearlyTwoPi", 6.283185307179585),
    azPos("SetTargetAzPos_Subnormal", 4.9406564584124654e-324),
    raDec("SetTargetRaDec_BindingEntity", bindingPresetArgs()),
    raDec("SetTargetRaDec_OtherImplementation",
          std::make_shared<ForeignPresetArgs>(braskinsif::FEASIBILITY,
                                              bindingPresetArgs()->getPreset_data())),
};

using PointingKernelCall = EveryCall<PointingKernel>;
// TEST_P pastes the suite name into identifiers, which is why the template instance needs the
// plain alias above.
TEST_P(PointingKernelCall, arrivesIntactAndItsTextReturnsThroughBothClients)
{
    checkBothClientsAndEveryForm();
}
// A run is named after its case, for example
// PointingKernel/PointingKernelCall.arrivesIntactAndItsTextReturnsThroughBothClients/SetTargetAltPos_Fraction.
INSTANTIATE_TEST_SUITE_P(PointingKernel, PointingKernelCall, ::testing::ValuesIn(calls),
                         caseName<Call>);

using PointingKernelServiceFailure = ServiceFailure<PointingKernel>;
TEST_P(PointingKernelServiceFailure, reachesBothClientsAsItsOneReplySays)
{
    checkBothClients();
}
INSTANTIATE_TEST_SUITE_P(PointingKernel, PointingKernelServiceFailure,
                         ::testing::ValuesIn(serviceFailureCases<PointingKernel>()),
                         caseName<FailureCase>);

using PointingKernelRawRequest = RawRequest<PointingKernel>;
TEST_P(PointingKernelRawRequest, getsExactlyTheReplyItsContentCallsFor)
{
    checkTheOneReply();
}
// The argument is the type hash of a different interface, so it does not match
// PointingKernel::typeHash.
INSTANTIATE_TEST_SUITE_P(
    PointingKernel, PointingKernelRawRequest,
    ::testing::ValuesIn(rawRequestCases<PointingKernel>(skopasimif::SimCmds::typeHash())),
    caseName<RawCase>);

using PointingKernelCraftedReply = CraftedReply<PointingKernel>;
TEST_P(PointingKernelCraftedReply, failsTheCallAsItsCodeAndContentSay)
{
    checkTheCallAndItsRequest();
}
// caseName needs its type spelled out, as it cannot be deduced when the function itself is passed
// as an argument.
INSTANTIATE_TEST_SUITE_P(PointingKernel, PointingKernelCraftedReply,
                         ::testing::ValuesIn(craftedReplyCases<PointingKernel>()),
                         caseName<CraftedCase<PointingKernel>>);

using PointingKernelReplyTime = ReplyTimeLimit<PointingKernel>;
TEST_F(PointingKernelReplyTime, zeroTimesOutAtOnce)
{
    checkZeroReplyTimeTimesOutAtOnce();
}

TEST_F(PointingKernelReplyTime, endlessReplyTimesWaitForTheAnswer)
{
    checkEndlessReplyTimesWaitForTheAnswer();
}

TEST_F(PointingKernelReplyTime, aClientOfAnotherInterfaceIsRefused)
{
    // Its requests carry the simulator-control type hash.
    auto other = s_nimbe->getClient<skopasimif::SimCmdsSync>(
        vexa::nimbe::Uri(s_peer->uri("test/AsyncPointingKernelCommands/echo")),
        replyTime(std::chrono::seconds(5)));
    // Code 4 is INVALID_ARGUMENT, the value that the MissingFrameReply bytes in
    // test_wire_schema.cpp carry as 08 04. The text names the hash received first, then the one
    // the service expects.
    expectFailure([&] { other->MoveToNamedPos("park"); }, Failure::Middleware,
                  "Code:4 Message:Invalid Request: type hash -1711105875 is not that of "
                  "PointingKernelCommands (-187961966)");
}

TEST_F(PointingKernelReplyTime, aNullPresetArgsIsRefusedBeforeSending)
{
    auto async = client<PointingKernelCommandsAsync>("AsyncPointingKernelCommands/echo");
    // The exception has to come from the call itself: get() is never called on a future here.
    EXPECT_THROW(async->SetTargetRaDec(nullptr), std::invalid_argument);
    // The same client must still work after the refusal and receive the echo of this call.
    EXPECT_EQ(async->SetTargetAltPos(1).get(), PointingKernel::probeEcho());
}

using PointingKernelMessageSize = MessageSizeLimit<PointingKernel>;
TEST_F(PointingKernelMessageSize, anOversizedRequestIsNotServed)
{
    checkOversizedRequestIsNotServed();
}

using PointingKernelInProcess = InProcessServer<PointingKernel>;
TEST_F(PointingKernelInProcess, registrationRefusesEmptyAndWrongImplementations)
{
    checkRegistrationRefusals();
}
TEST_F(PointingKernelInProcess, aRequestWithoutPayloadFrameIsRefused)
{
    checkMissingPayloadFrame();
}
TEST_F(PointingKernelInProcess, theCallsContextOutlivesTheRegistrationsHandle)
{
    checkContextOutlivesTheRegistrationsHandle();
}
TEST_F(PointingKernelInProcess, aTracedCallHasAClientAndAServerSpan)
{
    checkSpans();
}

TEST(PointingKernelFactories, handTheMiddlewareTheInterfacePartOfEachClient)
{
    // The extra parentheses keep the commas between the template arguments from splitting the
    // macro's argument. With a virtual base, the interface part can lie at another address than
    // the object, so the pointer has to be converted and not merely reinterpreted.
    EXPECT_TRUE(
        (checkClientFactory<PointingKernel, PointingKernelCommandsAsync, PointingKernel::AsyncImpl>(
            PointingKernel::asyncClientForm)))
        << "the asynchronous client's interface is a virtual base away from the object";
    // Only the checks inside the function count here; its result is not asserted for the
    // synchronous client.
    checkClientFactory<PointingKernel, PointingKernelCommandsSync, PointingKernel::SyncImpl>(
        PointingKernel::syncClientForm);
}

TEST(PointingKernelFactories, areTheOnlyFactoriesTheLibraryExports)
{
    checkExportedFactories<PointingKernel>();
}

} // namespace
