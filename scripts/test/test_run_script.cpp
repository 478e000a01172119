// scripts/run.sh as a user calls it: which program it starts with which arguments, on a build
// folder of stand-in programs that print how they were called; and the real server behind it.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Files.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::TempFolder;

const std::string SCRIPT = std::string(SKOPA_SOURCE_DIR) + "/scripts/run.sh";

// A program of the stand-in build: prints its name, its argument count and its arguments.
const std::string ECHO_PROGRAM = "#!/usr/bin/env bash\n"
                                 "echo \"$(basename \"$0\") [$#]${*:+ $*}\"\n";

/// A build folder whose programs are stand-ins. vexapksim stays until it is stopped, and
/// skopasim ends only once vexapksim has printed, so that both lines are there whichever the
/// simulators' script stops first.
class StandInBuild : public TempFolder
{
public:
    StandInBuild() : TempFolder("run-script-build")
    {
        program("skopanimbe", ECHO_PROGRAM);
        program("dorsktirel", "#!/usr/bin/env bash\nexit 0\n");
        program("vexapksim", ECHO_PROGRAM + "touch \"$(dirname \"$0\")/../vexapksim.ran\"\n"
                                            "exec sleep 30\n");
        program("skopasim", "#!/usr/bin/env bash\n"
                            "for _ in $(seq 1000); do\n"
                            "    [ -e \"$(dirname \"$0\")/../vexapksim.ran\" ] && break\n"
                            "    sleep 0.01\n"
                            "done\n" +
                                ECHO_PROGRAM);
    }

    void program(const std::string& name, const std::string& text) const
    {
        const std::string path = write("bin/" + name, text);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
};

/// Runs the script with `args` from the folder `caller` on the build folder `build`.
skopa::testsupport::ProgramResult runScript(const std::string& build, const std::string& caller,
                                            std::vector<std::string> args)
{
    args.insert(args.begin(), SCRIPT);
    skopa::testsupport::ChildOptions options;
    options.cwd = caller;
    options.env = {"BUILD_DIR=" + build, "SKOPA_RESOURCE_PATH=", "DORSK_CONFIG_PATH=",
                   "DORSK_TIREL_DB=" + build + "/tirel.db", "DORSK_TIREL_REDIS="};
    return skopa::testsupport::runProgram("/bin/bash", args, options, 30s);
}

struct RunCase
{
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> ran; // the lines of the stand-ins, in any order
    std::string errHas;           // a part of standard error; "": none expected
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::string> programLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::string line;
    for (char ch : out) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (line.rfind("prepare: ", 0) != 0) { // the simulators' preparation talks too
            lines.push_back(line);
        }
        line.clear();
    }
    return lines;
}

class RunScript : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(RunScript, StartsTheRightProgramWithTheRightArguments)
{
    const RunCase& c = GetParam();
    StandInBuild build;
    TempFolder caller("run-script-caller");
    const auto r = runScript(build.path(), caller.path(), c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    auto ran = programLines(r.out);
    std::sort(ran.begin(), ran.end());
    auto expected = c.ran;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ran, expected) << r.out;
    if (c.errHas.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, RunScript,
    ::testing::Values(
        RunCase{"ServerByDefault", {}, 0, {"skopanimbe [0]"}, ""},
        RunCase{"ServerByName", {"server", "-l", "DEBUG"}, 0, {"skopanimbe [2] -l DEBUG"}, ""},
        RunCase{
            "OptionsFirstGoToTheServer", {"-c", "my.yaml"}, 0, {"skopanimbe [2] -c my.yaml"}, ""},
        RunCase{"HelpGoesToTheServer", {"--help"}, 0, {"skopanimbe [1] --help"}, ""},
        RunCase{"AWordAfterAnOptionIsTheServers",
                {"-n", "server", "simulators"},
                0,
                {"skopanimbe [3] -n server simulators"},
                ""},
        RunCase{"Simulators",
                {"simulators"},
                0,
                {"vexapksim [2] --config config/vexapksim/config.yaml",
                 "skopasim [2] --config config/skopasim/config.yaml"},
                ""},
        RunCase{"SimulatorsRefuseOptions",
                {"simulators", "-c", "x.yaml"},
                2,
                {},
                "run: the simulators take no options here (given: -c x.yaml)"},
        RunCase{"UnknownJob", {"serve"}, 2, {}, "run: unknown job 'serve'"}),
    [](const ::testing::TestParamInfo<RunCase>& p) { return std::string(p.param.name); });

TEST(RunScriptServer, RunsTheRealServerWithTheCallersOptionsAndFiles)
{
    TempFolder build("run-script-build");
    std::filesystem::create_directories(build.file("bin"));
    std::filesystem::create_symlink(SKOPANIMBE_PROGRAM, build.file("bin/skopanimbe"));
    TempFolder caller("run-script-caller");

    const auto version = runScript(build.path(), caller.path(), {"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "0.1.0-pre1\n");

    // A file named relative to the caller's folder is the caller's, though the server runs in
    // a folder of the build: this one is found, and refused for its unknown member.
    caller.write("my.yaml", "app:\n  cfg.nope: x\n");
    const auto config = runScript(build.path(), caller.path(), {"-c", "my.yaml"});
    EXPECT_EQ(config.exitCode, 1);
    EXPECT_NE((config.out + config.err)
                  .find("Loading config file my.yaml: Member cfg.nope not defined in node app"),
              std::string::npos)
        << config.out << config.err;
}

} // namespace
