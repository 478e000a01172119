// Test support: run a peer in a real child process and talk to it over its stdout.
#ifndef SKOPA_TESTSUPPORT_CHILDPROCESS_HPP
#define SKOPA_TESTSUPPORT_CHILDPROCESS_HPP

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace skopa::testsupport {

/// A child process started from a program path and arguments. Its standard output is read line
/// by line; its standard input is a pipe that the child sees closed when this object goes.
/// The destructor kills (SIGKILL) and reaps the child if it still runs.
class ChildProcess
{
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The next line of the child's output, or nothing when none came within \p timeout or
    /// the child closed its output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    /// Reads lines until one starts with \p prefix; returns the rest of that line.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout);

    /// Sends \p signal to the child.
    void kill(int signal);

    /// Waits at most \p timeout for the child to end; its exit status (waitpid form) or nothing.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    /// Writes a line to the child's standard input.
    void writeLine(const std::string& line);

    pid_t pid() const noexcept { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_buffer;
    bool m_reaped = false;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

/// The folder of the running test program (where peer programs are built too).
std::string programFolder();

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_CHILDPROCESS_HPP
