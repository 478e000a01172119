// The child-process helpers with /bin/sh as the child: where its output goes, how its end is
// reported, the bounded waits on it, and the fields of an output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Files.hpp"

namespace
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using skopa::testsupport::readFile;
using skopa::testsupport::TempFolder;

ChildProcess Shell(const std::string& script, const ChildOptions& options = {})
{
    return ChildProcess("/bin/sh", {"-c", script}, options);
}

TEST(ChildOutputFiles, TakeTheOutputAndTheErrorApartOrTogether)
{
    TempFolder folder;
    ChildOptions apart;
    apart.cwd = folder.path();
    apart.stdoutFile = "out.txt";
    apart.stderrFile = "err.txt";
    auto child = Shell("echo out; echo err >&2", apart);
    EXPECT_EQ(child.exitCode(10s), 0);
    EXPECT_FALSE(child.readLine(0ms)) << "the output went to the pipe as well";
    EXPECT_EQ(readFile(folder.file("out.txt")), "out\n");
    EXPECT_EQ(readFile(folder.file("err.txt")), "err\n");

    ChildOptions together = apart;
    together.stderrToStdout = true;
    auto joined = Shell("echo out; echo err >&2", together);
    EXPECT_EQ(joined.exitCode(10s), 0);
    EXPECT_EQ(readFile(folder.file("out.txt")), "out\nerr\n");
}

// The state letter of process \p pid (R, S, T, Z, ...), or '?' once it is gone.
char StateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    const auto name = std::getline(stat, text) ? text.rfind(')') : std::string::npos;
    return name != std::string::npos && name + 2 < text.size() ? text[name + 2] : '?';
}

// Whether process \p pid has ended: gone, or a zombie its new parent has yet to reap.
bool Ended(pid_t pid)
{
    const char state = StateOf(pid);
    return state == '?' || state == 'Z' || state == 'X';
}

TEST(ChildEnd, AChildIsKilledWithTheTestThatLeftItRunning)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // A test that dies without its destructors, as a crashed one does.
        ::close(fds[0]);
        auto child = Shell("exec sleep 30");
        const pid_t pid = child.pid();
        (void)!::write(fds[1], &pid, sizeof(pid));
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t orphan = -1;
    const auto got = ::read(fds[0], &orphan, sizeof(orphan));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(test, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(orphan)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Ended(orphan) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Ended(orphan)) << "the child outlived the test that started it";
    if (!Ended(orphan)) {
        ::kill(orphan, SIGKILL);
    }
}

TEST(ChildEnd, AStoppedChildStaysStoppedWhenItsTestsGroupLosesItsLastLinkOutside)
{
    // A test in a process group of its own whose one link outside is a process that ends, as a
    // run's group is when the shell that started it in the background ends: its stopped
    // children must stay as they are, not be hung up and continued by the kernel.
    int stopped[2];
    int gone[2];
    int report[2];
    ASSERT_EQ(::pipe(stopped), 0);
    ASSERT_EQ(::pipe(gone), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t link = ::fork();
    ASSERT_GE(link, 0);
    if (link == 0) {
        const pid_t test = ::fork();
        if (test == 0) {
            ::close(stopped[0]);
            ::close(gone[1]);
            ::close(report[0]);
            ::setpgid(0, 0);
            ::signal(SIGHUP, SIG_IGN); // the test itself lives on to tell
            auto child = Shell("exec sleep 30");
            child.kill(SIGSTOP);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (StateOf(child.pid()) != 'T' && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            (void)!::write(stopped[1], "s", 1);
            // The kernel tells a group's stopped members as its last link ends: once that link
            // is reaped, they have been told.
            char reaped = 0;
            (void)!::read(gone[0], &reaped, 1);
            const char state = StateOf(child.pid());
            (void)!::write(report[1], &state, 1);
            ::_exit(0); // the child goes with it (killed as its test ends)
        }
        // Only the test holds the ends it writes: should it end early, the reads here and in
        // the test's own process see the end rather than wait for ever.
        for (int fd : {stopped[1], gone[0], gone[1], report[0], report[1]}) {
            ::close(fd);
        }
        char go = 0;
        (void)!::read(stopped[0], &go, 1);
        ::_exit(test < 0 ? 1 : 0);
    }
    for (int fd : {stopped[0], stopped[1], gone[0], report[1]}) {
        ::close(fd);
    }
    int status = 0;
    ::waitpid(link, &status, 0);
    (void)!::write(gone[1], "g", 1);
    char state = 0;
    const auto got = ::read(report[0], &state, 1);
    ::close(gone[1]);
    ::close(report[0]);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(state, 'T') << "the stopped child was hung up and continued";
}

TEST(ChildEnd, IsReportedAgainOnEveryWaitAndAnEndBySignalHasNoExitCode)
{
    auto done = Shell("exit 3");
    EXPECT_EQ(done.exitCode(10s), 3);
    EXPECT_EQ(done.exitCode(0ms), 3) << "the status is lost once the child is reaped";
    EXPECT_TRUE(done.wait(0ms));

    auto killed = Shell("sleep 30");
    EXPECT_FALSE(killed.exitCode(0ms));
    killed.kill(SIGKILL);
    EXPECT_FALSE(killed.exitCode(10s));
    EXPECT_TRUE(killed.wait(0ms));
}

TEST(AnswersWithin, GivesUpAsSoonAsTheChildHasEndedAndTriesAgainWhileItRuns)
{
    auto child = Shell("exit 1");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(skopa::testsupport::answersWithin(
        child, [] { throw std::runtime_error("no answer"); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // exec: the kill at the end must reach the sleep itself, not leave it holding the output.
    auto running = Shell("exec sleep 30");
    int calls = 0;
    EXPECT_TRUE(skopa::testsupport::answersWithin(
        running,
        [&] {
            if (++calls < 3) {
                throw std::runtime_error("not yet");
            }
        },
        10s));
    EXPECT_EQ(calls, 3);
}

TEST(OutputField, IsTheValueOfTheFirstLineOfItsKey)
{
    const std::string out = "type: DOUBLE\nvalue: 2.5\nvalue: 3\nempty:\n";
    EXPECT_EQ(skopa::testsupport::outputField(out, "value"), "2.5");
    EXPECT_EQ(skopa::testsupport::outputField(out, "empty"), "");
    EXPECT_FALSE(skopa::testsupport::outputField(out, "quality"));
    EXPECT_FALSE(skopa::testsupport::outputField(out, "valu"));
}

} // namespace
