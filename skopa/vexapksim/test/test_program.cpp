// vexapksim as it is run: a child process with the shipped chart, on a private store prepared
// by its preparation script, called over the wire, its topics read by subscribers here. The
// topics' ports are fixed, so these tests never run beside another user of them.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TirelFixture.hpp"
#include "kernelProcess.hpp"
#include "quorin/astrel/posastro"

namespace
{

using namespace vexapktest;
using quorin::astrel::Radians;

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2 * PI;
constexpr double RATE = 8.726646259971647e-05; // radians per millisecond, 5 degrees a second
// How far apart the time of a step and the time stamp of its publication may lie: between them
// lie the conversion of the target and its publication (well below a millisecond, the target's
// database write comes after the stamp), unless the control thread is held up there.
constexpr double STAMP_JITTER_MS = 20.0;

const quorin::astrel::PositionOnEarth SITE(Radians(1.2250752253745527),
                                           Radians(-0.42916442029356683), 3050.0);
// The topics as an instrument subscribes to them.
const std::string TARGET_TOPIC = braskinsif::SkopaBraskTargetObservedAltazPubSub::addressUri;
const std::string CURRENT_TOPIC = braskinsif::SkopaBraskCurrentObservedAltazPubSub::addressUri;
const std::string STATE = "dorsk.tirel:/vexa/vexapksim/mon/state";
const std::string TARGET_MIRROR = "dorsk.tirel:///vexa/skopa/brask/target_observed_altaz";
const std::string CURRENT_MIRROR = "dorsk.tirel:///vexa/skopa/brask/current_observed_altaz";

// The shorter way from a to b, in [-pi, pi).
double Delta(double a, double b)
{
    return quorin::astrel::Normalize(Radians(b - a), Radians(0.0)).Get();
}

quorin::astrel::TimePoint At(double seconds)
{
    return quorin::astrel::TimePoint(
        std::chrono::nanoseconds(static_cast<long long>(std::llround(seconds * 1e9))));
}

/// Every step between two published positions stays within the slew rate of both axes.
void ExpectSlewRate(const std::vector<Sample>& samples)
{
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double ms = (samples[i].time - samples[i - 1].time) * 1000.0;
        const double limit = RATE * (ms + STAMP_JITTER_MS);
        EXPECT_LE(std::abs(samples[i].alt - samples[i - 1].alt), limit) << "sample " << i;
        EXPECT_LE(std::abs(Delta(samples[i - 1].az, samples[i].az)), limit) << "sample " << i;
    }
}

class Program : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dorsktest::UseFreshStore(false));
        ASSERT_EQ(Prepare(), 0);
    }
};

TEST_F(Program, FollowsAPresetThroughPresettingToTracking)
{
    PositionRecorder target(TARGET_TOPIC);
    PositionRecorder current(CURRENT_TOPIC);
    StateRecorder state(STATE);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    EXPECT_TRUE(state.Reaches("On::Operational::Idle")) << kernel.Output();

    // A target a few degrees from where the axes stand (alt 0, az 0), so that they get there
    // in about a second.
    const quorin::astrel::HorizonEquatorialConverter converter(SITE);
    const auto goal = converter.HorizontalToEquatorial(
        quorin::astrel::HorizonPositionYent(Radians(0.06), Radians(0.04)),
        std::chrono::system_clock::now());
    EXPECT_EQ(kernel.Commands()->SetTargetRaDec(PresetTo(goal.GetRa().Get(), goal.GetDec().Get())),
              "Preset received.");
    ASSERT_TRUE(state.Reaches("On::Operational::Tracking")) << kernel.Output();
    const auto states = state.Values();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], "On::Operational::Presetting");

    // Every target published from then on is the toolkit's conversion at the sample's time. The
    // conversion's time is taken a moment before the stamp; 2e-5 radians is what the target
    // moves in about a quarter of a second.
    const auto targets = target.Samples();
    int converted = 0;
    for (const auto& s : targets) {
        if (s.alt == 0.0 && s.az == 0.0) {
            continue; // before the preset
        }
        const auto expected = quorin::astrel::EquatorialToHorizontal(goal.GetRa(), goal.GetDec(),
                                                                     At(s.time), false, SITE);
        EXPECT_NEAR(s.alt, expected.GetAlt().Get(), 2e-5);
        EXPECT_NEAR(Delta(s.az, expected.GetAz().Get()), 0.0, 2e-5);
        ++converted;
    }
    EXPECT_GT(converted, 5);
    // The axes got there at the slew rate and follow the target.
    ExpectSlewRate(current.Samples());
    // The two topics are read by threads of their own: once both are up to date, the last
    // position is on the last target.
    EXPECT_TRUE(eventually([&] {
        const auto last = *current.Last();
        const auto aim = *target.Last();
        return std::abs(last.alt - aim.alt) < 1e-5 && std::abs(Delta(last.az, aim.az)) < 1e-5;
    }));
    ASSERT_TRUE(eventually([&] {
        return StoredList(CURRENT_MIRROR) ==
               std::vector<double>{current.Last()->alt, current.Last()->az};
    }));
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

// A star 1.04 degrees from the south celestial pole moves less than the motion threshold in a
// control cycle. Once the axes are on it, the chart tracks it and stays in Tracking.
TEST_F(Program, TracksAStarNearThePoleWithoutLeavingTracking)
{
    PositionRecorder current(CURRENT_TOPIC);
    StateRecorder state(STATE);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    EXPECT_EQ(kernel.Commands()->SetTargetRaDec(PresetTo(5.5346, -1.55258)), "Preset received.");
    // About 25 degrees from where the axes stand, at 5 degrees a second.
    ASSERT_TRUE(state.Reaches("On::Operational::Tracking", 20s)) << kernel.Output();
    const auto reached = state.Values();
    // Two seconds of following: forty control cycles, each publishing the position.
    const std::size_t published = current.Samples().size();
    ASSERT_TRUE(eventually([&] { return current.Samples().size() >= published + 40; }));
    const auto states = state.Values();
    EXPECT_EQ(states, reached) << "left Tracking for " << states.back();
    EXPECT_EQ(kernel.StdCmds()->GetState(), "On::Operational::Tracking");
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

TEST_F(Program, MovesOneAxisAlongTheShorterWayThenStandsStill)
{
    PositionRecorder current(CURRENT_TOPIC);
    PositionRecorder target(TARGET_TOPIC);
    StateRecorder state(STATE);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    auto commands = kernel.Commands();

    // From azimuth 0 to 2pi - 0.1: the shorter way goes down through 0.
    EXPECT_EQ(commands->SetTargetAzPos(TWO_PI - 0.1), "AZ received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->az == TWO_PI - 0.1; })) << kernel.Output();
    for (const auto& s : current.Samples()) {
        EXPECT_TRUE(s.az == 0.0 || s.az >= TWO_PI - 0.1) << s.az;
        EXPECT_EQ(s.alt, 0.0);
    }
    ASSERT_TRUE(state.Reaches("On::Operational::MovingTo"));
    ASSERT_TRUE(state.Reaches("On::Operational::Idle"));

    // A negative altitude stays negative; the azimuth stays where it is.
    EXPECT_EQ(commands->SetTargetAltPos(-0.05), "ALT received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->alt == -0.05; })) << kernel.Output();
    EXPECT_EQ(current.Last()->az, TWO_PI - 0.1);
    for (const auto& s : current.Samples()) {
        EXPECT_LE(s.alt, 0.0);
    }
    ExpectSlewRate(current.Samples());
    EXPECT_EQ(target.Last()->alt, -0.05);
    EXPECT_EQ(target.Last()->az, TWO_PI - 0.1);

    // The mirror points hold the last published values.
    EXPECT_TRUE(eventually([&] {
        return StoredList(CURRENT_MIRROR) == std::vector<double>{-0.05, TWO_PI - 0.1} &&
               StoredList(TARGET_MIRROR) == std::vector<double>{-0.05, TWO_PI - 0.1};
    }));
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

// An angle that is no number reaches the caller as the interface exception naming it; no
// sample and no mirror point ever carries it.
TEST_F(Program, RefusesAnglesThatAreNoNumberAndPublishesOnlyNumbers)
{
    PositionRecorder current(CURRENT_TOPIC);
    PositionRecorder target(TARGET_TOPIC);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    auto commands = kernel.Commands();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto refusal = [](auto call) {
        try {
            call();
            return std::string("accepted");
        } catch (const braskinsif::GeneralException& e) {
            return e.getDesc() + " (code " + std::to_string(e.getCode()) + ")";
        }
    };
    EXPECT_EQ(refusal([&] { commands->SetTargetRaDec(PresetTo(inf, -0.5)); }),
              "SetTargetRaDec: ra is not a finite number (inf) (code 0)");
    EXPECT_EQ(refusal([&] { commands->SetTargetAltPos(nan); }),
              "SetTargetAltPos: alt is not a finite number (nan) (code 0)");
    EXPECT_EQ(refusal([&] { commands->SetTargetAzPos(-inf); }),
              "SetTargetAzPos: az is not a finite number (-inf) (code 0)");
    EXPECT_EQ(kernel.StdCmds()->GetState(), "On::Operational::Idle");

    // The next command starts from the numbers stored before.
    EXPECT_EQ(commands->SetTargetAzPos(0.5), "AZ received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->az == 0.5; })) << kernel.Output();
    EXPECT_EQ(StoredList(TARGET_MIRROR), (std::vector<double>{0.0, 0.5}));
    for (const auto* topic : {&target, &current}) {
        for (const auto& s : topic->Samples()) {
            EXPECT_TRUE(std::isfinite(s.alt) && std::isfinite(s.az)) << s.alt << "," << s.az;
        }
    }
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

TEST_F(Program, StopStopsTheAxesWhereTheyAre)
{
    PositionRecorder current(CURRENT_TOPIC);
    StateRecorder state(STATE);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    EXPECT_EQ(kernel.Commands()->SetTargetAzPos(3.0), "AZ received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->az > 0.02; }));
    EXPECT_EQ(kernel.StdCmds()->Stop(), "OK");
    ASSERT_TRUE(state.Reaches("On::Operational::Idle", 5s)) << kernel.Output();
    const double stopped = current.Last()->az;
    EXPECT_LT(stopped, 0.5);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(current.Last()->az, stopped);
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

// A reset starts the state chart again, and the control activity with it: the axes continue
// from where they stood instead of jumping back to the start.
TEST_F(Program, AResetKeepsThePositionOfTheAxes)
{
    PositionRecorder current(CURRENT_TOPIC);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    EXPECT_EQ(kernel.Commands()->SetTargetAltPos(0.03), "ALT received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->alt == 0.03; }));
    auto std = kernel.StdCmds();
    EXPECT_EQ(std->Reset(), "OK");
    // Reset starts On again: targets are taken once initialisation is over.
    ASSERT_TRUE(eventually([&] { return std->GetState().rfind("On::Operational", 0) == 0; }));
    EXPECT_EQ(kernel.Commands()->SetTargetAltPos(0.06), "ALT received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->alt == 0.06; }));
    const auto samples = current.Samples();
    ExpectSlewRate(samples);
    bool arrived = false;
    for (const auto& s : samples) {
        arrived = arrived || s.alt == 0.03;
        EXPECT_FALSE(arrived && s.alt < 0.03) << "jumped back to " << s.alt;
    }
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

// A feasibility check is answered like a preset and leaves the chart where it stood: with no
// target to follow it would otherwise sit in Presetting for good.
TEST_F(Program, AFeasibilityCheckLeavesTheStateAsItWas)
{
    Kernel kernel;
    auto std = kernel.StdCmds();
    ASSERT_TRUE(eventually([&] { return std->GetState() == "On::Operational::Idle"; }));
    EXPECT_EQ(kernel.Commands()->SetTargetRaDec(PresetTo(1.0, -0.5, braskinsif::FEASIBILITY)),
              "Preset received.");
    EXPECT_EQ(std->GetState(), "On::Operational::Idle");
    EXPECT_EQ(kernel.Commands()->SetTargetRaDec(PresetTo(1.0, -0.5)), "Preset received.");
    EXPECT_NE(std->GetState(), "On::Operational::Idle");
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

TEST_F(Program, ACommandTheStateDoesNotTakeIsRejectedWithTheStateName)
{
    Kernel kernel;
    auto std = kernel.StdCmds();
    EXPECT_EQ(std->Disable(), "OK");
    EXPECT_EQ(std->GetState(), "Off");
    EXPECT_EQ(kernel.Commands()->SetTargetAltPos(0.5), "Request rejected in state Off");
    EXPECT_EQ(kernel.Commands()->SetTargetRaDec(PresetTo(1.0, -0.5)),
              "Request rejected in state Off");
    EXPECT_EQ(std->Stop(), "Request rejected in state Off");
    EXPECT_EQ(std->Enable(), "OK");
    ASSERT_TRUE(eventually([&] { return std->GetState() == "On::Operational::Idle"; }));
    EXPECT_EQ(kernel.Commands()->SetTargetAltPos(0.01), "ALT received.");
    EXPECT_EQ(std->GetVersion(), "0.1.0-pre1");
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
    EXPECT_NE(kernel.Output().find("Application quorin::vexapk terminated."), std::string::npos);
}

// SIGTERM while the axes move: the activities stop and the program ends cleanly.
TEST_F(Program, SigtermWhileMovingEndsWithExitCodeZero)
{
    PositionRecorder current(CURRENT_TOPIC);
    Kernel kernel;
    ASSERT_TRUE(current.Joined()) << kernel.Output();
    EXPECT_EQ(kernel.Commands()->SetTargetAzPos(3.0), "AZ received.");
    ASSERT_TRUE(eventually([&] { return current.Last()->az > 0.01; }));
    kernel.Signal(SIGTERM);
    EXPECT_EQ(kernel.Wait(), 0) << kernel.Output();
    EXPECT_NE(kernel.Output().find("Application quorin::vexapk terminated."), std::string::npos);
}

TEST_F(Program, MirrorsItsConfigurationBelowItsPrefix)
{
    const std::string prefix = "dorsk.tirel:/vexa/pk2/";
    // The state is awaited as it is announced, not by reading the point over and over: a read
    // that finds the point made but not yet written stores the point's default (quality BAD),
    // and that can land after the program's own first write and replace it.
    StateRecorder state(prefix + "mon/state");
    Kernel kernel({"--proc-name", "pk2"});
    EXPECT_EQ(StoredText(prefix + "cfg/procname"), "pk2");
    EXPECT_EQ(StoredText(prefix + "cfg/sm/scxml"), "vexapksim/sm.xml");
    EXPECT_EQ(StoredText(prefix + "cfg/log/properties"), "vexapksim/log.properties");
    EXPECT_EQ(StoredText(prefix + "cfg/tirel/uri_prefix"), "dorsk.tirel:/vexa/");
    EXPECT_NE(StoredText(prefix + "cfg/req/endpoint")->find("kavu.rr://127.0.0.1:"),
              std::string::npos);
    // The chart is initialised a moment after the program first answers.
    ASSERT_TRUE(state.Reaches("On::Operational::Idle")) << kernel.Output();
    EXPECT_EQ(StoredText(prefix + "mon/state"), "On::Operational::Idle");
    EXPECT_FALSE(StoredText(STATE).has_value());
    // The mirror points do not move with the prefix.
    EXPECT_TRUE(eventually([&] {
        return StoredList(CURRENT_MIRROR) == std::vector<double>{0.0, 0.0};
    }));
    EXPECT_EQ(kernel.Exit(), "OK");
    EXPECT_EQ(kernel.Wait(), 0);
}

TEST_F(Program, AMissingMirrorPointStopsTheStartNamingIt)
{
    ASSERT_EQ(dorsktest::RunTool({"delete", CURRENT_MIRROR}).rc, 0);
    Kernel kernel({}, false);
    EXPECT_EQ(kernel.Wait(), 1);
    const std::string out = kernel.Output();
    EXPECT_NE(out.find(", ERROR, "), std::string::npos) << out;
    EXPECT_NE(out.find("/vexa/skopa/brask/current_observed_altaz"), std::string::npos) << out;
}

// The preparation leaves existing points as they are.
TEST_F(Program, PreparingTwiceKeepsThePoints)
{
    ASSERT_EQ(dorsktest::RunTool({"set", TARGET_MIRROR, "0.5,1.5"}).rc, 0);
    EXPECT_EQ(Prepare(), 0);
    EXPECT_EQ(StoredList(TARGET_MIRROR), (std::vector<double>{0.5, 1.5}));
}

} // namespace
