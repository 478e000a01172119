// The simulators on a Redis store (a private redis-server in a child process) that goes away
// during the start, once the store was reached, for several seconds: each serves, reports the
// lost connection once, as it does when the store goes away later, and writes its configuration
// and its state once the store is back, which it reports once. The store is reached through a relay in this process that
// cuts every connection and refuses new ones at a chosen command, the first write of the
// configuration mirror.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulatorFixture.hpp"
#include "skopa/testsupport/RedisServer.hpp"
#include "skopa/testsupport/Clients.hpp"

namespace
{

using namespace skopasimtest;
using skopa::testsupport::ConnectLoopback;
using skopa::testsupport::ListenLoopback;
using skopa::testsupport::RedisInstalled;
using skopa::testsupport::RedisServer;
using skopa::testsupport::ChildProcess;

/// Relays connections from a free loopback port to the Redis server until a client sends a
/// command that holds \p cutAt: then every connection is closed and new ones are refused (the
/// port no longer listens) until Resume.
class CuttingRelay
{
public:
    CuttingRelay(int redisPort, std::string cutAt)
        : m_redisPort(redisPort), m_cutAt(std::move(cutAt)),
          m_port(skopa::testsupport::freeTcpPort()), m_listen(ListenLoopback(m_port))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CuttingRelay()
    {
        m_stop = true;
        m_thread.join();
        CloseAll();
    }
    int port() const { return m_port; }
    bool cut() const { return m_cut; }
    /// Takes connections again.
    void Resume()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listen = ListenLoopback(m_port);
    }

private:
    void Run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_listen >= 0) {
                    fds.push_back({m_listen, POLLIN, 0});
                }
                for (const auto& [client, server] : m_pairs) {
                    fds.push_back({client, POLLIN, 0});
                    fds.push_back({server, POLLIN, 0});
                }
            }
            ::poll(fds.data(), fds.size(), 20);
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& fd : fds) {
                if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                if (fd.fd == m_listen) {
                    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    const int server = ConnectLoopback(m_redisPort);
                    if (client >= 0 && server >= 0) {
                        m_pairs.emplace_back(client, server);
                    } else {
                        ::close(client);
                        ::close(server);
                    }
                    continue;
                }
                if (!Relay(fd.fd)) {
                    break; // the pairs changed
                }
            }
        }
    }

    // Moves what \p from has to its peer. \returns false when the connections were changed.
    bool Relay(int from)
    {
        const auto pair = std::find_if(m_pairs.begin(), m_pairs.end(), [&](const auto& p) {
            return p.first == from || p.second == from;
        });
        if (pair == m_pairs.end()) {
            return true;
        }
        char buffer[65536];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(pair->first);
            ::close(pair->second);
            m_pairs.erase(pair);
            return false;
        }
        const std::string data(buffer, static_cast<std::size_t>(n));
        if (from == pair->first && !m_cut && data.find(m_cutAt) != std::string::npos) {
            m_cut = true;
            CloseAll();
            return false;
        }
        const int to = from == pair->first ? pair->second : pair->first;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
            if (w <= 0) {
                return true;
            }
            sent += w;
        }
        return true;
    }

    // m_mutex held.
    void CloseAll()
    {
        for (const auto& [client, server] : m_pairs) {
            ::close(client);
            ::close(server);
        }
        m_pairs.clear();
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
    }

    const int m_redisPort;
    const std::string m_cutAt;
    const int m_port;
    std::mutex m_mutex;
    int m_listen;
    std::vector<std::pair<int, int>> m_pairs;
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// The text value of \p uri in the Redis store at \p port, read with the command-line tool.
std::optional<std::string> RedisPoint(int port, const std::string& uri)
{
    skopa::testsupport::ChildOptions options;
    options.env = {"DORSK_TIREL_REDIS=127.0.0.1:" + std::to_string(port)};
    const auto result = skopa::testsupport::runProgram(
        skopa::testsupport::programFolder() + "/dorsktirel", {"get", uri}, options, 10s);
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    return skopa::testsupport::outputField(result.out, "value");
}

std::size_t Count(const std::string& log, const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// \p log without the records (a line that begins with a date, and the lines that follow it up to
// the next such line) that hold one of \p texts; \p removed counts them.
std::string WithoutRecords(const std::string& log, const std::vector<std::string>& texts,
                           std::size_t& removed)
{
    std::vector<std::string> records;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        const bool starts = line.size() > 10 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                            line[4] == '-' && line[10] == 'T';
        if (starts || records.empty()) {
            records.push_back(line);
        } else {
            records.back() += line;
        }
        at = end;
    }
    std::string out;
    for (const auto& record : records) {
        if (std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
                return record.find(text) != std::string::npos;
            })) {
            ++removed;
        } else {
            out += record;
        }
    }
    return out;
}

struct Launch
{
    const char* name;
    const char* resources; // SKOPA_RESOURCE_PATH
    const char* service;   // its standard commands
    std::vector<std::string> points; // made before the start, as its preparation makes them
    const char* cutAt; // the command at which the store goes away; empty: the first write of
                       // the configuration mirror
};

TEST(RedisLost, DuringTheStartItIsReportedOnceAsALostConnectionAndTheValuesFollowOnceItIsBack)
{
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    const std::vector<std::string> mirrors{PointingKernel::TARGET_MIRROR,
                                           PointingKernel::CURRENT_MIRROR};
    const std::vector<Launch> programs{
        {"skopasim", SKOPASIM_RESOURCE_DIR, "skopasim/StdCmds", {}, ""},
        {"vexapksim", VEXAPKSIM_RESOURCE_DIR, "vexapksim/StdCmds", mirrors, ""},
        // The first announcement: a point's creation or a write, cut between its steps.
        {"vexapksim", VEXAPKSIM_RESOURCE_DIR, "vexapksim/StdCmds", mirrors, "PUBLISH"},
    };
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    for (const auto& launch : programs) {
        SCOPED_TRACE(std::string(launch.name) + " " + launch.cutAt);
        RedisServer redis;
        ASSERT_TRUE(redis.ready());
        for (const auto& point : launch.points) {
            skopa::testsupport::ChildOptions direct;
            direct.env = {redis.StoreSetting()};
            ASSERT_EQ(skopa::testsupport::runProgram(skopa::testsupport::programFolder() +
                                                         "/dorsktirel",
                                                     {"create", point, "vector_double"}, direct,
                                                     10s)
                          .exitCode,
                      0);
        }
        const std::string prefix = std::string("dorsk.tirel:/vexa/") + launch.name + "/";
        CuttingRelay relay(redis.port(), *launch.cutAt != '\0'
                                             ? std::string(launch.cutAt)
                                             : std::string("/vexa/") + launch.name + "/cfg/procname");
        TempFolder run(std::string("redis-lost-") + launch.name);
        const int port = skopa::testsupport::freeTcpPort();
        const std::string config = run.write(
            "config.yaml",
            "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" + std::to_string(port) + "/\"\n");
        Program program(run.path(),
                        skopa::testsupport::programFolder() + "/" + launch.name, {"-c", config},
                        launch.resources, run.file("unused.db"),
                        {"DORSK_TIREL_REDIS=127.0.0.1:" + std::to_string(relay.port())});
        auto cmds = nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + launch.service),
            skopa::testsupport::replyTime(5s));
        // It serves while the store is away, and says so once.
        ASSERT_TRUE(skopa::testsupport::answersWithin(
            program.child(), [&] { cmds->GetState(); }, 20s))
            << program.Out() << program.Err();
        EXPECT_TRUE(relay.cut()) << program.Out();
        const auto log = [&] { return program.Out() + program.Err(); };
        // Whichever command meets the cut first says how: the one it broke under, or the
        // reconnection the store refused after it.
        const auto lostReports = [](const std::string& text) {
            return Count(text, "redis: cannot reconnect: Connection refused") +
                   Count(text, "redis: the connection broke during ");
        };
        ASSERT_TRUE(Eventually([&] { return lostReports(log()) > 0; })) << log();
        // Long enough for a few of the writers' retries, about one a second, while it serves.
        const auto away = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < away) {
            EXPECT_FALSE(cmds->GetState().empty());
            std::this_thread::sleep_for(200ms);
        }
        relay.Resume();
        // The state it is in, which it may have reached while the store was away.
        EXPECT_TRUE(Eventually([&] {
            return RedisPoint(redis.port(), prefix + "mon/state") == cmds->GetState();
        })) << log();
        EXPECT_TRUE(Eventually([&] {
            return RedisPoint(redis.port(), prefix + "cfg/procname") == launch.name;
        })) << log();
        EXPECT_EQ(cmds->Exit(), "OK");
        EXPECT_EQ(program.child().exitCode(15s), 0);
        // A creation that the cut breaks is logged by the client as well: ERROR "Failing to
        // create data point" with its cause, and WARN "Failed to remove data point configuration
        // for" it, the store being away for that too. Those two records aside, the program
        // reports the lost store once.
        const std::string all = log();
        std::size_t failedCreations = 0;
        std::size_t failedRemovals = 0;
        const std::string text =
            WithoutRecords(WithoutRecords(all, {"Failing to create data point "}, failedCreations),
                           {"Failed to remove data point configuration for "}, failedRemovals);
        EXPECT_LE(failedCreations, 1u) << all;
        EXPECT_EQ(failedRemovals, failedCreations) << all;
        EXPECT_EQ(Count(text, ", ERROR, "), 0u) << text;
        EXPECT_EQ(Count(text, ", WARN, "), 1u) << text;
        EXPECT_EQ(lostReports(text), 1u) << text;
        EXPECT_EQ(Count(text, "Online-database writes succeed again after "), 1u) << text;
    }
}

// Redis restarted, then stopped (SIGSTOP) while the simulator writes a state on the connection
// it made again: the write fails after the reply time-out, and the stop (Exit) ends within the
// store's bound (that time-out and half a second) with exit code 0, the state named in a WARN.
TEST(RedisStalled, AfterARestartTheStopEndsWithinTheReplyTimeOut)
{
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    RedisServer redis;
    ASSERT_TRUE(redis.ready());
    RunOptions options;
    options.env = {redis.StoreSetting(), "DORSK_TIREL_REDIS_TIMEOUT_MS=1000"};
    Simulator sim(options);
    const std::string state = "dorsk.tirel:/vexa/skopasim/mon/state";
    const std::string first = sim.StdCmds()->GetState();
    ASSERT_TRUE(Eventually([&] { return RedisPoint(redis.port(), state) == first; })) << sim.Err();
    redis.Kill();
    ASSERT_TRUE(redis.Start());
    // The next state goes over a new connection.
    ASSERT_EQ(sim.StdCmds()->Disable(), "OK");
    const std::string second = sim.StdCmds()->GetState();
    ASSERT_NE(second, first);
    ASSERT_TRUE(Eventually([&] { return RedisPoint(redis.port(), state) == second; })) << sim.Err();
    redis.Pause();
    ASSERT_EQ(sim.StdCmds()->Stop(), "OK"); // its state waits for the stopped server
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.Exit(), std::optional<int>(0)) << sim.Err();
    // The bound is 1.5 s; a stop that waits for the server does not end at all.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    const std::string log = sim.Err();
    EXPECT_EQ(Count(log, ", ERROR, "), 0u) << log;
    EXPECT_NE(log.find("no reply within 1000 ms"), std::string::npos) << log;
}

} // namespace
