// Test support: run a peer in a real child process and talk to it over its stdout.
#ifndef SKOPA_TESTSUPPORT_CHILDPROCESS_HPP
#define SKOPA_TESTSUPPORT_CHILDPROCESS_HPP

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace skopa::testsupport
{

/// How a child process is started, beyond its program and arguments.
struct ChildOptions
{
    /// "NAME=value" entries set in the child's environment (over the test's own); "NAME=" with
    /// nothing after it removes NAME.
    std::vector<std::string> env;
    /// The child's working folder; empty: the test's.
    std::string cwd;
    /// Whether the child's standard error goes where its standard output goes.
    bool stderrToStdout = false;
    /// A file (in the child's working folder when relative) that takes the child's standard
    /// output, created or emptied, instead of the pipe it is read from: for a chatty program
    /// whose output a test reads only at the end. Empty: the pipe.
    std::string stdoutFile;
    /// The same for its standard error (unless it goes with the standard output). Empty: the
    /// test's own standard error, or the pipe of runProgram.
    std::string stderrFile;
};

/// A child process started from a program path and arguments. Its standard output is read line
/// by line; its standard input is a pipe that the child sees closed when this object goes.
/// The destructor kills (SIGKILL) and reaps the child if it still runs. The child is killed as
/// well when the thread that started it ends (a test that crashed leaves nothing running), so
/// start it from a thread that outlives it. It is a process group of its own: a child that the
/// test stops stays stopped whatever becomes of the group of the run.
class ChildProcess
{
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The next line of the child's output, or nothing when none came within \p timeout or
    /// the child closed its output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    /// Reads lines until one starts with \p prefix; returns the rest of that line.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout);

    /// Sends \p signal to the child.
    void kill(int signal);

    /// Waits at most \p timeout for the child to end; its exit status (waitpid form) or nothing.
    /// Once the child has ended every call returns the same status.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    /// Waits at most \p timeout for the child to end; its exit code, or nothing when it did not
    /// end in time or ended by a signal.
    std::optional<int> exitCode(std::chrono::milliseconds timeout);

    /// Writes a line to the child's standard input.
    void writeLine(const std::string& line);

    pid_t pid() const noexcept { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_buffer;
    std::optional<int> m_status; ///< set once the child is reaped
};

/// What a program that ran to its end wrote and how it ended.
struct ProgramResult
{
    std::optional<int> exitCode; ///< nothing when it was killed by a signal or timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

/// The value of the line "<key>: <value>" (or "<key>:", an empty value) of a program's output
/// \p out, the first such line; nothing when there is none.
std::optional<std::string> outputField(const std::string& out, const std::string& key);

/// Runs \p program to its end (killed after \p timeout) and collects its two outputs apart.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options, std::chrono::milliseconds timeout);

/// Whether \p call returns without throwing within \p timeout, tried again every 50 ms; false
/// as soon as \p child has ended. What a test waits for before it talks to a program it started:
/// the first answer of one of its services.
template <typename Call>
bool answersWithin(ChildProcess& child, Call call, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            call();
            return true;
        } catch (const std::exception&) {
        }
        if (child.wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/// A TCP port that was free a moment ago and that no other test process running now is given,
/// nor any connection as its local port: one outside the system's ephemeral range, held for
/// this process until it ends. Never one of the ports the programs ship with.
int freeTcpPort();

/// The folder of the running test program (where peer programs are built too).
std::string programFolder();

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_CHILDPROCESS_HPP
