// What the tests of the request/reply server share: a kavu_test_peer server in a child process
// with its output kept, raw requests and their replies, and the figures of a process.
#ifndef KAVU_TEST_SERVERTESTSUPPORT_HPP
#define KAVU_TEST_SERVERTESTSUPPORT_HPP

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "skopa/testsupport/ChildProcess.hpp"

// The memory figures of a process under a sanitizer tell of the sanitizer's own memory (its
// shadow, the quarantine of freed blocks), not of what the server holds: they are not checked
// then. The servers in child processes are built with the tests' own flags.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVU_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KAVU_TEST_UNDER_SANITIZER 1
#endif
#endif

namespace kavutest::server
{

using namespace std::chrono_literals;
using skopa::testsupport::ChildProcess;

/// The frames of one message, or none when nothing came within the socket's receive time-out.
inline std::vector<std::string> receive(zmq::socket_t& socket)
{
    return kavutest::receiveAll(socket);
}

/// A request's header frame: its number \p seq.
inline std::string header(int seq)
{
    vexa::nimbe::kavu::rr::KavuHeader h;
    h.set_sampleseq(seq);
    return h.SerializeAsString();
}

#ifdef KAVU_TEST_UNDER_SANITIZER
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

constexpr std::size_t MiB = 1024 * 1024;

/// The figure \p key ("VmRSS", "VmHWM") of /proc/<pid>/status of process \p pid, in bytes; 0
/// when it cannot be read.
inline std::size_t memoryBytes(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoul(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}

/// The processor time process \p pid has used so far, its threads together.
inline std::chrono::milliseconds cpuTime(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's name in parentheses: fields 3 on; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) {
            ticks += std::stoull(field);
        }
    }
    const auto perSecond = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    return std::chrono::milliseconds(ticks * 1000 / perSecond);
}

/// A kavu_test_peer server in a child process with \p options after its port. Every line of its
/// output, its warnings included, is kept.
class PeerServer
{
public:
    explicit PeerServer(const std::vector<std::string>& options)
        : m_port(skopa::testsupport::freeTcpPort())
    {
        std::vector<std::string> args{"server", std::to_string(m_port)};
        args.insert(args.end(), options.begin(), options.end());
        skopa::testsupport::ChildOptions childOptions;
        childOptions.stderrToStdout = true;
        m_child = std::make_unique<ChildProcess>(
            skopa::testsupport::programFolder() + "/kavu_test_peer", args, childOptions);
        m_ready = waitForLine([](const std::string& line) { return line.rfind("READY ", 0) == 0; },
                              10s);
    }

    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    pid_t pid() const { return m_child->pid(); }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

    /// Reads its output until a line, the \p from-th or a later one of those read before
    /// included, satisfies \p condition; at most \p timeout. \returns whether one did.
    template <typename Condition>
    bool waitForLine(Condition condition, std::chrono::milliseconds timeout, std::size_t from = 0)
    {
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (condition(m_lines[i])) {
                return true;
            }
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            auto line = m_child->readLine(left);
            if (!line) {
                return false;
            }
            m_lines.push_back(std::move(*line));
            if (condition(m_lines.back())) {
                return true;
            }
        }
    }

    /// The lines read so far that hold \p text, from the \p from-th on.
    std::vector<std::string> linesWith(const std::string& text, std::size_t from = 0) const
    {
        std::vector<std::string> found;
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].find(text) != std::string::npos) {
                found.push_back(m_lines[i]);
            }
        }
        return found;
    }

    /// The number of lines read so far.
    std::size_t lineCount() const { return m_lines.size(); }

    /// Writes \p command to its standard input and returns the words after \p answer of the
    /// first line from then on that starts with it; empty when none came within 5 s.
    std::string ask(const std::string& command, const std::string& answer)
    {
        const std::size_t from = m_lines.size();
        m_child->writeLine(command);
        const auto starts = [&](const std::string& line) { return line.rfind(answer, 0) == 0; };
        if (!waitForLine(starts, 5s, from)) {
            return std::string();
        }
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (starts(m_lines[i])) {
                return m_lines[i].substr(answer.size());
            }
        }
        return std::string();
    }
    /// The requests its services have been handed so far; -1 when it did not say.
    long count()
    {
        const std::string said = ask("count", "COUNT ");
        return said.empty() ? -1 : std::stol(said);
    }
    /// What it holds: "<bytes> <requests>" (KavuServer::holding).
    std::string holding() { return ask("holding", "HOLDING "); }
    /// Its open descriptors.
    std::size_t openFiles() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(m_child->pid()) + "/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    }

    /// Stops it as its standard input would, and reads its output to the end. \returns its exit
    /// code.
    std::optional<int> quit()
    {
        m_child->writeLine("quit");
        waitForLine([](const std::string&) { return false; }, 10s);
        return m_child->exitCode(10s);
    }

private:
    int m_port;
    std::unique_ptr<ChildProcess> m_child;
    std::vector<std::string> m_lines;
    bool m_ready = false;
};

/// The sum of the numbers that follow \p marker in each line of \p lines.
inline std::uint64_t countsAfter(const std::vector<std::string>& lines, const std::string& marker)
{
    std::uint64_t sum = 0;
    for (const auto& line : lines) {
        const auto at = line.find(marker);
        if (at != std::string::npos) {
            sum += std::stoull(line.substr(at + marker.size()));
        }
    }
    return sum;
}

/// Tells when the connection of a socket went: a monitor of its DISCONNECTED events.
class DisconnectWatch
{
public:
    DisconnectWatch(zmq::context_t& context, zmq::socket_t& socket)
        : m_pair(context, zmq::socket_type::pair)
    {
        static std::atomic<int> count{0};
        const std::string address = "inproc://disconnect-watch-" + std::to_string(++count);
        if (zmq_socket_monitor(socket.handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) {
            throw zmq::error_t();
        }
        m_pair.set(zmq::sockopt::linger, 0);
        m_pair.connect(address);
    }

    /// Whether the connection went, within \p timeout from now or before.
    bool within(std::chrono::milliseconds timeout)
    {
        m_pair.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
        zmq::message_t event;
        if (!m_pair.recv(event)) {
            return false;
        }
        zmq::message_t endpoint;
        (void)m_pair.recv(endpoint);
        return true;
    }

private:
    zmq::socket_t m_pair;
};

} // namespace kavutest::server

#endif // KAVU_TEST_SERVERTESTSUPPORT_HPP
