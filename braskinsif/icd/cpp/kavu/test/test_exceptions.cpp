// The declared exceptions on their way through the wire, futures and the synchronous adapters.
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/NimbeException.hpp"

namespace
{

namespace gen = generated::kavu::braskinsif;
using namespace braskinsif;

// The round trip ends at a handler for the implementation class, so the exception must keep its
// type as well as its fields through serialisation, a throw inside a continuation and the rethrow
// by get().
TEST(DeclaredException, survivesEncodingAndAFutureContinuationWithItsTypeDescriptionAndCode)
{
    // Server side: a service's exception becomes the message of the reply.
    kavu::GeneralExceptionImpl sent(GeneralException("refused", -7));
    std::string wire;
    ASSERT_TRUE(static_cast<gen::GeneralException*>(sent)->SerializeToString(&wire));

    // Client side: the received message is thrown inside a continuation and reaches the caller.
    gen::GeneralException received;
    ASSERT_TRUE(received.ParseFromString(wire));
    vexa::nimbe::promise<std::string> promise;
    // The received message is captured by copy, so the continuation does not depend on the local
    // variable when it runs.
    auto decoded = promise.get_future().then([received](vexa::nimbe::future<std::string> f) {
        // The incoming value is taken and dropped. An error in the first future would be rethrown
        // here, and the declared exception would never be made.
        f.get();
        vexa::nimbe::throw_exception(kavu::GeneralExceptionImpl(received));
        // This return fixes the lambda's result type as std::string, which makes `decoded` a
        // future of text like that of a command.
        return std::string();
    });
    // The value is set on another thread, and joining it at once keeps the by-reference capture of
    // the promise valid.
    std::thread([&] { promise.set_value("ignored"); }).join();
    try {
        decoded.get();
        FAIL() << "no exception";
    } catch (const kavu::GeneralExceptionImpl& e) {
        // Reading through the interface class uses only what a caller knows who has never seen the
        // implementation class.
        const GeneralException& asInterface = e;
        EXPECT_EQ(asInterface.getDesc(), "refused");
        EXPECT_EQ(asInterface.getCode(), -7);
        // what() carries the qualified type name, not the description, which getDesc() returns.
        EXPECT_STREQ(asInterface.what(), "::braskinsif::GeneralException");
    }
}

TEST(DeclaredException, copiesShareTheirMessageAndKindsStayApart)
{
    // The code is left unset on purpose: getCode() then reads 0, the protobuf default for an
    // absent number.
    gen::GeneralException onlyDesc;
    onlyDesc.set_desc("D");
    kavu::GeneralExceptionImpl partial(onlyDesc);
    EXPECT_EQ(partial.getDesc(), "D");
    EXPECT_EQ(partial.getCode(), 0);

    auto copy = std::make_unique<kavu::GeneralExceptionImpl>(partial);
    // Equal addresses show that copying an exception object does not copy its message.
    EXPECT_EQ(static_cast<gen::GeneralException*>(*copy),
              static_cast<gen::GeneralException*>(partial));
    // The cast picks the constructor that takes the interface, not the copy constructor, so the
    // fields are read through getters into a new message.
    kavu::GeneralExceptionImpl rebuilt(static_cast<const GeneralException&>(*copy));
    // The copy goes away before its sharers are used again, so neither may rely on it for the
    // message's lifetime.
    copy.reset();
    EXPECT_NE(static_cast<gen::GeneralException*>(rebuilt),
              static_cast<gen::GeneralException*>(partial));
    EXPECT_EQ(rebuilt.getDesc(), "D");
    // The 0 read from the absent code was written as a real value: `partial` has no code field,
    // `rebuilt` has one that holds 0.
    EXPECT_TRUE(static_cast<gen::GeneralException*>(rebuilt)->has_code());

    // The GeneralException handler comes first, so it would win if the other exception derived
    // from it. The flag staying false shows that the two are unrelated types.
    bool caughtAsGeneral = false;
    try {
        throw kavu::LgsPositionStreamEnabledExceptionImpl(
            LgsPositionStreamEnabledException("s", 1));
    } catch (const GeneralException&) {
        caughtAsGeneral = true;
    } catch (const LgsPositionStreamEnabledException& e) {
        EXPECT_EQ(e.getDesc(), "s");
        EXPECT_STREQ(e.what(), "::braskinsif::LgsPositionStreamEnabledException");
    }
    EXPECT_FALSE(caughtAsGeneral);
}

// A synchronous implementation whose every command runs the given behaviour.
class ScriptedCommands : public Commands
{
public:
    // Replaced between calls by the test. It must be set before a command runs, since calling an
    // empty std::function throws std::bad_function_call.
    std::function<std::string()> behaviour;

// The parameter list is passed in its own parentheses, so it stays one macro argument and pastes
// directly after the name. The parameters are unnamed because every command ignores them.
#define SCRIPTED(Name, Parameters)                                                                 \
    std::string Name Parameters override                                                           \
    {                                                                                              \
        return behaviour();                                                                        \
    }
    SCRIPTED(Preset, (const std::shared_ptr<PresetArgsStruct>&))
    SCRIPTED(RequestControl, (ControlModeEnum))
    SCRIPTED(ReleaseControl, (ReleaseModeEnum))
    SCRIPTED(GetConfig, ())
    SCRIPTED(GetFitsStart, ())
    SCRIPTED(GetFitsEnd, ())
    SCRIPTED(GetFitsNow, ())
    SCRIPTED(SetObservingWavelength, (float))
    SCRIPTED(SetVelocityOffset, (const std::shared_ptr<VelocityOffsetStruct>&))
    SCRIPTED(OffsetSetSky, (const std::shared_ptr<OffsetSkyArgsStruct>&))
    SCRIPTED(OffsetSetFocalPlane, (const std::shared_ptr<OffsetFocalPlaneArgsStruct>&))
    SCRIPTED(InsRefSetReferenceFocus, (float))
    SCRIPTED(InsRefSetReferenceAberration, (const vexa::nimbe::shared_vector<const float>&))
    SCRIPTED(RousDisable, (bool))
    SCRIPTED(RousExecute, (bool))
    SCRIPTED(LgsSetAsterism, (const std::shared_ptr<LgsPositionsStruct>&))
    SCRIPTED(LgsSetTrackingMode, (LgsTrackingModeEnum))
    SCRIPTED(LgsSetOpsMode, (LgsOperationalModeEnum))
#undef SCRIPTED
};

TEST(SynchronousAdapter, turnsEveryOutcomeIntoACompletedFuture)
{
    // The test keeps its own pointer to the implementation, so it can swap the behaviour while the
    // adapter goes on using the same object.
    auto impl = std::make_shared<ScriptedCommands>();
    AsyncCommandsImplWrapper adapter(impl);

    impl->behaviour = [] { return std::string(); };
    auto empty = adapter.GetConfig();
    // Ready straight after the call: the command has already run inside GetConfig, with nothing
    // left pending.
    ASSERT_TRUE(empty.is_ready());
    EXPECT_EQ(empty.get(), "");

    // A binding exception (from a forwarding client, say) arrives as the declared class.
    impl->behaviour = []() -> std::string {
        vexa::nimbe::throw_exception(kavu::GeneralExceptionImpl(GeneralException("D", 42)));
    };
    // The call itself must not throw here. The exception waits in the future until get().
    auto declared = adapter.GetConfig();
    ASSERT_TRUE(declared.is_ready());
    try {
        declared.get();
        FAIL();
    } catch (const GeneralException& e) {
        EXPECT_EQ(e.getDesc(), "D");
        EXPECT_EQ(e.getCode(), 42);
        // The null cast shows that the caught object is not the one thrown: it is a
        // GeneralException without the binding's class, carrying the same description and code.
        EXPECT_EQ(dynamic_cast<const kavu::GeneralExceptionImpl*>(&e), nullptr)
            << "a new object of the declared class";
    }

    impl->behaviour = []() -> std::string { throw vexa::nimbe::TimeoutException("T"); };
    // A null argument will do, because the scripted command never looks at it.
    auto other = adapter.Preset(nullptr);
    EXPECT_THROW(other.get(), vexa::nimbe::TimeoutException) << "kept in its own class";

    impl->behaviour = []() -> std::string { throw 42; };
    // The expected throw is from the call itself, with no get(): an int, which is not a
    // std::exception, leaves the adapter directly and is not stored in a future.
    EXPECT_THROW(adapter.GetFitsNow(), int);
}

} // namespace
