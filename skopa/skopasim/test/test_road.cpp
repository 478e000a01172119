// The road of one preset through both simulators, each a real program in a child process on one
// private online database: an instrument's Preset to skopasim, printed and forwarded to
// vexapksim, answered "OK" after vexapksim took it; vexapksim's target topic carries the
// converted target, its current position converges on it, both are mirrored, and both
// programs' states are in the database.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "simulatorFixture.hpp"

namespace
{

using namespace skopasimtest;

// The site's latitude: a target next to the south celestial pole stands at about this altitude,
// due south (azimuth 0, counted from south through east), whatever the time.
constexpr double SITE_LATITUDE = -0.42916442029356683;
constexpr double NEAR_SOUTH_POLE = -1.5690509975429023; // -89.9 degrees
constexpr double POLE_OFFSET = 0.0035;                  // 0.1 degree and some margin

// The difference of two azimuths, in (-pi, pi].
double AzimuthDifference(double a, double b)
{
    double d = std::fmod(a - b, 2 * M_PI);
    if (d > M_PI) {
        d -= 2 * M_PI;
    } else if (d <= -M_PI) {
        d += 2 * M_PI;
    }
    return d;
}

TEST(PresetRoad, ReachesThePointingKernelWhoseAxesConvergeOnTheConvertedTarget)
{
    Simulator sim;
    PointingKernel kernel(sim.Db());
    PositionRecorder target(12781);
    PositionRecorder current(12782);
    // vexapksim publishes nothing until it has a target; the subscribers join meanwhile, and a
    // late joiner only misses the first samples of a stream that goes on every 50 ms.

    auto commands = sim.Commands();
    EXPECT_EQ(commands->Preset(PresetArgs(braskinsif::PRESET, 2.5, NEAR_SOUTH_POLE, "pole")), "OK");

    // The converted target, not the preset's right ascension and declination.
    ASSERT_TRUE(Eventually([&] {
        const auto last = target.Last();
        return last && std::abs(last->alt + SITE_LATITUDE) < POLE_OFFSET;
    }));
    const auto goal = *target.Last();
    EXPECT_LT(std::abs(AzimuthDifference(goal.az, 0)), POLE_OFFSET) << goal.az;

    // The axes reach it (a 25-degree slew at 5 degrees a second) and follow it.
    EXPECT_TRUE(Eventually(
        [&] {
            const auto at = current.Last();
            const auto aim = target.Last();
            return at && aim && std::abs(at->alt - aim->alt) < 1e-4 &&
                   std::abs(AzimuthDifference(at->az, aim->az)) < 1e-4;
        },
        20s));
    EXPECT_TRUE(
        Eventually([&] { return kernel.Point("mon/state") == "On::Operational::Tracking"; }));

    // Both positions are mirrored as [alt, az].
    for (const auto& [uri, topic] : {std::make_pair(PointingKernel::TARGET_MIRROR, &target),
                                     std::make_pair(PointingKernel::CURRENT_MIRROR, &current)}) {
        SCOPED_TRACE(uri);
        const auto mirrored = kernel.Mirrored(uri);
        ASSERT_TRUE(mirrored);
        EXPECT_NEAR(mirrored->first, topic->Last()->alt, 1e-3);
        EXPECT_LT(std::abs(AzimuthDifference(mirrored->second, topic->Last()->az)), 1e-3);
    }
    EXPECT_EQ(sim.Point("mon/state"), "On;On::Operational");

    ASSERT_EQ(sim.Exit(), 0);
    const std::string out = sim.Out();
    for (const char* line :
         {"== Preset command arguments: \n", "   command : 1\n", "   ra      : 2.5\n",
          "   dec     : -1.56905\n", "   obj name: pole\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
    EXPECT_EQ(kernel.Exit(), 0);
}

} // namespace
