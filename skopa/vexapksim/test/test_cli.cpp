// vexapksim's command line and configuration, run to its end in a child process on a private
// store: help, version, a configuration file that cannot be loaded, an endpoint that is not a
// URI, a store that cannot be opened.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelDataPointProvider.hpp>

#include "FileWriteLock.hpp"
#include "TirelFixture.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Files.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildOptions;
using skopa::testsupport::runProgram;

skopa::testsupport::ProgramResult RunKernel(const std::vector<std::string>& args,
                                            const std::vector<std::string>& env = {})
{
    ChildOptions options;
    options.env = {"SKOPA_RESOURCE_PATH=" VEXAPK_RESOURCES, "DORSK_CONFIG_PATH="};
    options.env.insert(options.env.end(), env.begin(), env.end());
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

// A configuration file that cannot be loaded: the loading's ERROR line, then the program's, of
// the same text, before anything is started.
TEST_F(CommandLine, AConfigurationFileThatCannotBeLoadedGivesTheLoadingsErrorAndTheProgramsOwn)
{
    const std::string config = ::testing::TempDir() + "/unknown-key.yaml";
    std::ofstream(config) << "app:\n  cfg.nope: x\n";
    for (const auto& [file, cause] :
         {std::make_pair(std::string("absent.yaml"),
                         std::string("Configuration file absent.yaml not found")),
          std::make_pair(config, std::string("Member cfg.nope not defined in node app"))}) {
        SCOPED_TRACE(file);
        const auto result = RunKernel({"-c", file});
        EXPECT_EQ(result.exitCode, 1);
        const std::string all = result.out + result.err;
        const std::string line = ", ERROR, vexapksim/";
        const std::string text = "Loading config file " + file + ": " + cause + " \n";
        std::vector<std::string> errors;
        for (std::size_t at = all.find(line); at != std::string::npos;
             at = all.find(line, at + 1)) {
            errors.push_back(all.substr(at, all.find('\n', at) + 1 - at));
        }
        ASSERT_EQ(errors.size(), 2u) << all;
        for (const auto& error : errors) {
            EXPECT_EQ(error.substr(error.find(", ", line.size()) + 2), text) << all;
        }
        EXPECT_EQ(all.find("Application quorin::vexapk started."), std::string::npos) << all;
    }
    EXPECT_EQ(Listed(), "");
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

// A store that cannot be opened at start (a new file, which must be set up, under another
// process's write lock, here this one's; a file the program cannot reach) ends the start with one
// ERROR line that names the file and the cause, and exit code 1.
TEST_F(CommandLine, AStoreThatCannotBeOpenedEndsTheStartWithOneErrorLineNamingIt)
{
    skopa::testsupport::TempFolder folder("vexapksim-store");
    const std::string fresh = folder.file("fresh.db");
    const std::string unreachable = folder.write("plain", "not a folder") + "/tirel.db";
    const std::string config = folder.write(
        "config.yaml", "app:\n  cfg:\n    req:\n      endpoint: \"kavu.rr://127.0.0.1:" +
                           std::to_string(skopa::testsupport::freeTcpPort()) + "/\"\n");
    dorsktest::FileWriteLock lock(fresh);
    for (const auto& [file, cause] : {std::make_pair(fresh, std::string("database is locked")),
                                      std::make_pair(unreachable,
                                                     std::string("unable to open database file"))}) {
        SCOPED_TRACE(file);
        const auto result = RunKernel(
            {"-c", config}, {"DORSK_TIREL_DB=" + file, "DORSK_TIREL_BUSY_TIMEOUT_MS=500"});
        EXPECT_EQ(result.exitCode, 1);
        const std::string all = result.out + result.err;
        std::size_t errors = 0;
        for (std::size_t at = all.find(", ERROR, "); at != std::string::npos;
             at = all.find(", ERROR, ", at + 1)) {
            ++errors;
        }
        EXPECT_EQ(errors, 1u) << all;
        EXPECT_NE(all.find("'" + file + "'"), std::string::npos) << all;
        EXPECT_NE(all.find(cause), std::string::npos) << all;
    }
}

} // namespace
