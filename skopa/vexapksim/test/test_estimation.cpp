// The motion estimate: the motion detector over a timeline of a fake clock, the outcome of one
// estimation cycle over a data context, and the consistency of what a cycle reads while the
// control thread writes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fenno/events.hpp>
#include <fenno/smAdapter.hpp>

#include <chartix/event.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activityDoControl.hpp"
#include "activityDoEstimation.hpp"
#include "simulatorFixture.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using quorin::vexapk::ActivityDoEstimation;
using quorin::vexapk::DataContext;
using quorin::vexapk::MotionDetector;
using namespace std::chrono_literals;
using vexapktest::AltAz;
using vexapktest::ARCSEC;
using vexapktest::RaDec;

// ---- the motion detector -------------------------------------------------------------------

struct Reading
{
    long atMs;
    bool moving;
    bool reset;
    bool confirmed; // GetLastConfirmedMotion after the reading
};

struct Timeline
{
    const char* name;
    std::vector<Reading> readings;
};

std::ostream& operator<<(std::ostream& os, const Timeline& t)
{
    return os << t.name;
}

class MotionDetectorTimeline : public ::testing::TestWithParam<Timeline>
{
};

TEST_P(MotionDetectorTimeline, ConfirmsAValueOnlyOnceItLastedTheWindow)
{
    MotionDetector::Clock::time_point now{};
    MotionDetector detector(110ms, log4cplus::Logger::getInstance("test"), [&] { return now; });
    for (const Reading& r : GetParam().readings) {
        now = MotionDetector::Clock::time_point(std::chrono::milliseconds(r.atMs));
        detector.SetCurrentMotion(r.moving, r.reset);
        EXPECT_EQ(detector.GetCurrentMotion(), r.moving);
        EXPECT_EQ(detector.GetLastConfirmedMotion(), r.confirmed) << "at " << r.atMs << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Detector, MotionDetectorTimeline,
    ::testing::Values(
        Timeline{"FirstReadingIsConfirmedAtOnce", {{0, true, false, true}}},
        Timeline{"ChangeIsConfirmedOnTheFirstCycle110msLater",
                 {{0, false, false, false},
                  {50, true, false, false},
                  {100, true, false, false},
                  {150, true, false, false},
                  {160, true, false, true}}},
        Timeline{"ChangeIsConfirmedAtExactlyTheWindow",
                 {{0, false, false, false}, {50, true, false, false}, {160, true, false, true}}},
        Timeline{"ASingleDifferentCycleChangesNothing",
                 {{0, true, false, true},
                  {50, false, false, true},
                  {100, true, false, true},
                  {150, true, false, true},
                  {300, true, false, true}}},
        Timeline{"FlippingBackRestartsTheWindow",
                 {{0, false, false, false},
                  {50, true, false, false},
                  {100, false, false, false},
                  {150, true, false, false},
                  {200, true, false, false},
                  {260, true, false, true}}},
        Timeline{"ResetConfirmsTheNextReadingAtOnce",
                 {{0, false, false, false}, {50, true, true, true}, {100, false, true, false}}}),
    [](const ::testing::TestParamInfo<Timeline>& p) { return std::string(p.param.name); });

// The window runs on the clock given, not on the wall clock: a reading far in the past of the
// system clock confirms nothing early.
TEST(MotionDetectorClock, UsesTheClockItIsGiven)
{
    MotionDetector::Clock::time_point now = MotionDetector::Clock::now();
    MotionDetector detector(110ms, log4cplus::Logger::getInstance("test"), [&] { return now; });
    detector.SetCurrentMotion(false, false);
    detector.GetLastConfirmedMotion();
    detector.SetCurrentMotion(true, false);
    std::this_thread::sleep_for(150ms); // the wall clock moves, the detector's does not
    EXPECT_FALSE(detector.GetLastConfirmedMotion());
    now += 110ms;
    EXPECT_TRUE(detector.GetLastConfirmedMotion());
}

// ---- one estimation cycle --------------------------------------------------------------------

/// An estimation activity over a data context, with a state machine that never runs (the
/// events it posts stay in the queue) and a clock of the test's own.
class EstimationFixture
{
public:
    EstimationFixture() : m_sm(m_io, m_context, m_queue) {}

    DataContext& Data() { return m_sim.Data(); }
    fenno::SMAdapter& Sm() { return m_sm; }

    /// Builds the activity now: its previous position is the data context's current one.
    ActivityDoEstimation& Estimator()
    {
        m_estimation = std::make_unique<ActivityDoEstimation>("DoEstimation", m_sm, Data(),
                                                              [this] { return m_now; });
        return *m_estimation;
    }
    std::optional<DataContext::EstimatedState> CycleAfter(std::chrono::milliseconds elapsed)
    {
        m_now += elapsed;
        return m_estimation->Cycle();
    }
    /// Acknowledges the command executed last, as the estimator of an earlier cycle would; a
    /// step must have been executed since (SetCurrentAltAz).
    void Acknowledge()
    {
        Data().IsMoveCommandedButNotYetExecuted();
        EXPECT_FALSE(Data().IsMoveCommandedButNotYetExecuted());
    }
    /// The NewEstimation events posted so far, taken from the queue.
    int Posted()
    {
        int count = 0;
        while (auto event = m_queue.pop()) {
            const auto* command = dynamic_cast<const fenno::AnyEvent*>(event.get());
            count +=
                command != nullptr && std::string(command->GetId()) == "PkCommands.NewEstimation";
        }
        return count;
    }

private:
    vexapktest::Simulator m_sim;
    boost::asio::io_context m_io;
    chartix::EventQueue m_queue;
    chartix::Context m_context;
    fenno::SMAdapter m_sm;
    std::unique_ptr<ActivityDoEstimation> m_estimation;
    MotionDetector::Clock::time_point m_now{std::chrono::hours(1)};
};

struct Outcome
{
    const char* name;
    /// Prepares the data context and builds the estimator; the cycle runs 50 ms later.
    std::function<void(EstimationFixture&)> arrange;
    DataContext::EstimatedState expected;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.name;
}

class EstimationOutcome : public ::testing::TestWithParam<Outcome>
{
};

TEST_P(EstimationOutcome, OneCycleStoresAndPostsTheEstimate)
{
    EstimationFixture f;
    GetParam().arrange(f);
    const auto state = f.CycleAfter(50ms);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, GetParam().expected);
    EXPECT_EQ(f.Data().GetEstimatedState(), GetParam().expected);
    EXPECT_EQ(f.Posted(), 1);
}

// The axes stand at `at`, the horizontal target is `target`; no command is pending; the
// estimator saw the axes at `previous` in its last cycle.
void Settled(EstimationFixture& f, double previous, double at, double target, bool raDec)
{
    f.Data().SetTargetRaDec(RaDec(1.0, -0.4));
    f.Data().SetTargetRaDecValidity(raDec);
    f.Data().SetTargetAltAz(AltAz(0.5, target));
    f.Data().SetCurrentAltAz(AltAz(0.5, previous));
    f.Acknowledge();
    f.Estimator();
    f.Data().SetCurrentAltAz(AltAz(0.5, at));
}

const double AZ = 1.0;

// At altitude 0.5 a distance along the azimuth is the azimuth difference times cos(0.5) (0.88):
// the cases keep well clear of the thresholds (0.015 and 0.5 arcseconds).

INSTANTIATE_TEST_SUITE_P(
    Table, EstimationOutcome,
    ::testing::Values(
        Outcome{"CommandedWithoutEquatorialTargetIsMoving",
                [](EstimationFixture& f) {
                    f.Estimator();
                    f.Data().SetTargetAltAz(AltAz(0.5, AZ));
                },
                DataContext::MOVING},
        Outcome{"CommandedWithEquatorialTargetIsPresettingEvenOnTarget",
                [](EstimationFixture& f) {
                    f.Data().SetTargetAltAz(AltAz(0.5, AZ));
                    f.Data().SetCurrentAltAz(AltAz(0.5, AZ));
                    f.Acknowledge();
                    f.Estimator();
                    f.Data().SetTargetRaDec(RaDec(1.0, -0.4));
                    f.Data().SetTargetRaDecValidity(true);
                },
                DataContext::PRESETTING},
        Outcome{"NotMovingIsStandingStill",
                [](EstimationFixture& f) { Settled(f, AZ, AZ, AZ + 0.5, false); },
                DataContext::STANDING_STILL},
        Outcome{"NotMovingWithEquatorialTargetIsStandingStill",
                [](EstimationFixture& f) { Settled(f, AZ, AZ, AZ + 0.5, true); },
                DataContext::STANDING_STILL},
        Outcome{"MovedLessThanTheThresholdIsStandingStill",
                [](EstimationFixture& f) { Settled(f, AZ, AZ + 0.01 * ARCSEC, AZ, false); },
                DataContext::STANDING_STILL},
        // A star near a celestial pole moves less than the threshold in a cycle: the axes
        // standing on it are tracking it.
        Outcome{"MovedLessThanTheThresholdOnTheEquatorialTargetIsTracking",
                [](EstimationFixture& f) { Settled(f, AZ, AZ + 0.01 * ARCSEC, AZ, true); },
                DataContext::TRACKING},
        Outcome{"NotMovingOnTheEquatorialTargetIsTracking",
                [](EstimationFixture& f) { Settled(f, AZ, AZ, AZ + 0.3 * ARCSEC, true); },
                DataContext::TRACKING},
        Outcome{"NotMovingJustOutsideTheTrackingErrorIsStandingStill",
                [](EstimationFixture& f) { Settled(f, AZ, AZ, AZ + 0.7 * ARCSEC, true); },
                DataContext::STANDING_STILL},
        Outcome{"MovingWithoutEquatorialTargetIsMoving",
                [](EstimationFixture& f) { Settled(f, AZ, AZ + 0.1, AZ + 0.5, false); },
                DataContext::MOVING},
        Outcome{"MovingOnTheTargetIsTracking",
                [](EstimationFixture& f) {
                    Settled(f, AZ, AZ + 0.75 * ARCSEC, AZ + 1.15 * ARCSEC, true);
                },
                DataContext::TRACKING},
        Outcome{"MovingFarFromTheTargetIsPresetting",
                [](EstimationFixture& f) {
                    Settled(f, AZ, AZ + 0.75 * ARCSEC, AZ + 1.35 * ARCSEC, true);
                },
                DataContext::PRESETTING}),
    [](const ::testing::TestParamInfo<Outcome>& p) { return std::string(p.param.name); });

TEST(Estimation, WithoutValidHorizontalTargetNothingIsEstimated)
{
    EstimationFixture f;
    f.Data().SetEstimatedState(DataContext::MOVING);
    f.Estimator();
    EXPECT_FALSE(f.CycleAfter(50ms).has_value());
    EXPECT_EQ(f.Data().GetEstimatedState(), DataContext::MOVING);
    EXPECT_EQ(f.Posted(), 0);
}

TEST(Estimation, LeavingTrackingForPresettingIsLoggedOncePerChange)
{
    EstimationFixture f;
    Settled(f, AZ, AZ + 0.75 * ARCSEC, AZ + 0.75 * ARCSEC, true);
    ASSERT_EQ(f.CycleAfter(50ms), DataContext::TRACKING);
    skopa::testsupport::LogCapture log("vexapksim.ActivityDoEstimation", log4cplus::INFO_LOG_LEVEL);
    for (int i = 2; i < 5; ++i) {
        // Still moving, now far behind a target that jumped.
        f.Data().SetCurrentAltAz(AltAz(0.5, AZ + i * 0.75 * ARCSEC));
        f.Data().SetTargetAltAz(AltAz(0.5, AZ + 100 * ARCSEC));
        ASSERT_EQ(f.CycleAfter(50ms), DataContext::PRESETTING);
    }
    EXPECT_EQ(log.at("INFO"), std::vector<std::string>{"Going from TRACKING to PRESETTING."});
}

// A new equatorial target is reported as presetting first; tracking only once the control
// thread has stepped and the motion is confirmed.
TEST(Estimation, ANewEquatorialTargetIsPresettingBeforeTracking)
{
    EstimationFixture f;
    Settled(f, AZ, AZ + 0.75 * ARCSEC, AZ + 0.75 * ARCSEC, true);
    ASSERT_EQ(f.CycleAfter(50ms), DataContext::TRACKING);
    f.Data().SetTargetRaDec(RaDec(2.0, -0.1));
    EXPECT_EQ(f.CycleAfter(50ms), DataContext::PRESETTING);
    EXPECT_EQ(f.CycleAfter(50ms), DataContext::PRESETTING); // no step executed yet
    f.Data().SetCurrentAltAz(AltAz(0.5, AZ + 1.5 * ARCSEC));
    f.Data().SetTargetAltAz(AltAz(0.5, AZ + 1.5 * ARCSEC));
    EXPECT_EQ(f.CycleAfter(50ms), DataContext::TRACKING);
}

// A star within a degree of a celestial pole moves less than the motion threshold in a cycle.
// Once the axes stand on it, it is tracked for as long as it is followed, not dropped to
// standing still (and commanded again) every few cycles.
TEST(Estimation, AStarNearThePoleIsTrackedForAsLongAsItIsFollowed)
{
    EstimationFixture f;
    f.Estimator();
    f.Data().SetTargetRaDec(RaDec(5.5346, -1.55258));
    f.Data().SetTargetRaDecValidity(true);
    const double perCycle = 0.005 * ARCSEC; // the star's motion in one control cycle
    std::vector<DataContext::EstimatedState> states;
    for (int i = 0; i < 40; ++i) {
        // The control cycle: the converted target, with the axes on it.
        const auto onStar = AltAz(0.43, 0.01 + i * perCycle);
        ASSERT_TRUE(f.Data().CompleteControlCycle(f.Data().GetControlInput(), onStar, onStar));
        states.push_back(*f.CycleAfter(50ms));
    }
    EXPECT_EQ(states.front(), DataContext::PRESETTING); // the preset's own cycle
    EXPECT_EQ(std::vector<DataContext::EstimatedState>(states.begin() + 1, states.end()),
              std::vector<DataContext::EstimatedState>(states.size() - 1, DataContext::TRACKING));
}

// The real control and estimation cycles, one after the other as their threads run them, on
// simulated time: a preset is Presetting while the axes slew to the star, then Tracking from the
// moment they are on it for as long as it is followed, also near a celestial pole, where the star
// moves less than the motion threshold in a cycle.
struct Star
{
    const char* name;
    /// Where the star is, seen from \p site at \p time.
    std::function<quorin::astrel::EquatorialPosition(const quorin::astrel::PositionOnEarth& site,
                                                     const quorin::astrel::TimePoint& time)>
        at;
};

std::ostream& operator<<(std::ostream& os, const Star& s)
{
    return os << s.name;
}

class FollowedStar : public ::testing::TestWithParam<Star>
{
};

TEST_P(FollowedStar, IsPresettingUntilTheAxesAreOnItThenTracking)
{
    EstimationFixture f;
    quorin::vexapk::ActivityDoControl control("DoControl", f.Sm(), f.Data());
    f.Estimator();
    control.Begin();
    const auto start = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    f.Data().PresetTargetRaDec(GetParam().at(f.Data().GetSitePosition(), start));
    // One digit per cycle, the estimated state's value: 2 presetting, 3 tracking.
    std::string states;
    for (int i = 0; i < 240; ++i) {
        const std::chrono::milliseconds elapsed(50 * i);
        control.Cycle(start + elapsed, steady + elapsed);
        states += std::to_string(f.CycleAfter(50ms).value_or(DataContext::UNDEFINED));
    }
    const auto tracked = states.find('3');
    ASSERT_NE(tracked, std::string::npos) << states;
    EXPECT_GT(tracked, 1u) << states;
    EXPECT_EQ(states.find_first_not_of('2'), tracked) << states;
    EXPECT_EQ(states.find_first_not_of('3', tracked), std::string::npos) << states;
}

INSTANTIATE_TEST_SUITE_P(
    Stars, FollowedStar,
    ::testing::Values(
        // About three degrees from where the axes start.
        Star{
            "Ordinary",
            [](const quorin::astrel::PositionOnEarth& site, const quorin::astrel::TimePoint& time) {
                return quorin::astrel::HorizonEquatorialConverter(site).HorizontalToEquatorial(
                    AltAz(0.05, 0.03), time);
            }},
        // 1.04 degrees from the south celestial pole, 25 degrees from where the axes start.
        Star{"NearThePole",
             [](const quorin::astrel::PositionOnEarth&, const quorin::astrel::TimePoint&) {
                 return RaDec(5.5346, -1.55258);
             }}),
    [](const ::testing::TestParamInfo<Star>& p) { return std::string(p.param.name); });

// ---- what a cycle reads while the control thread writes ----------------------------------------

// The control thread ends each cycle with target and position on one value; a cycle must never
// see the target of one control cycle with the position of another.
TEST(Estimation, ReadsTargetAndPositionOfOneControlCycle)
{
    vexapktest::Simulator sim;
    DataContext& data = sim.Data();
    data.SetTargetAltAz(AltAz(0.5, 0.0));
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 1; !stop; ++i) {
            const auto input = data.GetControlInput();
            const auto position = AltAz(0.5, i * 1e-6);
            data.CompleteControlCycle(input, position, position);
        }
    });
    int mismatches = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto in = data.GetEstimationInput();
        mismatches += in.alt_az_target.GetAz().Get() != in.alt_az_current.GetAz().Get();
    }
    stop = true;
    control.join();
    EXPECT_EQ(mismatches, 0);
}

} // namespace
