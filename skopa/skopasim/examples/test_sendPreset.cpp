// The example program run as the README runs it, against both simulators, each a real program
// in a child process on one private online database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "simulatorFixture.hpp"

namespace
{

using namespace skopasimtest;

skopa::testsupport::ProgramResult SendPreset(const std::vector<std::string>& args)
{
    return skopa::testsupport::runProgram(
        skopa::testsupport::programFolder() + "/skopasim_send_preset", args, {}, 80s);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct Printed
{
    double targetAlt, targetAz, currentAlt, currentAz;
};

// A position line: "<t> s  target  alt <a> az <z>  current alt <a> az <z>".
std::optional<Printed> PositionLine(const std::string& line)
{
    Printed p{};
    double t = 0;
    if (std::sscanf(line.c_str(), "%lf s target alt %lf az %lf current alt %lf az %lf", &t,
                    &p.targetAlt, &p.targetAz, &p.currentAlt, &p.currentAz) != 5) {
        return std::nullopt;
    }
    return p;
}

TEST(SendPresetExample, SendsThePresetAndFollowsTheAxesOntoThePublishedTarget)
{
    Simulator sim;
    PointingKernel kernel(sim.Db());
    const std::string uri = sim.Uri("Commands");

    // A target next to the south celestial pole stands above the site's horizon at any time,
    // about 25 degrees from where the axes start: a few seconds of slew.
    const auto run = SendPreset({"--uri", uri, "2.5", "-1.569", "pole"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = Lines(run.out);
    ASSERT_GE(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "Preset \"pole\" (ra 2.5, dec -1.569 rad) to " + uri + ": OK");
    EXPECT_EQ(lines.back().rfind("The axes are on the target after ", 0), 0u) << run.out;

    // The axes moved: a position printed on the way is far from the target, the last one on it.
    std::vector<Printed> positions;
    double farthest = 0;
    for (const auto& line : lines) {
        if (auto p = PositionLine(line)) {
            positions.push_back(*p);
            farthest = std::max(farthest, std::abs(p->targetAlt - p->currentAlt));
        }
    }
    ASSERT_GE(positions.size(), 2u) << run.out;
    const auto& last = positions.back();
    EXPECT_GT(farthest, 0.1) << run.out;
    EXPECT_NEAR(last.currentAlt, last.targetAlt, 1e-4);
    EXPECT_NEAR(last.currentAz, last.targetAz, 1e-4);

    // What it printed is what vexapksim published and mirrored: a target near the pole, whose
    // altitude is the site's latitude with the sign changed.
    EXPECT_NEAR(last.targetAlt, 0.4292, 0.005);
    const auto mirrored = kernel.Mirrored(PointingKernel::TARGET_MIRROR);
    ASSERT_TRUE(mirrored);
    EXPECT_NEAR(mirrored->first, last.targetAlt, 1e-3);
    EXPECT_TRUE(
        Eventually([&] { return kernel.Point("mon/state") == "On::Operational::Tracking"; }));

    ASSERT_EQ(sim.Exit(), 0);
    EXPECT_NE(sim.Out().find("   obj name: pole\n"), std::string::npos) << sim.Out();
    EXPECT_EQ(kernel.Exit(), 0);
}

TEST(SendPresetExample, ARefusedPresetEndsWithTheSimulatorsCauseAndExitCodeOne)
{
    Simulator sim;
    const auto run = SendPreset({"--uri", sim.Uri("Commands"), "1.5", "nan"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the preset failed: Preset: dec is not a finite number (nan) (code 0)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Published positions"), std::string::npos) << run.out;
    ASSERT_EQ(sim.Exit(), 0);
}

} // namespace
