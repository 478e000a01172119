// vexapksim's command line and configuration, run to its end in a child process on a private
// store: help, version, and an endpoint that is not a URI.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelDataPointProvider.hpp>

#include "TirelFixture.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildOptions;
using skopa::testsupport::runProgram;

skopa::testsupport::ProgramResult RunKernel(const std::vector<std::string>& args)
{
    ChildOptions options;
    options.env = {"SKOPA_RESOURCE_PATH=" VEXAPK_RESOURCES, "DORSK_CONFIG_PATH="};
    options.cwd = ::testing::TempDir();
    return runProgram(skopa::testsupport::programFolder() + "/vexapksim", args, options, 20s);
}

class CommandLine : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dorsktest::UseFreshStore(false)); }
    static std::string Listed() { return dorsktest::RunTool({"list", "dorsk.tirel:/vexa/"}).out; }
};

TEST_F(CommandLine, VersionIsPrintedAndNothingStarts)
{
    const auto result = RunKernel({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "0.1.0-pre1\n");
    EXPECT_EQ(result.err.find("Application quorin::vexapk started."), std::string::npos);
    EXPECT_EQ(Listed(), "");
}

TEST_F(CommandLine, HelpListsTheOptions)
{
    const auto result = RunKernel({"-h"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option : {"--help", "--version", "--proc-name", "--log-level",
                               "--log-prop-file", "--config", "--tirel-prefix"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ((result.out + result.err).find("Application quorin::vexapk started."),
              std::string::npos);
}

// Before any point is written.
TEST_F(CommandLine, AnEndpointThatIsNoUriEndsWithExitCodeOne)
{
    const std::string config = ::testing::TempDir() + "/bad-endpoint.yaml";
    std::ofstream(config) << "app:\n  cfg:\n    req:\n      endpoint: \"kavu.rr://bad host:x/\"\n";
    const auto result = RunKernel({"-c", config});
    EXPECT_EQ(result.exitCode, 1);
    const std::string all = result.out + result.err;
    EXPECT_NE(all.find(", ERROR, "), std::string::npos) << all;
    EXPECT_EQ(Listed(), "");
}

} // namespace
