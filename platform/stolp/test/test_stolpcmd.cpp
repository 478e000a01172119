// stolpcmd run as the shell runs it, against the test server process: what it prints on each
// stream and its exit code, for a reply, the service's refusal, a time-out, a refused
// connection, middleware errors and usage errors.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StolpPeer.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using stolp::test::Peer;

struct Outcome
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs stolpcmd with \p args to its end (at most 20 s), keeping both output streams.
Outcome stolpcmd(const std::vector<std::string>& args)
{
    const std::string program = skopa::testsupport::programFolder() + "/stolpcmd";
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    if (open > 0) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

struct ToolCase
{
    const char* name;
    std::vector<std::string> args; // "@<service>" stands for the test service's URI
    int exitCode;
    std::string out;    // exactly
    std::string errHas; // a part of standard error ("" : standard error is empty)
};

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
    const Outcome outcome = stolpcmd(resolve(c.args));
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
        ToolCase{"timeout",
                 {"-t", "1000", "@AsyncStdCmds/silent", "GetStatus"},
                 1,
                 "",
                 "GetStatus: timeout, no reply within 1000 ms"},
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
        ToolCase{"noSuchService", {"@nobody", "GetState"}, 1, "", "GetState failed: Code:3"},
        ToolCase{"unknownMethod", {"@AsyncStdCmds/echo", "Shutdown"}, 1, "", "unknown method"},
        ToolCase{"argumentOfAQuery", {"@AsyncStdCmds/echo", "Stop", "now"}, 1, "", "no argument"},
        ToolCase{"logLevelWithoutLevel",
                 {"@AsyncStdCmds/echo", "SetLogLevel"},
                 1,
                 "",
                 "SetLogLevel takes LEVEL"},
        ToolCase{"badTimeout", {"-t", "soon", "@AsyncStdCmds/echo", "GetState"}, 1, "", "time-out"},
        ToolCase{"notAUri", {"here", "GetState"}, 1, "", "invalid URI 'here'"},
        ToolCase{"nothing", {}, 1, "", "usage: stolpcmd"}),
    [](const testing::TestParamInfo<ToolCase>& param) { return std::string(param.param.name); });

TEST(StolpcmdHelp, printsTheUsageOnStandardOutput)
{
    const Outcome outcome = stolpcmd({"--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out.rfind("usage: stolpcmd [--timeout MS] URI METHOD [LEVEL [LOGGER]]", 0),
              0u);
    EXPECT_EQ(outcome.err, "");
}

} // namespace
