// The signal watcher across processes: a signal sent from another process becomes the watcher's
// event on the loop thread, and once one was delivered a further one does not kill the program
// while it stops, also when the watcher is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildProcess;

const std::string CHART = std::string(FENNO_TEST_CHARTS) + "/signal.scxml";

class SignalFromAnotherProcess : public ::testing::TestWithParam<int>
{
};

TEST_P(SignalFromAnotherProcess, BecomesCtrlCOnTheLoopThreadAndTheProgramEndsCleanly)
{
    ChildProcess child(FENNO_SIGNAL_PROBE, {CHART});
    ASSERT_TRUE(child.waitFor("ready", 10s));
    child.kill(GetParam());
    EXPECT_EQ(child.waitFor("StdCmds.CtrlC", 10s),
              std::optional<std::string>(" on the loop thread"));
    EXPECT_EQ(child.waitFor("state ", 10s), std::optional<std::string>("Stopped"));
    EXPECT_EQ(child.exitCode(10s), std::optional<int>(0));
}

// The first signal is taken and the watcher is gone (the program stops): a second one, as from a
// Ctrl-C pressed twice, is dropped rather than ending the program by the signal.
TEST_P(SignalFromAnotherProcess, ASecondOneWhileTheProgramStopsDoesNotKillIt)
{
    ChildProcess child(FENNO_SIGNAL_PROBE, {CHART, "linger"});
    ASSERT_TRUE(child.waitFor("ready", 10s));
    child.kill(GetParam());
    ASSERT_TRUE(child.waitFor("removed", 10s));
    child.kill(SIGINT);
    child.kill(SIGTERM);
    child.writeLine("end");
    EXPECT_EQ(child.exitCode(10s), std::optional<int>(0))
        << "wait status " << child.wait(0s).value_or(-1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalFromAnotherProcess, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

} // namespace
