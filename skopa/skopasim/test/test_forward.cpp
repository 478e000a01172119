// The forward of presets to the pointing kernel, with a stand-in kernel on the forward port: the
// print, the answer after the kernel's, and every way the forward can fail, each answered within
// a bounded time, the next preset going through once the kernel is back.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BraskinsifKavuImpl.hpp"
#include "simulatorFixture.hpp"

namespace
{

using namespace skopasimtest;
using namespace braskinsif;

using Clock = std::chrono::steady_clock;

// The lines from the heading of the n-th (0-based) preset print in \p out.
std::vector<std::string> PrintedPreset(const std::string& out, int n)
{
    const std::string heading = "== Preset command arguments: \n";
    std::size_t at = out.find(heading);
    for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = out.find(heading, at + 1);
    }
    std::vector<std::string> lines;
    if (at == std::string::npos) {
        return lines;
    }
    std::istringstream rest(out.substr(at));
    std::string line;
    std::getline(rest, line);
    lines.push_back(line);
    while (std::getline(rest, line) && line.rfind("== Preset", 0) != 0) {
        lines.push_back(line);
    }
    return lines;
}

TEST(PresetForward, IsPrintedThenAnsweredOkOnceTheKernelAccepted)
{
    StandInKernel kernel("accept");
    Simulator sim;
    auto commands = sim.Commands();
    EXPECT_EQ(commands->Preset(PresetArgs(FORCE, 1.25, -0.5, "Crab")), "OK");
    EXPECT_EQ(kernel.NextPreset(), "2 1.25 -0.5 Crab");

    // A second preset reuses the connection; one without guide stars.
    auto bare = PresetArgs(FEASIBILITY, 0.1, 0.2, "bare");
    bare->getPreset_data()->setGuide_stars({});
    EXPECT_EQ(commands->Preset(bare), "OK");
    EXPECT_EQ(kernel.NextPreset(), "0 0.1 0.2 bare");

    ASSERT_EQ(sim.Exit(), 0);
    const std::string out = sim.Out();
    EXPECT_EQ(PrintedPreset(out, 0), (std::vector<std::string>{"== Preset command arguments: ",
                                                               "   command : 2",
                                                               "   ra      : 1.25",
                                                               "   dec     : -0.5",
                                                               "   System  : FK5",
                                                               "   pm ra   : 0.75",
                                                               "   pm dec  : -0.125",
                                                               "   Epoch   : J2015.5",
                                                               "   Parallax: 1.23457",
                                                               "   radvel  : -12.5",
                                                               "   rshift  : 0.00195312",
                                                               "   offs ra : 2.25",
                                                               "   offs dec: -3.75",
                                                               "   obj name: Crab",
                                                               "   guide stars:",
                                                               "  ==  Guide star definition",
                                                               "       : 0.5",
                                                               "       : -0.5",
                                                               "       : ICRS",
                                                               "       : 0.25",
                                                               "       : -0.25",
                                                               "       : J2000",
                                                               "       : 0.125",
                                                               "       : 1.5",
                                                               "       : 0.0625",
                                                               "       : 11.5",
                                                               "       : R"}))
        << out;
    const auto second = PrintedPreset(out, 1);
    ASSERT_EQ(second.size(), 15u) << out;
    EXPECT_EQ(second[1], "   command : 0");
    EXPECT_EQ(second.back(), "   guide stars:");
}

// A preset whose target angle is no number is refused at once, naming it: it is neither printed
// nor forwarded, and the kernel's first preset is the next one.
TEST(PresetForward, ATargetAngleThatIsNoNumberIsRefusedBeforeItIsPrintedOrForwarded)
{
    StandInKernel kernel("accept");
    Simulator sim;
    auto commands = sim.Commands();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ErrorOf([&] { commands->Preset(PresetArgs(PRESET, inf, -0.5, "inf")); }),
              "Preset: ra is not a finite number (inf) (code 0)");
    EXPECT_EQ(ErrorOf([&] {
                  commands->Preset(
                      PresetArgs(FORCE, 1.0, std::numeric_limits<double>::quiet_NaN(), "nan"));
              }),
              "Preset: dec is not a finite number (nan) (code 0)");
    EXPECT_EQ(commands->Preset(PresetArgs(PRESET, 1.0, -0.5, "finite")), "OK");
    EXPECT_EQ(kernel.NextPreset(), "1 1 -0.5 finite");
    ASSERT_EQ(sim.Exit(), 0);
    const std::string out = sim.Out();
    const auto printed = PrintedPreset(out, 0);
    ASSERT_GE(printed.size(), 14u) << out;
    EXPECT_EQ(printed[13], "   obj name: finite");
    EXPECT_TRUE(PrintedPreset(out, 1).empty()) << out;
}

// Every point of the store \p db under "dorsk.tirel:/" with its value, one "URI TYPE = value"
// line each.
std::vector<std::string> StoredPoints(const std::string& db)
{
    const auto listed =
        skopa::testsupport::runProgram(skopa::testsupport::programFolder() + "/dorsktirel",
                                       {"list", "dorsk.tirel:/"}, OnStore(db), 10s);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> points;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string uri = line.substr(0, line.find(' '));
        points.push_back(line + " = " + ReadPoint(db, uri).value_or("(none)"));
    }
    return points;
}

// A move to any altitude and azimuth, angles that are no number included, is only acknowledged:
// it changes no point of the store and the kernel is sent nothing, its first call being the
// preset sent after the moves. A state that does not take the move rejects it, whatever the
// angles.
TEST(SimulatorControl, AMoveToAnyAltitudeAndAzimuthIsAcknowledgedAndGoesNowhere)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, float>> positions{
        {nan, 0.5f}, {0.5f, nan}, {inf, 0.5f}, {0.5f, -inf}, {nan, inf}, {0.75f, -2.5f},
        {1e30f, -1e30f}};
    StandInKernel kernel("accept");
    Simulator sim;
    auto sim_cmds = sim.SimCmds();
    auto commands = sim.Commands();
    auto std = sim.StdCmds();
    ASSERT_TRUE(Eventually([&] { return sim.Point("mon/state") == "On;On::Operational"; }));
    const auto before = StoredPoints(sim.Db());
    ASSERT_FALSE(before.empty());
    for (const auto& [alt, az] : positions) {
        SCOPED_TRACE(std::to_string(alt) + " " + std::to_string(az));
        EXPECT_EQ(sim_cmds->MoveToAltAzPos(std::make_shared<kavu::AxesPositionStructImpl>(alt, az)),
                  "OK");
    }
    EXPECT_EQ(std->GetState(), "On;On::Operational");
    EXPECT_EQ(commands->Preset(PresetArgs(PRESET, 1.0, -0.5, "after")), "OK");
    EXPECT_EQ(kernel.child().readLine(10s), "PRESET 1 1 -0.5 after");
    EXPECT_EQ(StoredPoints(sim.Db()), before);

    EXPECT_EQ(std->Stop(), "OK");
    // Off does not take it: no answer, no "Request rejected" text.
    const std::string error = ErrorOf(
        [&] { sim_cmds->MoveToAltAzPos(std::make_shared<kavu::AxesPositionStructImpl>(nan, inf)); });
    EXPECT_EQ(error.rfind("Code:7 Message:", 0), 0u) << error;
    ASSERT_EQ(sim.Exit(), 0);
    EXPECT_EQ(kernel.child().readLine(500ms), std::nullopt);
}

struct Refusal
{
    std::string mode;
    std::string error;
    std::chrono::milliseconds atLeast;
};
void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.mode;
}

class KernelRefusal : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(KernelRefusal, FailsThePresetWithTheCauseWithinTheBound)
{
    StandInKernel kernel(GetParam().mode);
    Simulator sim;
    auto commands = sim.Commands();
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { commands->Preset(PresetArgs()); }), GetParam().error);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, GetParam().atLeast);
    EXPECT_LT(took, GetParam().atLeast + 3s);
    EXPECT_TRUE(kernel.NextPreset(1s));
    // The loop is free again.
    EXPECT_EQ(sim.StdCmds()->GetState(), "On;On::Operational");
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, KernelRefusal,
    ::testing::Values(
        Refusal{"reject", "Preset refused by vexapksim: Request rejected in state Off (code 0)",
                0s},
        Refusal{"fail", "Preset refused by vexapksim: target below the horizon (code 3)", 0s},
        Refusal{"silent", "Preset forward to vexapksim/Commands failed: timeout (code 0)", 5s}),
    [](const auto& param) { return param.param.mode; });

TEST(PresetForward, AbsentKernelFailsAfterTheConnectionWaitAndIsNotSentLater)
{
    Simulator sim;
    auto commands = sim.Commands();
    auto other = sim.Commands();
    auto first = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        const std::string error = ErrorOf([&] { commands->Preset(PresetArgs(PRESET, 1, 1, "a")); });
        return std::make_pair(error, Clock::now() - start);
    });
    // While the forward holds the loop, the commands that are not simulated answer at once.
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { other->RequestControl(CASCADE); }), "NOT IMPLEMENTED (code 0)");
    EXPECT_LT(Clock::now() - start, 5s); // not after the forward's wait of 9.5 s more

    const auto [error, took] = first.get();
    EXPECT_EQ(error,
              "Preset not forwarded: no connection to vexapksim/Commands within 10 s (code 0)");
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 13s);

    // The kernel comes up: the next preset goes through, and the first never reaches it.
    StandInKernel kernel("accept");
    EXPECT_EQ(commands->Preset(PresetArgs(PRESET, 2, 2, "b")), "OK");
    EXPECT_EQ(kernel.NextPreset(), "1 2 2 b");
    EXPECT_EQ(kernel.NextPreset(500ms), std::nullopt);
}

// A kernel that comes and goes between presets: a preset the instrument was told had failed
// never reaches a kernel afterwards, and none skips the connection wait.
TEST(PresetForward, AFailedPresetNeverReachesAKernelThatComesAfterward)
{
    Simulator sim;
    auto commands = sim.Commands();
    {
        StandInKernel kernel("accept");
        EXPECT_EQ(commands->Preset(PresetArgs(PRESET, 1, 1, "a")), "OK");
        EXPECT_EQ(kernel.NextPreset(), "1 1 1 a");
        kernel.child().kill(SIGKILL);
        kernel.child().wait(5s);
    }
    const std::string noConnection =
        "Preset not forwarded: no connection to vexapksim/Commands within 10 s (code 0)";
    const std::string disconnected =
        "Preset forward to vexapksim/Commands failed: Client disconnected (code 0)";
    const std::string timedOut = "Preset forward to vexapksim/Commands failed: timeout (code 0)";
    // It waits for a connection; should the simulator not have seen the kernel go yet, it fails
    // as one that was sent just before the kernel went; should the kernel have gone between the
    // simulator's look at the connection and the forward, the forward waits for a connection
    // for as long as its call may take (5 s) and fails with that. In no case does it reach the
    // next kernel (the end of the test).
    const auto expectFailed = [&](const std::string& preset) {
        const auto start = Clock::now();
        const std::string error =
            ErrorOf([&] { commands->Preset(PresetArgs(PRESET, 2, 2, preset)); });
        const auto took = Clock::now() - start;
        if (error == disconnected) {
            EXPECT_LT(took, 3s) << "preset " << preset;
        } else if (error == timedOut) {
            EXPECT_LT(took, 5s + 3s) << "preset " << preset;
        } else {
            EXPECT_EQ(error, noConnection) << "preset " << preset;
        }
    };
    expectFailed("b");
    {
        // Up long enough for the simulator to connect, then gone again.
        StandInKernel kernel("accept");
        EXPECT_EQ(kernel.NextPreset(2s), std::nullopt);
        kernel.child().kill(SIGKILL);
        kernel.child().wait(5s);
    }
    expectFailed("c");

    StandInKernel kernel("accept");
    EXPECT_EQ(commands->Preset(PresetArgs(PRESET, 4, 4, "d")), "OK");
    EXPECT_EQ(kernel.NextPreset(), "1 4 4 d") << "a failed preset reached the kernel";
    EXPECT_EQ(kernel.NextPreset(500ms), std::nullopt);
}

TEST(PresetForward, KernelGoneDuringTheForwardFailsAtOnceAndTheNextPresetGoesThrough)
{
    Simulator sim;
    auto commands = sim.Commands();
    {
        StandInKernel kernel("silent");
        auto forward = std::async(std::launch::async, [&] {
            return ErrorOf([&] { commands->Preset(PresetArgs(PRESET, 1, 1, "lost")); });
        });
        ASSERT_EQ(kernel.NextPreset(), "1 1 1 lost");
        const auto killed = Clock::now();
        kernel.child().kill(SIGKILL);
        EXPECT_EQ(forward.get(),
                  "Preset forward to vexapksim/Commands failed: Client disconnected (code 0)");
        EXPECT_LT(Clock::now() - killed, 3s);
    }
    StandInKernel kernel("accept");
    EXPECT_EQ(commands->Preset(PresetArgs(PRESET, 3, 3, "again")), "OK");
    EXPECT_EQ(kernel.NextPreset(), "1 3 3 again");
}

// How a stop is asked for; the future holds its answer ("OK" to Exit, nothing to a signal).
struct StopWay
{
    std::string name;
    std::function<std::future<std::string>(Simulator&)> ask;
};
void PrintTo(const StopWay& way, std::ostream* os)
{
    *os << way.name;
}

std::future<std::string> Signalled(Simulator& sim, int signal)
{
    sim.child().kill(signal);
    std::promise<std::string> none;
    none.set_value("");
    return none.get_future();
}

class StopBehindAForward : public ::testing::TestWithParam<StopWay>
{
};

// A stop asked for while presets wait behind a forward (the kernel takes the first and never
// answers): no further preset is forwarded, those still waiting fail at once with the
// simulator's stopping text, as the commands it drops at its end do, and the program ends once
// the forward in progress has failed.
TEST_P(StopBehindAForward, ForwardsNoFurtherPresetAndEndsAfterTheForwardInProgress)
{
    StandInKernel kernel("silent");
    RunOptions options;
    // The entry line of each preset the service takes.
    options.args = {"-l", "TRACE"};
    Simulator sim(options);
    const auto presetsTaken = [&] {
        const std::string err = sim.Err();
        std::size_t n = 0;
        for (auto at = err.find("skopa/skopasim/src/commandsImpl Preset "); at != std::string::npos;
             at = err.find("skopa/skopasim/src/commandsImpl Preset ", at + 1)) {
            ++n;
        }
        return n;
    };
    std::vector<std::unique_ptr<CommandsSync>> clients;
    std::vector<std::future<std::string>> presets;
    for (const char* name : {"first", "second", "third", "fourth"}) {
        clients.push_back(sim.Commands());
        auto* client = clients.back().get();
        presets.push_back(std::async(std::launch::async, [client, name] {
            return ErrorOf([&] { client->Preset(PresetArgs(PRESET, 1, 1, name)); });
        }));
        if (presets.size() == 1) {
            ASSERT_EQ(kernel.NextPreset(), "1 1 1 first");
        }
    }
    ASSERT_TRUE(Eventually([&] { return presetsTaken() == 4; })) << sim.Err();

    auto stop = GetParam().ask(sim);
    // Within the forward's reply time of 5 s (counted from before the stop) and a margin.
    EXPECT_EQ(sim.Wait(8s), 0);
    EXPECT_EQ(stop.get(), GetParam().name == "Exit" ? "OK" : "");
    EXPECT_EQ(presets[0].get(), "Preset forward to vexapksim/Commands failed: timeout (code 0)");
    for (std::size_t i = 1; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i].get(),
                  "Code:7 Message:skopasim is stopping; the request was not carried out")
            << "preset " << i;
    }
    // Everything it sent has arrived by now.
    EXPECT_EQ(kernel.NextPreset(500ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, StopBehindAForward,
    ::testing::Values(StopWay{"SIGTERM", [](Simulator& sim) { return Signalled(sim, SIGTERM); }},
                      StopWay{"SIGINT", [](Simulator& sim) { return Signalled(sim, SIGINT); }},
                      StopWay{"Exit",
                              [](Simulator& sim) {
                                  // Answered once the loop takes it, after the forward.
                                  return std::async(std::launch::async,
                                                    [std = std::shared_ptr<stolp::StdCmdsSync>(
                                                         sim.StdCmds(20s))] {
                                                        return std->Exit();
                                                    });
                              }}),
    [](const auto& param) { return param.param.name; });

} // namespace
