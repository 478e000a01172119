// The simulator as a program: start, stop, configuration and state in the online database, the
// instrument commands it does not simulate and the simulator-control commands. Nothing here
// sends a preset that reaches the forward, so no fixed port is used.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>

#include "BraskinsifKavuImpl.hpp"
#include "simulatorFixture.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace
{

using namespace skopasimtest;
using namespace braskinsif;
using skopa::testsupport::programFolder;
using skopa::testsupport::runProgram;

// --- Start and stop --------------------------------------------------------------------------

struct InfoOption
{
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::string option;
    // Searched for as a substring, so other text may stand around it.
    std::string printed;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InfoOption. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const InfoOption& option, std::ostream* os)
{
    *os << option.name;
}

class InfoOptions : public ::testing::TestWithParam<InfoOption>
{
};

TEST_P(InfoOptions, PrintOnStandardOutputAndEndWithoutStarting)
{
    TempFolder folder;
    // The folder is new for this run, so a file at this path afterwards can only come from the
    // program under test.
    const std::string db = folder.path() + "/tirel.db";
    const auto result = runProgram(programFolder() + "/skopasim", {GetParam().option},
                                   OnStore(db, folder.path()), 10s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find(GetParam().printed), std::string::npos) << result.out;
    // The start record would hold this word. With the error stream required to be empty below,
    // neither stream may carry it.
    EXPECT_EQ(result.out.find("started"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(db)) << "the online database was opened";
}

// The two help spellings look for different options in the usage text. The version's text includes
// the newline, so "0.1.0-pre1" must end its line: "0.1.0-pre12" would not match.
INSTANTIATE_TEST_SUITE_P(Simulator, InfoOptions,
                         ::testing::Values(InfoOption{"help", "--help", "--proc-name"},
                                           InfoOption{"shortHelp", "-h", "--tirel-prefix"},
                                           InfoOption{"version", "--version", "0.1.0-pre1\n"}),
                         [](const auto& param) { return param.param.name; });

TEST(SimulatorStart, AnEndpointThatIsNoUriEndsWithExitCodeOneBeforeAnyService)
{
    RunOptions options;
    // The bracket opens an IPv6 host and is never closed, which makes the URI malformed.
    options.endpoint = "kavu.rr://[::1/";
    // The next test finds the registration records at this same level, so their absence here means
    // that no service was registered, not that the level hid them.
    options.args = {"-l", "DEBUG"};
    // The program ends during its start, so there is no readiness to wait for.
    options.waitReady = false;
    Simulator sim(options);
    EXPECT_EQ(sim.Wait(), 1);
    const std::string err = sim.Err();
    EXPECT_NE(err.find(", ERROR, skopasim/"), std::string::npos) << err;
    EXPECT_EQ(err.find("registered service"), std::string::npos) << err;
    // Nothing was mirrored either: the state point does not exist at all, which differs from a
    // point that holds an empty text.
    EXPECT_EQ(sim.Point("mon/state"), std::nullopt);
}

TEST(SimulatorStart, ServicesAreRegisteredInOrderAndStartIsLogged)
{
    RunOptions options;
    options.args = {"-l", "DEBUG"};
    Simulator sim(options);
    // The program has ended before its log is read, so the termination record can be expected in
    // it.
    ASSERT_EQ(sim.Exit(), 0);
    const std::string err = sim.Err();
    std::size_t at = err.find("Application quorin::skopasim started.");
    ASSERT_NE(at, std::string::npos) << err;
    for (const char* service : {"StdCmds", "Commands", "SimCmds"}) {
        SCOPED_TRACE(service);
        // The search begins at the previous match, which is what checks the order. Were "Commands"
        // registered before "StdCmds", the search for it from the "StdCmds" record would run to
        // the end and give npos.
        at = err.find("Application quorin::skopasim registered service 'skopasim/" +
                          std::string(service) + "'.",
                      at);
        ASSERT_NE(at, std::string::npos) << err;
    }
    EXPECT_NE(err.find("Application quorin::skopasim terminated.", at), std::string::npos) << err;
}

struct Stop
{
    std::string name;
    // Only asks the program to end; the test body then waits for the exit code, so a signal and a
    // command can share the same checks.
    std::function<void(Simulator&)> stop;
};
void PrintTo(const Stop& stop, std::ostream* os)
{
    *os << stop.name;
}

class SimulatorStop : public ::testing::TestWithParam<Stop>
{
};

TEST_P(SimulatorStop, EndsWithExitCodeZeroAfterStoppingTheMachine)
{
    Simulator sim;
    GetParam().stop(sim);
    // For the two signals, code 0 also shows that the program handles them: a process killed by a
    // signal's default action has no normal exit code.
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_NE(sim.Err().find("Application quorin::skopasim terminated."), std::string::npos)
        << sim.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, SimulatorStop,
    ::testing::Values(Stop{"exitCommand",
                           [](Simulator& sim) { EXPECT_EQ(sim.StdCmds()->Exit(), "OK"); }},
                      Stop{"sigterm", [](Simulator& sim) { sim.child().kill(SIGTERM); }},
                      Stop{"sigint", [](Simulator& sim) { sim.child().kill(SIGINT); }}),
    [](const auto& param) { return param.param.name; });

// --- Online database and standard commands --------------------------------------------------

TEST(SimulatorState, ConfigurationAndStateAreMirroredUnderTheProgramPrefix)
{
    Simulator sim;
    // Nine is the length of "skopasim/". The slash before it stays, as the mirrored endpoint ends
    // with one; another process name would need another count.
    const std::string endpoint = sim.Uri("").substr(0, sim.Uri("").size() - 9); // no "skopasim/"
    const std::vector<std::pair<std::string, std::string>> expected{
        {"cfg/procname", "skopasim"},
        {"cfg/log/level", "INFO"},
        {"cfg/log/properties", "skopasim/log.properties"},
        {"cfg/sm/scxml", "skopasim/sm.xml"},
        {"cfg/req/endpoint", endpoint},
        {"cfg/tirel/uri_prefix", "dorsk.tirel:/vexa/"}};
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ(sim.Point(key), value);
    }
    // The configuration lies in a folder whose path the test does not fix, so just the last part
    // of the name is compared.
    const auto file = sim.Point("cfg/filename");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("/config.yaml"), std::string::npos) << *file;

    auto std = sim.StdCmds();
    EXPECT_EQ(std->GetVersion(), "0.1.0-pre1");
    EXPECT_EQ(std->GetState(), "On;On::Operational");
    // GetState is compared once but the mirrored point is polled, which lets the database lag
    // behind the reply. The same holds after Disable and Stop below.
    EXPECT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::Operational"; }));
    EXPECT_EQ(std->Disable(), "OK");
    EXPECT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::NotOperational"; }));
    // The order matters: Disable has left the machine in On::NotOperational, and Stop takes it
    // from there to Off.
    EXPECT_EQ(std->Stop(), "OK");
    EXPECT_TRUE(Eventually([&] { return sim.Point("mon/state") == "Off"; }));
    EXPECT_EQ(std->GetState(), "Off");
}

TEST(SimulatorState, ProcessNameMovesThePrefix)
{
    RunOptions options;
    options.args = {"--proc-name", "skopasim2"};
    Simulator sim(options);
    // The second argument names the process whose prefix is read; without it, as in the last
    // check, the point is looked up under "skopasim".
    EXPECT_EQ(sim.Point("cfg/procname", "skopasim2"), "skopasim2");
    EXPECT_TRUE(
        Eventually([&] { return sim.Point("mon/state", "skopasim2") == "On;On::Operational"; }));
    // Checked after the state has appeared under the new prefix, so its absence here cannot merely
    // mean that it was not written yet.
    EXPECT_EQ(sim.Point("mon/state"), std::nullopt);
}

// --- Instrument commands the simulator does not simulate -------------------------------------

struct Unsimulated
{
    std::string name;
    // Takes the client as an argument because the list is built when the tests are registered,
    // before the suite's simulator exists.
    std::function<std::string(CommandsSync&)> call;
};
void PrintTo(const Unsimulated& command, std::ostream* os)
{
    *os << command.name;
}

// Any valid argument will do: the simulator never reads it.
std::vector<Unsimulated> Unsimulated17()
{
    using namespace kavu;
    // Each entry becomes a test of its own. Preset is not among them: the simulator-control test
    // below calls it, in states that reject it.
    return {
        {"RequestControl", [](CommandsSync& c) { return c.RequestControl(CASCADE); }},
        {"ReleaseControl", [](CommandsSync& c) { return c.ReleaseControl(NOTHING); }},
        {"GetConfig", [](CommandsSync& c) { return c.GetConfig(); }},
        {"GetFitsStart", [](CommandsSync& c) { return c.GetFitsStart(); }},
        {"GetFitsEnd", [](CommandsSync& c) { return c.GetFitsEnd(); }},
        {"GetFitsNow", [](CommandsSync& c) { return c.GetFitsNow(); }},
        {"SetObservingWavelength", [](CommandsSync& c) { return c.SetObservingWavelength(0.65f); }},
        {"SetVelocityOffset",
         [](CommandsSync& c) {
             return c.SetVelocityOffset(std::make_shared<VelocityOffsetStructImpl>(0.5f, -1.5f));
         }},
        {"OffsetSetSky",
         [](CommandsSync& c) {
             return c.OffsetSetSky(
                 std::make_shared<OffsetSkyArgsStructImpl>(1, 2, FIELD_STABILIZATION_OPEN, ""));
         }},
        {"OffsetSetFocalPlane",
         [](CommandsSync& c) {
             return c.OffsetSetFocalPlane(std::make_shared<OffsetFocalPlaneArgsStructImpl>(
                 1, 2, FIELD_STABILIZATION_CLOSED, ""));
         }},
        {"InsRefSetReferenceFocus", [](CommandsSync& c) { return c.InsRefSetReferenceFocus(-1); }},
        {"InsRefSetReferenceAberration",
         [](CommandsSync& c) {
             return c.InsRefSetReferenceAberration(
                 vexa::nimbe::shared_vector<const float>::copyOf({1.5f}));
         }},
        {"RousDisable", [](CommandsSync& c) { return c.RousDisable(true); }},
        {"RousExecute", [](CommandsSync& c) { return c.RousExecute(false); }},
        {"LgsSetAsterism",
         [](CommandsSync& c) {
             // Both lists are empty, so positions and flags agree in length.
             return c.LgsSetAsterism(std::make_shared<LgsPositionsStructImpl>(
                 std::vector<std::shared_ptr<AxesPositionStruct>>{},
                 vexa::nimbe::shared_vector<const bool>::copyOf({}), PRESET_WITH_LPC));
         }},
        {"LgsSetTrackingMode", [](CommandsSync& c) { return c.LgsSetTrackingMode(SKY); }},
        {"LgsSetOpsMode", [](CommandsSync& c) { return c.LgsSetOpsMode(INSTRUMENT_1); }},
    };
}

/// One simulator for the whole suite: these commands change nothing in it.
class UnsimulatedCommands : public ::testing::TestWithParam<Unsimulated>
{
protected:
    // Runs once before the suite's first test. Since the tests share the process, a command that
    // did change the state would also make later tests fail, as each expects On::Operational.
    static void SetUpTestSuite() { s_sim = new Simulator(); }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }
    static Simulator* s_sim;
};
Simulator* UnsimulatedCommands::s_sim = nullptr;

TEST_P(UnsimulatedCommands, FailAtOnceWithNotImplementedAndLeaveTheStateAlone)
{
    auto commands = s_sim->Commands();
    const auto start = std::chrono::steady_clock::now();
    // The refusal arrives as an exception, which ErrorOf turns into text. The returned string is
    // ignored, so a call that succeeded would fail this comparison.
    EXPECT_EQ(ErrorOf([&] { GetParam().call(*commands); }), "NOT IMPLEMENTED (code 0)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s); // not by the 30 s reply time
    EXPECT_EQ(s_sim->StdCmds()->GetState(), "On;On::Operational");
    EXPECT_TRUE(Eventually([&] { return s_sim->Point("mon/state") == "On;On::Operational"; }));
}

INSTANTIATE_TEST_SUITE_P(Simulator, UnsimulatedCommands, ::testing::ValuesIn(Unsimulated17()),
                         [](const auto& param) { return param.param.name; });

// --- Simulator-control commands and rejected commands ----------------------------------------

// The simulator-control commands have no reject handler: in a state that does not take them
// nothing answers, and the call fails once the state machine has dropped the event, with the
// promise library's broken promise as an unknown-exception reply, at once rather than by the
// reply time. The instrument service's Preset is rejected as before.
TEST(SimulatorControl, MovesAreAcknowledgedInOperationAndLeftUnansweredOtherwise)
{
    Simulator sim;
    auto sim_cmds = sim.SimCmds();
    auto commands = sim.Commands();
    auto std = sim.StdCmds();
    const auto position = std::make_shared<kavu::AxesPositionStructImpl>(0.75f, -2.5f);
    EXPECT_EQ(sim_cmds->MoveToNamedPos("zenith"), "OK");
    // An empty name is acknowledged like "zenith", so "OK" says that the event was taken, not that
    // the position is known.
    EXPECT_EQ(sim_cmds->MoveToNamedPos(""), "OK");
    EXPECT_EQ(sim_cmds->MoveToAltAzPos(position), "OK");
    // Taken from the library itself, so the expected text follows the Boost version in use.
    const std::string brokenPromise = boost::broken_promise().what();

    // The steps build on each other: Disable leaves On::Operational, then Stop leaves
    // On::NotOperational. The names are the innermost state as the reject text prints it, without
    // the "On;" that GetState puts in front.
    for (const auto& [command, state] :
         std::vector<std::pair<std::function<std::string()>, std::string>>{
             {[&] { return std->Disable(); }, "On::NotOperational"},
             {[&] { return std->Stop(); }, "Off"}}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(command(), "OK");
        const auto start = std::chrono::steady_clock::now();
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { sim_cmds->MoveToNamedPos("zenith"); },
                 [&] { sim_cmds->MoveToAltAzPos(position); }}) {
            const std::string error = ErrorOf(call);
            // rfind with position 0 can match only at the start, so this tests a prefix: 0 when
            // the error begins with it, npos otherwise.
            EXPECT_EQ(error.rfind("Code:7 Message:", 0), 0u) << error;
            EXPECT_NE(error.find(brokenPromise), std::string::npos) << error;
            // Tells an unanswered event from a handled rejection, which Preset gets below as an
            // ordinary reply string and not as an exception.
            EXPECT_EQ(error.find("Request rejected in state "), std::string::npos) << error;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s); // not by the reply time
        // Not taken, so not forwarded: nothing waits for the pointing kernel here.
        EXPECT_EQ(commands->Preset(PresetArgs()), "Request rejected in state " + state);
    }
    // From Off, Init alone brings the machine to a state that takes moves again, so the calls
    // dropped before have not blocked the service.
    EXPECT_EQ(std->Init(), "OK");
    EXPECT_EQ(sim_cmds->MoveToNamedPos("park"), "OK");
    // No preset was taken, so none was printed.
    ASSERT_EQ(sim.Exit(), 0);
    EXPECT_EQ(sim.Out().find("== Preset command arguments"), std::string::npos) << sim.Out();
}

// A call made on a client of a program that has ended (its connection lost, the client told so)
// waits for the program to come back, as long as its reply time, and then fails "timeout": the
// client stays usable across the program's restart.
TEST(SimulatorStop, ACallOnAClientOfAnEndedProgramWaitsItsReplyTime)
{
    Simulator sim;
    // A short reply time, as the call below has to wait all of it.
    auto std = sim.StdCmds(1500ms);
    EXPECT_EQ(std->GetState(), "On;On::Operational");
    // Atomic because the listener may run on a thread of the client library. Declared before the
    // listener, which refers to it, so it is destroyed after it.
    std::atomic<bool> lost{false};
    auto listener = std->registerConnectionListener([&](bool connected) { lost = !connected; });
    ASSERT_EQ(sim.Exit(), 0);
    // The clock starts only once the client knows of the loss; a call made earlier could meet the
    // connection while it is still closing and fail in another way.
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return lost.load(); }, 10s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { std->GetState(); }), "timeout");
    // 100 ms below the reply time, as slack for timers. The lower bound shows that the call waited
    // and did not fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
}

} // namespace
