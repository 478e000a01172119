// The simulator-control binding: between two processes, where the test peer serves the
// interface through the binding the middleware loaded by name and this process calls it through
// both clients and through hand-made requests; and within this process, where the test sees the
// factories and the dispatcher themselves.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArgumentText.hpp"
#include "BindingFixture.hpp"
#include "InProcessChecks.hpp"
#include "SkopasimifKavuImpl.hpp"
#include "SkopasimifServices.hpp"
#include "Vexapkif.hpp"

namespace
{

namespace gen = generated::kavu::skopasimif;
using namespace skopa::interfacetest;
using skopasimif::SimCmdsAsync;
using skopasimif::SimCmdsSync;

// Compile-time description of this interface for the shared test templates: CallCase, EveryCall,
// RawRequest and the other fixtures below take it as their template argument and draw the client,
// service and binding types, the names and the probe call from it. It has only static members and
// types, so no object of it is needed.
struct SimulatorControl
{
    using Async = SimCmdsAsync;
    using Sync = SimCmdsSync;
    using Reply = gen::SimCmds_Reply;
    using AsyncService = TestAsyncSimCmds;
    using SyncService = TestSimCmds;
    using Dispatcher = skopasimif::kavu::AsyncSimCmdsImpl;
    using AsyncImpl = skopasimif::kavu::SimCmdsAsyncImpl<Async>;
    using SyncImpl = skopasimif::kavu::SimCmdsSyncImpl;
    static constexpr const char* peer = "skopasimif_test_peer";
    static constexpr const char* library = "skopasimif";
    static constexpr const char* bindingFile = SKOPASIMIF_BINDING_LIBRARY;
    static constexpr const char* wireName = "SimCmds";
    // The two service form names are also the middle part of the names the test peer registers, as
    // in "test/AsyncSimCmds/echo", so a change here has to be matched there.
    static constexpr const char* asyncForm = "AsyncSimCmds";
    static constexpr const char* syncForm = "SimCmds";
    static constexpr const char* asyncClientForm = "SimCmdsAsync";
    static constexpr const char* syncClientForm = "SimCmdsSync";
    // Written out as a number instead of calling SimCmds::typeHash(), so the expected value does
    // not follow a change of the interface by itself. As a signed 32-bit value, 0x9a0298ad is
    // 2583861421 - 4294967296 = -1711105875.
    static constexpr int typeHash = -1711105875; // 0x9a0298ad

    // The probe call: MoveToNamedPos("park").
    static constexpr const char* probeName = "MoveToNamedPos";
    static constexpr const char* probeHex = "0A 00 12 08 0A 06 0A 04 70 61 72 6B";
    // The position name must stay the same in probeAsync, probeSync and probeEcho, and probeHex
    // belongs to that same call: change them together.
    static vexa::nimbe::future<std::string> probeAsync(Async& c)
    {
        return c.MoveToNamedPos("park");
    }
    static std::string probeSync(Sync& c) { return c.MoveToNamedPos("park"); }
    static std::string probeEcho() { return echoOf("MoveToNamedPos", "park"); }
    // probeOut and otherOut select the return message of the probe's own method and of the
    // interface's other method. The mutable accessor creates the message when it is absent, so
    // calling one is enough to make that return present, even with no text set.
    static auto* probeOut(gen::SimCmds_Return& r) { return r.mutable_movetonamedpos(); }
    static auto* otherOut(gen::SimCmds_Return& r) { return r.mutable_movetoaltazpos(); }
    // The size counts the position name alone; the request's envelope comes on top of it. bytes
    // must not be negative, as the cast would turn it into an enormous length.
    static std::string hugeSync(Sync& c, long bytes)
    {
        return c.MoveToNamedPos(std::string(static_cast<std::size_t>(bytes), 'x'));
    }
};

// An axes position of another implementation than the binding's: the client reads it through
// the interface's getters.
class ForeignAxesPosition : public braskinsif::AxesPositionStruct
{
public:
    ForeignAxesPosition(float alt, float az) : m_alt(alt), m_az(az) {}
    float getAlt() const override { return m_alt; }
    void setAlt(float alt) override { m_alt = alt; }
    float getAz() const override { return m_az; }
    void setAz(float az) override { m_az = az; }
    std::unique_ptr<braskinsif::AxesPositionStruct> clone() const override
    {
        return std::make_unique<ForeignAxesPosition>(m_alt, m_az);
    }
    // This position has no key: it equals no other by key, and cloneKey() falls back to a full
    // copy.
    bool keyEquals(const braskinsif::AxesPositionStruct&) const override { return false; }
    std::unique_ptr<braskinsif::AxesPositionStruct> cloneKey() const override { return clone(); }
    bool hasKey() const override { return false; }

private:
    float m_alt;
    float m_az;
};

using Call = CallCase<SimulatorControl>;

// The generic lambdas let the same call text serve both clients, giving a future from one and a
// string from the other. They capture by value because they run long after this function has
// returned and its reference parameters are gone.
Call namedPos(const std::string& name, const std::string& position)
{
    return {name, [=](auto& c) { return c.MoveToNamedPos(position); },
            [=](auto& c) { return c.MoveToNamedPos(position); },
            echoOf("MoveToNamedPos", position)};
}

// axes must not be null: the expected echo is computed here, while the case is built. Both lambdas
// share ownership of the one position, which keeps it alive until the tests run.
Call altAzPos(const std::string& name, std::shared_ptr<braskinsif::AxesPositionStruct> axes)
{
    return {name, [=](auto& c) { return c.MoveToAltAzPos(axes); },
            [=](auto& c) { return c.MoveToAltAzPos(axes); },
            echoOf("MoveToAltAzPos", describe(*axes))};
}

// The values are ones that careless handling would alter: an empty name, multi-byte UTF-8
// characters, a fraction without an exact binary form, the largest negative float, the smallest
// subnormal and a negative zero. GoogleTest accepts only letters, digits and underscores in
// parameter names, and they must be unique within the suite.
const Call calls[] = {
    namedPos("MoveToNamedPos_Park", "park"),
    namedPos("MoveToNamedPos_EmptyName", ""),
    namedPos("MoveToNamedPos_NonAsciiName", "Z\xc3\xa9nith 90\xc2\xb0"),
    altAzPos("MoveToAltAzPos_BindingEntity",
             std::make_shared<braskinsif::kavu::AxesPositionStructImpl>(
                 0.1f, -std::numeric_limits<float>::max())),
    altAzPos(
        "MoveToAltAzPos_OtherImplementation",
        std::make_shared<ForeignAxesPosition>(std::numeric_limits<float>::denorm_min(), -0.0f)),
};

using SimulatorControlCall = EveryCall<SimulatorControl>;
TEST_P(SimulatorControlCall, arrivesIntactAndItsTextReturnsThroughBothClients)
{
    checkBothClientsAndEveryForm();
}
INSTANTIATE_TEST_SUITE_P(SimulatorControl, SimulatorControlCall, ::testing::ValuesIn(calls),
                         caseName<Call>);

using SimulatorControlServiceFailure = ServiceFailure<SimulatorControl>;
TEST_P(SimulatorControlServiceFailure, reachesBothClientsAsItsOneReplySays)
{
    checkBothClients();
}
INSTANTIATE_TEST_SUITE_P(SimulatorControl, SimulatorControlServiceFailure,
                         ::testing::ValuesIn(serviceFailureCases<SimulatorControl>()),
                         caseName<FailureCase>);

using SimulatorControlRawRequest = RawRequest<SimulatorControl>;
TEST_P(SimulatorControlRawRequest, getsExactlyTheReplyItsContentCallsFor)
{
    checkTheOneReply();
}
// The argument is the type hash of a different, real interface, which gives the cases a hash that
// SimCmds does not own.
INSTANTIATE_TEST_SUITE_P(SimulatorControl, SimulatorControlRawRequest,
                         ::testing::ValuesIn(rawRequestCases<SimulatorControl>(
                             vexapkif::PointingKernelCommands::typeHash())),
                         caseName<RawCase>);

using SimulatorControlCraftedReply = CraftedReply<SimulatorControl>;
TEST_P(SimulatorControlCraftedReply, failsTheCallAsItsCodeAndContentSay)
{
    checkTheCallAndItsRequest();
}
INSTANTIATE_TEST_SUITE_P(SimulatorControl, SimulatorControlCraftedReply,
                         ::testing::ValuesIn(craftedReplyCases<SimulatorControl>()),
                         caseName<CraftedCase<SimulatorControl>>);

using SimulatorControlReplyTime = ReplyTimeLimit<SimulatorControl>;
TEST_F(SimulatorControlReplyTime, zeroTimesOutAtOnce)
{
    checkZeroReplyTimeTimesOutAtOnce();
}

TEST_F(SimulatorControlReplyTime, endlessReplyTimesWaitForTheAnswer)
{
    checkEndlessReplyTimesWaitForTheAnswer();
}

// The client's type decides the hash it sends, while the URI decides which service receives it, so
// pairing a pointing-kernel client with this service produces the mismatch.
TEST_F(SimulatorControlReplyTime, aClientOfAnotherInterfaceIsRefused)
{
    // Its requests carry the pointing-kernel type hash.
    auto other = s_nimbe->getClient<vexapkif::PointingKernelCommandsSync>(
        vexa::nimbe::Uri(s_peer->uri("test/AsyncSimCmds/echo")),
        replyTime(std::chrono::seconds(5)));
    // The azimuth value is irrelevant, since the hash is refused first. The text quotes both
    // hashes as signed decimals, so a new hash for either interface has to be entered here too.
    expectFailure([&] { other->SetTargetAzPos(1); }, Failure::Middleware,
                  "Code:4 Message:Invalid Request: type hash -187961966 is not that of SimCmds "
                  "(-1711105875)");
}

TEST_F(SimulatorControlReplyTime, aNullAxesPositionIsRefusedBeforeSending)
{
    auto async = client<SimCmdsAsync>("AsyncSimCmds/echo");
    // The exception comes out of the call itself and not out of the future, because the position
    // is copied into the request on the calling thread; hence no get() here.
    EXPECT_THROW(async->MoveToAltAzPos(nullptr), std::invalid_argument);
    // A normal call on the same client shows that the refused one left it usable.
    EXPECT_EQ(async->MoveToNamedPos("park").get(), SimulatorControl::probeEcho());
}

using SimulatorControlMessageSize = MessageSizeLimit<SimulatorControl>;
TEST_F(SimulatorControlMessageSize, anOversizedRequestIsNotServed)
{
    checkOversizedRequestIsNotServed();
}

using SimulatorControlInProcess = InProcessServer<SimulatorControl>;
TEST_F(SimulatorControlInProcess, registrationRefusesEmptyAndWrongImplementations)
{
    checkRegistrationRefusals();
}
TEST_F(SimulatorControlInProcess, aRequestWithoutPayloadFrameIsRefused)
{
    checkMissingPayloadFrame();
}
TEST_F(SimulatorControlInProcess, theCallsContextOutlivesTheRegistrationsHandle)
{
    checkContextOutlivesTheRegistrationsHandle();
}
TEST_F(SimulatorControlInProcess, aTracedCallHasAClientAndAServerSpan)
{
    checkSpans();
}

TEST(SimulatorControlFactories, handTheMiddlewareTheInterfacePartOfEachClient)
{
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // argument. With a virtual base, the interface part can lie at another address than the
    // object, so a pointer passed on untyped must already point to the interface part.
    EXPECT_TRUE((checkClientFactory<SimulatorControl, SimCmdsAsync, SimulatorControl::AsyncImpl>(
        SimulatorControl::asyncClientForm)))
        << "the asynchronous client's interface is a virtual base away from the object";
    // The result is not asserted for the blocking client; only the checks made inside the helper
    // count.
    checkClientFactory<SimulatorControl, SimCmdsSync, SimulatorControl::SyncImpl>(
        SimulatorControl::syncClientForm);
}

TEST(SimulatorControlFactories, areTheOnlyFactoriesTheLibraryExports)
{
    checkExportedFactories<SimulatorControl>();
}

} // namespace
