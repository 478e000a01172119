// The simulated axes: one axis's slew step (GetNewPos) and the control cycle over a data
// context, with the conversion and the clocks in the test's hands.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fenno/smAdapter.hpp>

#include <chartix/event.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "activityDoControl.hpp"
#include "simulatorFixture.hpp"

namespace
{

using quorin::astrel::HorizonPositionYent;
using quorin::astrel::PI_RAD;
using quorin::astrel::Radians;
using quorin::vexapk::ActivityDoControl;
using quorin::vexapk::AltAzOptional;
using namespace std::chrono_literals;
using vexapktest::AltAz;
using vexapktest::RaDec;

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2 * PI;
constexpr double RATE = ActivityDoControl::SPEED_RADIANS_PER_MILLIS;
constexpr double STEP_50MS = 50 * RATE; // 0.25 degrees
constexpr double DEG = PI / 180.0;

struct SlewCase
{
    const char* name;
    double current;
    double target;
    long stepMs;
    double center;
    double expected;
};

std::ostream& operator<<(std::ostream& os, const SlewCase& c)
{
    return os << c.name;
}

class GetNewPosTest : public ::testing::TestWithParam<SlewCase>
{
};

TEST_P(GetNewPosTest, StepsAlongTheShorterWayAndLandsOnTheTarget)
{
    const SlewCase& c = GetParam();
    const Radians result =
        ActivityDoControl::GetNewPos(Radians(c.current), Radians(c.target), Radians(RATE),
                                     std::chrono::milliseconds(c.stepMs), Radians(c.center));
    EXPECT_NEAR(result.Get(), c.expected, 1e-15);
}

// Landing on the target must give the target's own value, bit for bit.
TEST(GetNewPos, LandsExactlyOnTheTargetValue)
{
    for (const double target : {1.001, 0.1 * DEG, -0.1, 350.0 * DEG}) {
        const double center = target < 0 ? 0.0 : PI;
        const Radians result = ActivityDoControl::GetNewPos(
            Radians(target - 0.001), Radians(target), Radians(RATE), 50ms, Radians(center));
        EXPECT_EQ(result.Get(), target);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Slew, GetNewPosTest,
    ::testing::Values(
        SlewCase{"OneStepTowardAFarTarget", 0.0, 1.0, 50, PI, STEP_50MS},
        SlewCase{"StepIsRateTimesElapsedTime", 0.5, 1.5, 120, PI, 0.5 + 120 * RATE},
        SlewCase{"From10To350DegreesGoesThroughZero", 10 * DEG, 350 * DEG, 50, PI,
                 10 * DEG - STEP_50MS},
        SlewCase{"From1To359DegreesWrapsBelowZero", 0.1 * DEG, 359 * DEG, 50, PI,
                 TWO_PI + 0.1 * DEG - STEP_50MS},
        SlewCase{"From359To1DegreesWrapsAbove2Pi", 359.9 * DEG, 0.1 * DEG, 50, PI, 0.1 * DEG},
        SlewCase{"DeltaExactlyPiGoesTheNegativeWay", 0.0, PI, 50, PI, TWO_PI - STEP_50MS},
        SlewCase{"RemainingDistanceBelowOneStepLandsOnTarget", 1.0, 1.001, 50, PI, 1.001},
        SlewCase{"DeltaZeroStays", 2.0, 2.0, 50, PI, 2.0},
        SlewCase{"ZeroStepStays", 2.0, 3.0, 0, PI, 2.0},
        SlewCase{"LongStepIsClampedAtTarget", 0.0, 3.0, 100000, PI, 3.0},
        SlewCase{"NegativeAltitudeStaysNegative", 0.0, -0.1, 50, 0.0, -STEP_50MS},
        SlewCase{"NegativeAltitudeTargetIsReachedAsItIs", -0.098, -0.1, 50, 0.0, -0.1},
        SlewCase{"AltitudeAboveTheHorizonUnchanged", 0.2, 0.7, 50, 0.0, 0.2 + STEP_50MS}),
    [](const ::testing::TestParamInfo<SlewCase>& p) { return std::string(p.param.name); });

/// The control cycle with a state machine that never runs and a conversion of the test's own.
class ControlCycle : public ::testing::Test
{
protected:
    using Steady = std::chrono::steady_clock::time_point;

    ControlCycle() : m_sm(m_io, m_context, m_queue) {}

    ActivityDoControl& Control(ActivityDoControl::Converter convert = {})
    {
        if (!convert) {
            convert = [](const quorin::astrel::EquatorialPosition& p,
                         const quorin::astrel::TimePoint&) {
                return HorizonPositionYent(p.GetDec(), p.GetRa());
            };
        }
        m_control = std::make_unique<ActivityDoControl>("DoControl", m_sm, m_sim.Data(),
                                                        std::move(convert));
        m_control->Begin();
        return *m_control;
    }
    void CycleAt(std::chrono::milliseconds t)
    {
        m_control->Cycle(std::chrono::system_clock::now(), m_start + t);
    }
    /// Follows \p target with the control cycle on a thread of its own (1 ms of clock a cycle),
    /// runs \p command after a delay that varies with \p round, then lets the cycle run 1 ms
    /// more and joins it.
    template <typename Command>
    void RaceTheControlThread(const quorin::astrel::EquatorialPosition& target, int round,
                              Command command)
    {
        auto& data = m_sim.Data();
        data.SetTargetRaDec(target);
        data.SetTargetRaDecValidity(true);
        std::atomic<bool> stop{false};
        std::thread control([&] {
            auto t = 0ms;
            while (!stop) {
                CycleAt(t += 1ms);
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        command();
        std::this_thread::sleep_for(1ms);
        stop = true;
        control.join();
    }

    vexapktest::Simulator m_sim;
    boost::asio::io_context m_io;
    chartix::EventQueue m_queue;
    chartix::Context m_context;
    fenno::SMAdapter m_sm;
    std::unique_ptr<ActivityDoControl> m_control;
    Steady m_start = std::chrono::steady_clock::now();
};

TEST_F(ControlCycle, FirstCycleRecordsTheTimeThenStepsByTheElapsedTime)
{
    m_sim.Data().SetTargetAltAz(AltAz(0.0, 1.0));
    Control();
    CycleAt(0ms);
    EXPECT_EQ(m_sim.Data().GetCurrentAltAz().GetAz().Get(), 0.0);
    CycleAt(80ms);
    EXPECT_NEAR(m_sim.Data().GetCurrentAltAz().GetAz().Get(), 80 * RATE, 1e-15);
}

// After a pause without a valid target the axes resume at the slew rate: no jump covering the
// pause.
TEST_F(ControlCycle, NoJumpAfterAPauseWithoutTarget)
{
    m_sim.Data().SetTargetAltAz(AltAz(0.0, 1.0));
    Control();
    CycleAt(0ms);
    CycleAt(50ms);
    const double before = m_sim.Data().GetCurrentAltAz().GetAz().Get();
    m_sim.Data().SetTargetAltAzValidity(false);
    CycleAt(100ms);
    CycleAt(5000ms);
    m_sim.Data().SetTargetAltAzValidity(true);
    CycleAt(10000ms); // records the time only
    EXPECT_EQ(m_sim.Data().GetCurrentAltAz().GetAz().Get(), before);
    CycleAt(10050ms);
    EXPECT_NEAR(m_sim.Data().GetCurrentAltAz().GetAz().Get(), before + STEP_50MS, 1e-15);
}

// A new run of the activity continues from where the axes are.
TEST_F(ControlCycle, ARunStartsFromTheStoredCurrentPosition)
{
    m_sim.Data().SetCurrentAltAz(AltAz(0.3, 2.0));
    m_sim.Data().SetTargetAltAz(AltAz(0.3, 2.5));
    Control();
    CycleAt(0ms);
    CycleAt(50ms);
    EXPECT_NEAR(m_sim.Data().GetCurrentAltAz().GetAz().Get(), 2.0 + STEP_50MS, 1e-15);
    EXPECT_EQ(m_sim.Data().GetCurrentAltAz().GetAlt().Get(), 0.3);
}

TEST_F(ControlCycle, AValidEquatorialTargetBecomesTheHorizontalTarget)
{
    m_sim.Data().SetTargetRaDec(RaDec(1.25, 0.5)); // converted here to alt 0.5, az 1.25
    m_sim.Data().SetTargetRaDecValidity(true);
    Control();
    CycleAt(0ms);
    EXPECT_TRUE(m_sim.Data().GetTargetAltAzValidity());
    EXPECT_EQ(m_sim.Data().GetTargetAltAz().GetAz().Get(), 1.25);
    EXPECT_EQ(m_sim.Data().GetTargetAltAz().GetAlt().Get(), 0.5);
}

// A move acknowledged on the main thread while the control thread converts the equatorial
// target it read before must stand: the conversion may not overwrite it.
TEST_F(ControlCycle, AMoveAcknowledgedDuringAConversionIsNotOverwritten)
{
    m_sim.Data().SetTargetRaDec(RaDec(1.25, 0.5));
    m_sim.Data().SetTargetRaDecValidity(true);
    auto& data = m_sim.Data();
    std::atomic<bool> commanded{false};
    Control([&](const quorin::astrel::EquatorialPosition& p, const quorin::astrel::TimePoint&) {
        if (!commanded.exchange(true)) {
            // The main thread's MovingTo, between the control thread's read and its store.
            std::thread main([&] {
                data.SetTargetRaDecValidity(false);
                data.MergeTargetAltAz(AltAzOptional{Radians(0.7), std::nullopt});
                data.SetTargetAltAzValidity(true);
            });
            main.join();
        }
        return HorizonPositionYent(p.GetDec(), p.GetRa());
    });
    CycleAt(0ms);
    CycleAt(50ms);
    CycleAt(100ms);
    EXPECT_FALSE(data.GetTargetRaDecValidity());
    EXPECT_EQ(data.GetTargetAltAz().GetAlt().Get(), 0.7);
    // The axes head for the commanded altitude.
    EXPECT_NEAR(data.GetCurrentAltAz().GetAlt().Get(), STEP_50MS, 1e-15);
}

// The same with both threads running freely: whenever the move is acknowledged, the target the
// control thread ends on is the commanded one.
TEST_F(ControlCycle, AMoveRacingTheControlThreadIsNeverLost)
{
    auto& data = m_sim.Data();
    Control();
    for (int round = 0; round < 200; ++round) {
        RaceTheControlThread(RaDec(1.25, 0.5), round, [&] {
            data.SetTargetRaDecValidity(false);
            data.MergeTargetAltAz(AltAzOptional{Radians(0.7), Radians(0.1 + round * 1e-3)});
        });
        ASSERT_EQ(data.GetTargetAltAz().GetAz().Get(), 0.1 + round * 1e-3) << "round " << round;
    }
}

// A stop while the control thread steps toward an equatorial target leaves the axes where they
// were when it returned: no step stored meanwhile is left ahead of the new target.
TEST_F(ControlCycle, AStopRacingTheControlThreadHoldsTheAxesWhereTheyStood)
{
    auto& data = m_sim.Data();
    Control();
    for (int round = 0; round < 200; ++round) {
        std::optional<HorizonPositionYent> stoppedAt;
        RaceTheControlThread(RaDec(1.25 + round * 1e-3, 0.5), round, [&] {
            data.StopAtCurrentAltAz();
            stoppedAt = data.GetCurrentAltAz();
        });
        ASSERT_EQ(data.GetCurrentAltAz().GetAlt().Get(), stoppedAt->GetAlt().Get())
            << "round " << round;
        ASSERT_EQ(data.GetCurrentAltAz().GetAz().Get(), stoppedAt->GetAz().Get())
            << "round " << round;
        ASSERT_EQ(data.GetTargetAltAz().GetAz().Get(), stoppedAt->GetAz().Get())
            << "round " << round;
    }
}

} // namespace
