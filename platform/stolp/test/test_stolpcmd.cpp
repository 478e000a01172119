// stolpcmd run as the shell runs it, against the test server process: what it prints on each
// stream and its exit code, for a reply, the service's refusal, a time-out, a refused
// connection, middleware errors and usage errors.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StolpPeer.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using stolp::test::Peer;

// Runs stolpcmd with \p args to its end (at most 20 s), keeping both output streams.
skopa::testsupport::ProgramResult stolpcmd(const std::vector<std::string>& args)
{
    return skopa::testsupport::runProgram(skopa::testsupport::programFolder() + "/stolpcmd", args,
                                          {}, std::chrono::seconds(20));
}

struct ToolCase
{
    const char* name;
    std::vector<std::string> args; // "@<service>" stands for the test service's URI
    int exitCode;
    std::string out;    // exactly
    std::string errHas; // a part of standard error ("" : standard error is empty)
};

void PrintTo(const ToolCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::string> resolve(const std::vector<std::string>& args)
{
    std::vector<std::string> resolved;
    for (const auto& a : args) {
        if (a == "@refused") {
            resolved.push_back(
                "kavu.rr://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort()) +
                "/test/AsyncStdCmds/echo");
        } else {
            resolved.push_back(a.rfind('@', 0) == 0 ? Peer::instance().uri(a.substr(1)) : a);
        }
    }
    return resolved;
}

class Stolpcmd : public testing::TestWithParam<ToolCase>
{
};

TEST_P(Stolpcmd, printsTheReplyOrTheErrorOnItsStreamWithItsExitCode)
{
    const ToolCase& c = GetParam();
    const auto outcome = stolpcmd(resolve(c.args));
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    if (c.errHas.empty()) {
        EXPECT_EQ(outcome.err, "");
    } else {
        EXPECT_NE(outcome.err.find(c.errHas), std::string::npos) << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stolp, Stolpcmd,
    testing::Values(
        ToolCase{"reply", {"@AsyncStdCmds/echo", "GetState"}, 0, "GetState\n", ""},
        ToolCase{"replyOfTheSynchronousForm", {"@StdCmds/echo", "Exit"}, 0, "Exit\n", ""},
        ToolCase{"logLevelOfALogger",
                 {"@AsyncStdCmds/echo", "SetLogLevel", "DEBUG", "fenno.sm"},
                 0,
                 "DEBUG/fenno.sm\n",
                 ""},
        ToolCase{"logLevelOfTheProgram",
                 {"--timeout", "3000", "@AsyncStdCmds/echo", "SetLogLevel", "WARN"},
                 0,
                 "WARN/\n",
                 ""},
        ToolCase{"declaredRefusal",
                 {"@AsyncStdCmds/echo", "SetLogLevel", "LOUD"},
                 1,
                 "",
                 "SetLogLevel refused: Unknown log level: LOUD (code 0)"},
        // The time-out covers loading the middleware and connecting too: on a loaded machine
        // these alone took more than a second, so the reply that never comes is given five, and
        // the failure must still be that reply's, not the connection's.
        ToolCase{"timeout",
                 {"-t", "5000", "@AsyncStdCmds/silent", "GetStatus"},
                 1,
                 "",
                 "GetStatus: timeout, no reply within 5000 ms"},
        ToolCase{"refusedConnection",
                 {"-t", "300", "@refused", "GetState"},
                 1,
                 "",
                 "no connection to 127.0.0.1:"},
        ToolCase{"unhandledRemoteFailure",
                 {"@AsyncStdCmds/other", "Reset"},
                 1,
                 "",
                 "Reset failed: Code:7 Message:other Reset"},
        // The server knows only the number the name hashes to: the tool names what it asked for.
        ToolCase{"noSuchService",
                 {"@nobody", "GetState"},
                 1,
                 "",
                 "GetState failed: no service 'test/nobody' at kavu.rr://127.0.0.1:"},
        ToolCase{"unknownMethod", {"@AsyncStdCmds/echo", "Shutdown"}, 1, "", "unknown method"},
        ToolCase{"argumentOfAQuery", {"@AsyncStdCmds/echo", "Stop", "now"}, 1, "", "no argument"},
        ToolCase{"logLevelWithoutLevel",
                 {"@AsyncStdCmds/echo", "SetLogLevel"},
                 1,
                 "",
                 "SetLogLevel takes LEVEL"},
        ToolCase{"badTimeout", {"-t", "soon", "@AsyncStdCmds/echo", "GetState"}, 1, "", "time-out"},
        // No time at all can never reach a live service: a usage error, not a failed call.
        ToolCase{"zeroTimeout",
                 {"-t", "0", "@AsyncStdCmds/echo", "GetState"},
                 1,
                 "",
                 "stolpcmd: invalid time-out '0' (milliseconds, 1 to 2147483647)\nusage:"},
        ToolCase{"zeroTimeoutWithEquals",
                 {"--timeout=0", "@AsyncStdCmds/echo", "GetState"},
                 1,
                 "",
                 "invalid time-out '0'"},
        ToolCase{"shortestTimeout", {"-t", "1", "@refused", "GetState"}, 1, "", "within 1 ms"},
        ToolCase{"notAUri", {"here", "GetState"}, 1, "", "invalid URI 'here'"},
        ToolCase{"nothing", {}, 1, "", "usage: stolpcmd"}),
    [](const testing::TestParamInfo<ToolCase>& param) { return std::string(param.param.name); });

TEST(StolpcmdHelp, printsTheUsageOnStandardOutput)
{
    const auto outcome = stolpcmd({"--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out.rfind("usage: stolpcmd [--timeout MS] URI METHOD [LEVEL [LOGGER]]", 0),
              0u);
    EXPECT_EQ(outcome.err, "");
}

} // namespace
