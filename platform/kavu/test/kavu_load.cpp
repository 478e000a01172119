// A load driver for the request/reply server, for measurements by hand: it starts a
// kavu_test_peer server at its default properties, drives it with one kind of load beside an
// ordinary client (one small call every 100 ms, each with a time-out of 1 s), and writes what
// the server's process held (its resident memory) and how the ordinary client's calls ended.
//   kavu_load <scenario> [--server PATH] [--seconds N] [--set KEY=VALUE]... [--env NAME=VALUE]...
// Scenarios:
//   slow-readers   10 connections, each with 7 calls of 24 MiB replies in flight (answered after
//                  300 ms), each reading one whole reply every 450 ms through small buffers
//   burst-readers  40 connections with one such call each, reading once a second
//   fast-readers   10 connections as slow-readers, reading at full speed with default buffers
//   two-readers    2 of those (the control)
//   never-readers  20 connections asking for a 57 MiB reply every 250 ms, reading none
//   churn          16 never-reading connections at a time asking for 1 MB replies, each
//                  replaced after 20-200 ms; then 10 s without them
//   churn-exit     the churn in a process of its own for 12 s; then, once it has exited, the
//                  requests the server still hands to its service, and a new client's call
//   shaped <Mbit> <calls> <MiB>  one client through a link of that rate with <calls> calls of
//                  replies of that size (answered after 500 ms) in flight, and small calls of
//                  its own every 100 ms: how each ended, and when the small ones reached the
//                  service
// --server: the kavu_test_peer to start (by default the one beside this program); --set: a
// property of the server; --env: a variable of the server's environment.
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "RateLimitedProxy.hpp"
#include "ServerLoad.hpp"
#include "TestClient.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Qos.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace {

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using namespace kavutest::load;

constexpr std::size_t MiB = 1024 * 1024;
const std::string ECHO = "svc/A";
const std::string CALLS = "calls/A";

std::size_t residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

std::size_t openFiles(pid_t pid)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

/// The server in its child process: its output read on a thread of its own, its resident
/// memory sampled every 50 ms.
class Server
{
public:
    Server(const std::string& program, const std::vector<std::string>& sets,
           const std::vector<std::string>& env)
        : m_port(skopa::testsupport::freeTcpPort())
    {
        std::vector<std::string> args{"server", std::to_string(m_port), ECHO, "--calls", CALLS,
                                      "--warnings"};
        for (const auto& set : sets) {
            args.push_back("--set");
            args.push_back(set);
        }
        ChildOptions options;
        options.stderrToStdout = true;
        options.env = env;
        m_child = std::make_unique<ChildProcess>(program, args, options);
        m_reader = std::thread([this] { read(); });
        if (!waitForLine("READY ", 10s)) {
            throw std::runtime_error("the server did not start");
        }
        m_sampler = std::thread([this] { sample(); });
    }
    ~Server()
    {
        m_stop = true;
        m_child->writeLine("quit");
        m_sampler.join();
        m_reader.join();
    }

    int port() const { return m_port; }
    pid_t pid() const { return m_child->pid(); }
    std::string uri(const std::string& service, int port = 0) const
    {
        return "kavu.rr://127.0.0.1:" + std::to_string(port ? port : m_port) + "/" + service;
    }

    /// Resident bytes now, and the most since the last call of this.
    std::size_t resident() const { return residentBytes(pid()); }
    std::size_t takePeak()
    {
        return m_peak.exchange(residentBytes(pid()));
    }

    /// Writes \p command and returns the rest of the first line from then on that starts with
    /// \p answer.
    std::string ask(const std::string& command, const std::string& answer)
    {
        std::size_t from = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            from = m_lines.size();
        }
        m_child->writeLine(command);
        return waitForLine(answer, 5s, from).value_or("");
    }
    long count()
    {
        const std::string said = ask("count", "COUNT ");
        return said.empty() ? -1 : std::stol(said);
    }

    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout, std::size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<std::string> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (; from < m_lines.size(); ++from) {
                if (m_lines[from].rfind(prefix, 0) == 0) {
                    found = m_lines[from].substr(prefix.size());
                    return true;
                }
            }
            return m_ended;
        });
        return found;
    }

    /// Lines holding \p text, and the number of all lines with " WARN ".
    std::vector<std::string> linesWith(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    void read()
    {
        for (;;) {
            auto line = m_child->readLine(200ms);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (line) {
                m_lines.push_back(std::move(*line));
                m_changed.notify_all();
            } else if (m_stop) {
                m_ended = true;
                m_changed.notify_all();
                return;
            }
        }
    }
    void sample()
    {
        while (!m_stop) {
            const std::size_t now = residentBytes(pid());
            std::size_t peak = m_peak.load();
            while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    int m_port;
    std::unique_ptr<ChildProcess> m_child;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_peak{0};
    std::thread m_reader;
    std::thread m_sampler;
};

std::string mib(std::size_t bytes)
{
    return std::to_string(bytes / MiB) + " MiB";
}

std::string signedMib(std::size_t now, std::size_t before)
{
    return now >= before ? "+" + mib(now - before) : "-" + mib(before - now);
}

/// Runs \p load for \p seconds beside the ordinary client, writing the server's memory once a
/// second and a summary at the end.
template <typename Load>
void measure(Server& server, int seconds, Load load)
{
    const std::size_t before = server.resident();
    OrdinaryClient ordinary(server.uri(CALLS));
    std::atomic<bool> stop{false};
    std::size_t most = 0;
    std::size_t sum = 0;
    int samples = 0;
    std::size_t mostHeld = 0;
    std::thread loader([&] { load(stop); });
    (void)server.takePeak();
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(1s);
        const std::size_t peak = server.takePeak();
        const std::string holding = server.ask("holding", "HOLDING ");
        const std::size_t held = holding.empty() ? 0 : std::stoull(holding);
        mostHeld = std::max(mostHeld, held);
        most = std::max(most, peak);
        sum += peak;
        ++samples;
        std::cout << "  " << s << " s: resident " << signedMib(peak, before) << " at most, the server's count "
                  << mib(held) << std::endl;
    }
    stop = true;
    loader.join();
    ordinary.stop();
    std::cout << "RESIDENT before " << mib(before) << ", during the load at most "
              << signedMib(most, before) << " (mean of the per-second peaks "
              << signedMib(samples ? sum / samples : 0, before) << "); the server's count at most "
              << mib(mostHeld) << std::endl;
    ordinary.outcomes().write("ORDINARY");
}

void rawLoad(Server& server, int seconds, int connections, int inFlight, const std::string& payload,
             Reading reading)
{
    RawCounts counts;
    measure(server, seconds, [&](const std::atomic<bool>& stop) {
        zmq::context_t context(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i) {
            threads.emplace_back([&] {
                rawConnection(context, "tcp://127.0.0.1:" + std::to_string(server.port()), ECHO, inFlight,
                              payload, reading, counts, stop);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    std::cout << "LOAD: " << counts.sent << " requests, " << counts.replies << " replies read, "
              << counts.refused << " refusals read" << std::endl;
}

void afterwards(Server& server, int seconds)
{
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(1s);
        std::cout << "  after +" << s << " s: resident " << mib(server.resident())
                  << ", the server's count " << server.ask("holding", "HOLDING ") << ", handed "
                  << server.count() << ", files " << openFiles(server.pid()) << std::endl;
    }
}

/// One client through a link of \p mbit with \p calls calls of \p replyMiB answered after
/// 500 ms, and small calls of its own every 100 ms meanwhile.
void shaped(Server& server, double mbit, int calls, std::size_t replyMiB)
{
    std::unique_ptr<kavutest::RateLimitedProxy> link;
    int port = server.port();
    if (mbit > 0) {
        link = std::make_unique<kavutest::RateLimitedProxy>(server.port(), mbit * 1e6);
        port = link->port();
    }
    ShapedRun run;
    run.run(server.uri(CALLS, port), calls, replyMiB * MiB);
    run.write();
    const auto closed = server.linesWith("closed:");
    std::cout << "CLOSED lines: " << closed.size() << (closed.empty() ? "" : " " + closed.front())
              << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    if (argc < 2) {
        std::cerr << "usage: kavu_load <scenario> [--server PATH] [--seconds N] [--set K=V]... "
                     "[--env N=V]...\n";
        return 2;
    }
    const std::string scenario = argv[1];
    std::string program = skopa::testsupport::programFolder() + "/kavu_test_peer";
    int seconds = 0;
    std::vector<std::string> sets;
    std::vector<std::string> env;
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) {
            program = argv[++i];
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::stoi(argv[++i]);
        } else if (arg == "--set" && i + 1 < argc) {
            sets.emplace_back(argv[++i]);
        } else if (arg == "--env" && i + 1 < argc) {
            env.emplace_back(argv[++i]);
        } else {
            words.push_back(arg);
        }
    }
    try {
        if (scenario == "churn-child") {
            // The churn of churn-exit, in this process: address, seconds.
            std::atomic<bool> stop{false};
            std::atomic<long> connections{0};
            std::thread timer([&] {
                std::this_thread::sleep_for(std::chrono::seconds(std::stoi(words.at(1))));
                stop = true;
            });
            churn(words.at(0), ECHO, 16, 20, 1000000, stop, connections);
            timer.join();
            std::cout << "CHURNED " << connections << std::endl;
            return 0;
        }
        Server server(program, sets, env);
        const std::string payload24 = "later 300 " + std::to_string(24 * MiB);
        if (scenario == "slow-readers") {
            rawLoad(server, seconds ? seconds : 25, 10, 7, payload24, Reading{450, false, true});
        } else if (scenario == "burst-readers") {
            rawLoad(server, seconds ? seconds : 25, 40, 1, payload24, Reading{1000, true, true});
        } else if (scenario == "fast-readers") {
            rawLoad(server, seconds ? seconds : 25, 10, 7, payload24, Reading{0, false, false});
        } else if (scenario == "two-readers") {
            rawLoad(server, seconds ? seconds : 25, 2, 7, payload24, Reading{0, false, false});
        } else if (scenario == "never-readers") {
            rawLoad(server, seconds ? seconds : 20, 20, 1, "reply " + std::to_string(57 * MiB),
                    Reading{-1, false, true});
        } else if (scenario == "churn") {
            std::atomic<long> connections{0};
            measure(server, seconds ? seconds : 30, [&](const std::atomic<bool>& stop) {
                churn("tcp://127.0.0.1:" + std::to_string(server.port()), ECHO, 16, 20, 1000000, stop,
                      connections);
            });
            std::cout << "CHURN: " << connections << " connections; WARN lines of the server: "
                      << server.linesWith("KavuServer: ").size() << std::endl;
            afterwards(server, 10);
            std::cout << "RESIDENT 10 s after: " << mib(server.resident()) << std::endl;
        } else if (scenario == "churn-exit") {
            const std::size_t before = server.resident();
            {
                ChildProcess child(argv[0], {"churn-child",
                                             "tcp://127.0.0.1:" + std::to_string(server.port()),
                                             std::to_string(seconds ? seconds : 12)});
                const auto churned = child.waitFor("CHURNED ", 60s);
                std::cout << "CHURNED " << churned.value_or("?") << " connections; resident "
                          << mib(before) << " before, " << mib(server.resident()) << " at its end"
                          << std::endl;
                (void)child.exitCode(10s);
            }
            const long atExit = server.count();
            afterwards(server, 10);
            std::cout << "HANDED after the churning process had exited: " << server.count() - atExit
                      << std::endl;
            OrdinaryClient late(server.uri(CALLS));
            std::this_thread::sleep_for(1050ms);
            late.stop();
            late.outcomes().write("NEW CLIENT");
        } else if (scenario == "shaped") {
            shaped(server, std::stod(words.at(0)), std::stoi(words.at(1)), std::stoul(words.at(2)));
        } else {
            std::cerr << "unknown scenario " << scenario << "\n";
            return 2;
        }
        std::cout << "WARN lines of the server: " << server.linesWith("KavuServer: ").size() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "FAILED " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
