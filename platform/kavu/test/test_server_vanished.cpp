// Peers that vanish: the server finds them itself, however little they send, and frees them and
// all they hold within its silence allowed ("kavu.rr.peerSilenceMs"), while a client whose
// process stands still keeps its connection, for its host still answers.
//
// A vanished host is a network namespace joined to this one by a pair of virtual Ethernet
// links: once its end of the link is down, its packets are lost both ways, and its processes
// can send neither data nor a reset. Making one needs root: the cases that do are skipped
// otherwise. KAVU_TEST_SILENCE_DEFAULT=1 runs them at the server's default properties (a
// minute of silence; by hand, not in the suite).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerTestSupport.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace
{

using namespace kavutest::server;
using skopa::testsupport::ChildProcess;

const std::string SERVICE = "svc/A";
const std::string CALLS = "calls/A";

/// Whether the cases run at the default properties.
bool atDefaults()
{
    const char* value = std::getenv("KAVU_TEST_SILENCE_DEFAULT");
    return value != nullptr && std::string(value) == "1";
}

/// The silence the server allows, and its setting.
std::chrono::milliseconds silence()
{
    return atDefaults() ? 60s : 3s;
}
std::vector<std::string> silenceSetting()
{
    if (atDefaults()) {
        return {};
    }
    return {"--set", "kavu.rr.peerSilenceMs=" + std::to_string(silence().count())};
}

/// Runs \p command through the shell; whether it succeeded.
bool run(const std::string& command)
{
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

/// A network namespace of its own with an address of its own, joined to this one by a pair of
/// virtual Ethernet links; removed with its links when this goes.
class VanishingHost
{
public:
    VanishingHost()
    {
        const int id = static_cast<int>(::getpid() % 10000);
        m_namespace = "kavut" + std::to_string(id);
        m_here = "kvh" + std::to_string(id);
        m_there = "kvp" + std::to_string(id);
        const std::string net =
            "10." + std::to_string(200 + id % 50) + "." + std::to_string(id / 50 % 250) + ".";
        m_hereAddress = net + "1";
        m_thereAddress = net + "2";
        m_ready = run("ip netns add " + m_namespace) &&
                  run("ip link add " + m_here + " type veth peer name " + m_there) &&
                  run("ip link set " + m_there + " netns " + m_namespace) &&
                  run("ip addr add " + m_hereAddress + "/30 dev " + m_here) &&
                  run("ip link set " + m_here + " up") &&
                  run(inside("ip addr add " + m_thereAddress + "/30 dev " + m_there)) &&
                  run(inside("ip link set " + m_there + " up")) && run(inside("ip link set lo up"));
    }
    ~VanishingHost()
    {
        (void)run("ip link del " + m_here);
        (void)run("ip netns del " + m_namespace);
    }
    VanishingHost(const VanishingHost&) = delete;
    VanishingHost& operator=(const VanishingHost&) = delete;

    bool ready() const { return m_ready; }
    /// The address of this side of the link, which the server binds.
    const std::string& hereAddress() const { return m_hereAddress; }
    /// \p command run in the namespace.
    std::string inside(const std::string& command) const
    {
        return "ip netns exec " + m_namespace + " " + command;
    }
    /// A kavu_test_peer in the namespace, with \p args.
    std::unique_ptr<ChildProcess> peer(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"netns", "exec", m_namespace,
                                     skopa::testsupport::programFolder() + "/kavu_test_peer"};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>("/usr/bin/ip", all);
    }
    /// The host vanishes: its end of the link goes down, and nothing passes any more.
    bool vanish() const { return run(inside("ip link set " + m_there + " down")); }

private:
    std::string m_namespace;
    std::string m_here;
    std::string m_there;
    std::string m_hereAddress;
    std::string m_thereAddress;
    bool m_ready = false;
};

TEST(VanishedPeers, rawPeersAndClientsOfAHostThatVanishedAreFreedWithinTheSilenceAllowed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a vanishing host needs a network namespace, which needs root";
    }
    VanishingHost host;
    if (!host.ready()) {
        GTEST_SKIP() << "no network namespace with a virtual Ethernet link could be made";
    }
    std::vector<std::string> options{SERVICE,      "--calls", CALLS,
                                     "--warnings", "--host",  host.hereAddress()};
    const auto setting = silenceSetting();
    options.insert(options.end(), setting.begin(), setting.end());
    PeerServer server(options);
    ASSERT_TRUE(server.ready());
    const std::size_t files = server.openFiles();
    const std::size_t from = server.lineCount();
    const std::string port = std::to_string(server.port());
    // Ten raw peers that never ping, have taken a reply of 1 MiB and sent nothing since (their
    // connections are quiet), ten more whose further replies their TCP does not take (ours
    // wait for their window to open), and a client of ours with ZMTP heartbeats that has read
    // the replies of its four calls.
    auto quiet = host.peer(
        {"dealers", port, SERVICE, "10", "1", "reply 1048576", "--host", host.hereAddress()});
    ASSERT_TRUE(quiet->waitFor("SENT", 10s));
    auto full = host.peer(
        {"dealers", port, SERVICE, "10", "4", "reply 1048576", "--host", host.hereAddress()});
    ASSERT_TRUE(full->waitFor("SENT", 10s));
    auto client =
        host.peer({"calls", port, CALLS, "4", "reply 1048576", "--host", host.hereAddress()});
    ASSERT_TRUE(client->waitFor("SENT", 10s));
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] { return server.count() >= 54 && server.openFiles() >= files + 21; }, 10s))
        << server.count() << " requests handed, " << server.openFiles() - files << " connections";
    ASSERT_TRUE(host.vanish());
    const auto vanished = std::chrono::steady_clock::now();
    // Freed within the silence allowed and the server's looks at it.
    const bool freed = skopa::testsupport::eventually(
        [&] { return server.openFiles() == files && server.holding() == "0 0"; },
        silence() + silence() / 2 + 5s, 100ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - vanished);
    EXPECT_TRUE(freed) << server.openFiles() - files << " connections still open, holding "
                       << server.holding();
    // No lower bound: the silence runs from the host's last answer, which may come well
    // before it vanished (the probes of a full window back off). That a host that answers
    // keeps its connection is the next case's.
    std::cout << (freed ? "freed " : "not all freed ") << took.count()
              << " ms after the host vanished (silence allowed " << silence().count() << " ms)"
              << std::endl;
    const auto tellsWhy = [](const std::string& line) {
        return line.find("answered nothing for ") != std::string::npos;
    };
    EXPECT_TRUE(server.waitForLine(tellsWhy, 2s, from)) << "no line tells why they were closed";
}

TEST(VanishedPeers, aClientWhoseProcessStandsStillKeepsItsConnectionAndCallsForItsHostAnswers)
{
    // No vanishing host: peers on this host whose processes are stopped while replies wait for
    // them (their TCP takes none, their kernel answers the server's probes, which the kernel
    // sends further and further apart). Raw peers that never ping, stopped for three times the
    // silence allowed, with 64 MiB of replies waiting; and a client of ours with 64 MiB of
    // replies, stopped as long, but within the minute that its pings let the server's ZeroMQ
    // wait for it, its calls waiting longer than that for their replies.
    const auto setting = silenceSetting();
    std::vector<std::string> options{SERVICE, "--calls", CALLS, "--warnings"};
    options.insert(options.end(), setting.begin(), setting.end());
    PeerServer server(options);
    ASSERT_TRUE(server.ready());
    const std::size_t files = server.openFiles();
    const std::size_t from = server.lineCount();
    const std::string port = std::to_string(server.port());
    const auto pause = 3 * silence();
    const auto clientPause = std::min<std::chrono::milliseconds>(pause, 45s);
    const auto replyTime = std::chrono::duration_cast<std::chrono::seconds>(clientPause) + 60s;
    const std::string peer = skopa::testsupport::programFolder() + "/kavu_test_peer";
    ChildProcess client(peer, {"calls", port, CALLS, "8", "hold 8388608", "--reply-time",
                               std::to_string(replyTime.count())});
    ASSERT_TRUE(client.waitFor("SENT", 10s));
    // Every call of the client reached the service before it stops; their replies are made
    // once it has.
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return server.count() >= 8; }, 10s))
        << server.count() << " requests handed";
    // The raw peers' further requests are handed only as their TCP takes the replies of the
    // first: as many as their buffers take.
    ChildProcess raw(peer, {"dealers", port, SERVICE, "2", "4", "reply 8388608"});
    ASSERT_TRUE(raw.waitFor("SENT", 10s));
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] { return server.count() >= 10 && server.openFiles() >= files + 3; }, 10s))
        << server.count() << " requests handed";
    client.kill(SIGSTOP);
    raw.kill(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    {
        ChildProcess release(peer, {"calls", port, CALLS, "1", "release"});
        ASSERT_TRUE(release.waitFor("ENDED ", 10s));
    }
    std::this_thread::sleep_until(stopped + clientPause);
    client.kill(SIGCONT);
    const auto ended = client.waitFor("ENDED ", 60s);
    EXPECT_EQ(ended, "8 0 -");
    EXPECT_EQ(client.waitFor("AGAIN ", 10s), "r");
    if (!ended) {
        // Its output ended before its calls did: how the client itself ended.
        const std::optional<int> status = client.wait(1s);
        ADD_FAILURE() << "client "
                      << (!status                ? std::string("still running")
                          : WIFSIGNALED(*status) ? "killed by signal " +
                                                       std::to_string(WTERMSIG(*status))
                                                 : "exited " + std::to_string(WEXITSTATUS(*status)))
                      << "; raw peers "
                      << (raw.wait(std::chrono::milliseconds(0)) ? "ended" : "running");
    }
    std::this_thread::sleep_until(stopped + pause);
    EXPECT_EQ(server.openFiles(), files + 3) << "the stopped peers' connections were not all kept";
    raw.kill(SIGCONT);
    const auto closed = [](const std::string& line) {
        return line.find(" connections closed since the last warning") != std::string::npos;
    };
    EXPECT_FALSE(server.waitForLine(closed, 1s, from)) << "a connection was closed";
}

} // namespace
