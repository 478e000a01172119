// A preset through the simulator while the pointing-kernel simulator restarts: the forward
// connects as the new vexapksim binds its socket, before its services are registered, and the
// kernel's server holds the forwarded preset until they are, rather than answering that it has
// no such service. The preset is answered by the kernel.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "simulatorFixture.hpp"

namespace
{

using namespace skopasimtest;

TEST(KernelRestart, APresetMadeWhileTheKernelStartsAgainIsAnsweredOk)
{
    Simulator sim;
    auto kernel = std::make_unique<PointingKernel>(sim.Db());
    auto commands = sim.Commands();
    EXPECT_EQ(commands->Preset(PresetArgs(braskinsif::PRESET, 1.0, -0.5, "before")), "OK");

    ASSERT_EQ(kernel->Exit(), 0);
    kernel.reset();
    // Sent while no kernel serves: the forward waits for its connection.
    auto during = sim.Commands();
    auto preset = std::async(std::launch::async, [&] {
        try {
            return during->Preset(PresetArgs(braskinsif::PRESET, 1.5, -0.6, "during"));
        } catch (const braskinsif::GeneralException& e) {
            return "GeneralException " + e.getDesc();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    std::this_thread::sleep_for(300ms);
    kernel = std::make_unique<PointingKernel>(sim.Db());
    ASSERT_EQ(preset.wait_for(30s), std::future_status::ready);
    // Answered by the kernel: accepted, or refused by its chart while that still initialises
    // (it registers its services before its chart has reached its operational state); never
    // "No service registered".
    const std::string answer = preset.get();
    EXPECT_TRUE(answer == "OK" ||
                answer == "GeneralException Preset refused by vexapksim: Request rejected in "
                          "state On::Initialising")
        << answer;
    EXPECT_EQ(commands->Preset(PresetArgs(braskinsif::PRESET, 2.0, -0.7, "after")), "OK");
    EXPECT_EQ(kernel->Exit(), 0);
    EXPECT_EQ(sim.Exit(), 0);
}

} // namespace
