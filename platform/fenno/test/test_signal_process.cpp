#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

/// A child process with its standard output on a pipe.
class Child
{
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
        if (rc != 0) {
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    /// Reads until `text` was seen or the time-out passed; returns everything read.
    std::string readUntil(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (m_read.find(text) == std::string::npos && Clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[256];
                const auto n = ::read(m_out, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                m_read.append(buf, static_cast<std::size_t>(n));
            }
        }
        return m_read;
    }

    /// Waits for the exit status, at most `timeout`; -1 when the child did not end.
    int wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_read;
};

class SignalFromAnotherProcess : public ::testing::TestWithParam<int>
{
};

} // namespace

TEST_P(SignalFromAnotherProcess, BecomesCtrlCOnTheLoopThreadAndTheProgramEndsCleanly)
{
    Child child({FENNO_SIGNAL_PROBE, std::string(FENNO_TEST_CHARTS) + "/signal.scxml"});
    ASSERT_NE(child.readUntil("ready\n", std::chrono::seconds(10)).find("ready"),
              std::string::npos);
    ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
    const std::string out = child.readUntil("state ", std::chrono::seconds(10));
    EXPECT_NE(out.find("StdCmds.CtrlC on the loop thread"), std::string::npos) << out;
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(child.readUntil("Stopped\n", std::chrono::seconds(2)).find("state Stopped"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalFromAnotherProcess, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });
