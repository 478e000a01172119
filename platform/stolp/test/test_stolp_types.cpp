// The standard-command types: registered names, type hash, and the synchronous-service adapter.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "StolpTestServices.hpp"
#include "stolp/Stolp.hpp"

namespace
{

// Turns the traits of T into strings, so that the table below compares and prints text.
template <typename T, bool Sync> std::pair<std::string, std::string> traitsOf()
{
    using Traits = vexa::nimbe::NimbeTypeTraits<T, Sync>;
    return {Traits::name, Traits::libraryName};
}

TEST(StolpTypes, everyTypeIsRegisteredUnderLibraryStolp)
{
    // Only AsyncStdCmds is looked up with false as the second argument; the other four rows use
    // true.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> table = {
        {traitsOf<stolp::AsyncStdCmds, false>(), "stolp_AsyncStdCmds"},
        {traitsOf<stolp::StdCmds, true>(), "stolp_StdCmds"},
        {traitsOf<stolp::StdCmdsAsync, true>(), "stolp_StdCmdsAsync"},
        {traitsOf<stolp::StdCmdsSync, true>(), "stolp_StdCmdsSync"},
        {traitsOf<stolp::LogInfo, true>(), "stolp_LogInfo"},
    };
    for (const auto& [traits, name] : table) {
        EXPECT_EQ(traits.first, name);
        EXPECT_EQ(traits.second, "stolp");
    }
}

TEST(StolpTypes, typeHashIsFnv1aOfTheInterfaceName)
{
    uint32_t hash = 2166136261u;
    // The byte has to be unsigned: a negative char would be sign-extended and change the upper
    // bits of the hash. The multiplication wraps modulo 2^32, which the algorithm relies on.
    for (const unsigned char c : std::string("stolp::StdCmds")) {
        hash = (hash ^ c) * 16777619u;
    }
    EXPECT_EQ(stolp::StdCmds::typeHash(), static_cast<int>(hash));
    // The dispatcher compares the hash in a request with this value, so it is pinned as a number
    // too: the loop above would not notice a change made in both places.
    EXPECT_EQ(stolp::StdCmds::typeHash(), 1292683993);
    EXPECT_EQ(stolp::StdCmdsAsync::typeHash(), stolp::StdCmds::typeHash());
    EXPECT_TRUE((std::is_base_of_v<vexa::nimbe::rr::ClientRrEntity, stolp::StdCmdsSync>));
}

// Exit fails with a plain runtime error.
class FailingExit : public stolp::test::NamingStdCmds
{
public:
    std::string Exit() override { throw std::runtime_error("no exit here"); }
};

TEST(StolpAdapter, servesEachCommandOfTheSynchronousForm)
{
    stolp::AsyncStdCmdsImplWrapper adapter(std::make_shared<FailingExit>());
    using Command = vexa::nimbe::future<std::string> (stolp::AsyncStdCmds::*)();
    // Exit is missing because FailingExit throws from it; the next test covers it. Calls through
    // these pointers are virtual and reach the adapter's overrides.
    const std::vector<std::pair<Command, std::string>> commands = {
        {&stolp::AsyncStdCmds::Stop, "Stop"},
        {&stolp::AsyncStdCmds::Init, "Init"},
        {&stolp::AsyncStdCmds::Reset, "Reset"},
        {&stolp::AsyncStdCmds::Enable, "Enable"},
        {&stolp::AsyncStdCmds::Disable, "Disable"},
        {&stolp::AsyncStdCmds::GetState, "GetState"},
        {&stolp::AsyncStdCmds::GetStatus, "GetStatus"},
        {&stolp::AsyncStdCmds::GetVersion, "GetVersion"},
    };
    for (const auto& [command, text] : commands) {
        auto reply = (adapter.*command)();
        // The adapter must have finished the call when it returns. ASSERT stops here, since get()
        // on a future that is not ready could wait for ever.
        ASSERT_TRUE(reply.is_ready()) << text;
        EXPECT_EQ(reply.get(), text);
    }
    EXPECT_EQ(
        adapter.SetLogLevel(std::make_shared<stolp::test::PlainLogInfo>("DEBUG", "fenno")).get(),
        "DEBUG/fenno");
}

TEST(StolpAdapter, refusalsArriveAsTheDeclaredExceptionAndOtherErrorsUnchanged)
{
    stolp::AsyncStdCmdsImplWrapper adapter(std::make_shared<FailingExit>());
    // This call must not throw: the refusal has to be stored in the future and come out of get()
    // below.
    auto refused = adapter.SetLogLevel(std::make_shared<stolp::test::PlainLogInfo>("LOUD"));
    try {
        refused.get();
        FAIL() << "an unknown level must be refused";
    } catch (const braskinsif::GeneralException& e) {
        EXPECT_EQ(e.getDesc(), "Unknown log level: LOUD");
        EXPECT_EQ(e.getCode(), 0);
    }
    EXPECT_THROW(adapter.Exit().get(), std::runtime_error);
}

} // namespace
