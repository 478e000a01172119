/*
 * Starts programs with fork and exec and talks to them through pipes. The ChildProcess
 * constructor, for a child that runs beside the test, and runProgram, for one that is run to its
 * end, share execChild for the steps between fork and exec. For a running child, readLine collects
 * output in m_buffer and waitFor builds on it. m_status is set once wait has reaped the child, and
 * from then on no signal is sent to its pid.
 */
#include "skopa/testsupport/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace skopa::testsupport
{

namespace
{

std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> text;
    text.push_back(program);
    text.insert(text.end(), args.begin(), args.end());
    return text;
}

// The child \p pid in a group of its own (execChild) from the moment its parent goes on, so that
// a signal sent to it at once finds it there: the parent makes it so as well, as the child may
// not have run yet. Fails only once the child has done it itself and gone on to exec.
void ownGroup(pid_t pid)
{
    (void)::setpgid(pid, pid);
}

// In the child, after fork: environment and working folder, then exec; never returns. The
// child is killed when the test that started it ends without stopping it (a crash, a kill): a
// program left running would hold its ports and its store against the tests after it.
// It is a process group of its own, joined to the outside by its test: a child that a test
// stops (SIGSTOP) would otherwise be hung up (SIGHUP) by the kernel the moment the test's own
// group lost its last link outside, as when the shell that started the run in the background
// ends.
[[noreturn]] void execChild(const std::string& program, std::vector<std::string>& argvText,
                            const ChildOptions& options, pid_t parent)
{
    // The death signal only covers a parent that ends after this call. If the parent ended between
    // fork and here, the child already has another parent, so getppid differs and the child gives
    // up. Linux counts the end of the thread that forked as the parent's end.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        ::getppid() != parent) {
        ::_exit(126);
    }
    // "A=1" sets A, while "A=" and "A" both remove it, so a variable cannot be set to an empty
    // value this way. Entries apply in order, so the last one for a name wins.
    for (const auto& entry : options.env) {
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq == std::string::npos || eq + 1 == entry.size()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
        }
    }
    // The folder changes before the redirects and the exec, so relative output files and a
    // relative program path are resolved against options.cwd.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
        ::_exit(126);
    }
    const auto redirect = [](const std::string& file, int fd) {
        const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (to < 0 || ::dup2(to, fd) < 0) {
            ::_exit(126);
        }
        ::close(to);
    };
    if (!options.stdoutFile.empty()) {
        redirect(options.stdoutFile, STDOUT_FILENO);
    }
    // Comes after the redirect of standard output, so that standard error follows it into
    // stdoutFile; stderrToStdout wins over stderrFile.
    if (options.stderrToStdout) {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
    } else if (!options.stderrFile.empty()) {
        redirect(options.stderrFile, STDERR_FILENO);
    }
    // The pointers lead into argvText, which must stay unchanged until execv. execv does not
    // search PATH, so program must be a path; exit code 127 marks a failed exec, 126 a failed
    // setup.
    std::vector<char*> argv;
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : ChildProcess(program, args, ChildOptions{})
{
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
{
    // Close-on-exec keeps these ends out of other children, where an open copy of a write end
    // would hold back the end of file. dup2 clears the flag on the copies that become the child's
    // standard input and output.
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argvText = argvOf(program, args);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        execChild(program, argvText, options, parent);
    }
    // The parent then drops the child's ends: while it held out[1] itself, reading m_out would not
    // reach end of file.
    ownGroup(m_pid);
    ::close(out[1]);
    ::close(in[0]);
    m_out = out[0];
    m_in = in[1];
}

ChildProcess::~ChildProcess()
{
    // SIGKILL also ends a child that is stopped, so the waitpid after it does not hang on one.
    if (!m_status && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
    if (m_in >= 0) {
        ::close(m_in);
    }
}

// Looks in m_buffer before the clock, so a line already read is returned even with a timeout of 0.
// One read may bring several lines or part of one; the rest stays in m_buffer for the next call.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{m_out, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        ssize_t n = ::read(m_out, chunk, sizeof(chunk));
        // At end of file or on a read error, an unfinished last line stays in m_buffer and is not
        // returned.
        if (n <= 0) {
            return std::nullopt;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// One deadline covers all the lines read. Lines that do not match are dropped, and the result is
// what follows the prefix: for "READY ", the line "READY 20001" gives "20001".
std::optional<std::string> ChildProcess::waitFor(const std::string& prefix,
                                                 std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto line = readLine(left);
        if (!line) {
            return std::nullopt;
        }
        if (line->compare(0, prefix.size(), prefix) == 0) {
            return line->substr(prefix.size());
        }
    }
}

void ChildProcess::kill(int signal)
{
    // Once wait has reaped the child, the system may give its pid to another process.
    if (!m_status && m_pid > 0) {
        ::kill(m_pid, signal);
    }
}

// Checks at least once, even with a timeout of 0, then every 5 ms. The raw wait status is kept in
// m_status, so later calls return it at once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

// A child ended by a signal gives the same empty result as a timeout; wait tells the two apart.
std::optional<int> ChildProcess::exitCode(std::chrono::milliseconds timeout)
{
    const auto status = wait(timeout);
    if (!status || !WIFEXITED(*status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(*status);
}

void ChildProcess::writeLine(const std::string& line)
{
    std::string text = line + "\n";
    (void)::write(m_in, text.data(), text.size());
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options, std::chrono::milliseconds timeout)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argvText = argvOf(program, args);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(options.stderrToStdout ? out[1] : err[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        execChild(program, argvText, options, parent);
    }
    ownGroup(pid);
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both pipes are watched together, as a program blocks once a pipe that nobody reads is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char chunk[4096];
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
                if (n > 0) {
                    sinks[i]->append(chunk, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    // poll skips a negative descriptor and sets its revents to 0, so this pipe
                    // drops out while the other is still read.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // After a timeout or an end by signal, exitCode keeps its initial value.
    if (!result.timedOut && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

// The first line for the key wins. With key "port", "port: 81" gives "81", "port:" gives an empty
// string and "ports: 81" does not match.
std::optional<std::string> outputField(const std::string& out, const std::string& key)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line == key + ":") {
            return std::string();
        }
        if (line.rfind(key + ": ", 0) == 0) {
            return line.substr(key.size() + 2);
        }
    }
    return std::nullopt;
}

std::string programFolder()
{
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink writes no terminating zero, so the length comes from n; "/a/b/tests" then gives
    // "/a/b".
    std::string p(path, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

} // namespace skopa::testsupport
