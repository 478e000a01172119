// The Redis store on a real server (DORSK_TEST_REDIS_ADDRESS): commands are never applied twice
// when a connection breaks, and a deleted point leaves nothing behind. On a server of the test's
// own, restarted under them: subscriptions and the tool's watch deliver again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <dorsk/DorskTirelFactory.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <tirel/DorskTirel.hpp>

#include "Store.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using vexa::dorsk::Store;

struct Address
{
    std::string host;
    int port = 0;
};

bool ServerAddress(Address& out)
{
    const char* text = std::getenv("DORSK_TEST_REDIS_ADDRESS");
    if (!text || !*text) {
        return false;
    }
    const std::string s(text);
    const auto colon = s.rfind(':');
    out.host = s.substr(0, colon);
    out.port = std::stoi(s.substr(colon + 1));
    return true;
}

/// A listening TCP socket on a free loopback port, which \p port receives; \p who names the
/// listener in the failure.
int ListenOnLoopback(int& port, const std::string& who)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(fd);
        throw std::runtime_error(who + ": cannot listen");
    }
    port = ntohs(a.sin_port);
    return fd;
}

/// A TCP relay between the store and the server, on a loopback port of its own. It can lose the
/// reply to one command after the server applied it (both connections are closed instead), and
/// can drop the connections while they are idle.
class Proxy
{
public:
    explicit Proxy(const Address& server) : m_server(server)
    {
        m_listen = ListenOnLoopback(m_port, "proxy");
        m_thread = std::thread([this] { Run(); });
    }
    ~Proxy()
    {
        m_stop.store(true);
        m_thread.join();
        for (auto& p : m_pairs) {
            close(p.client);
            close(p.server);
        }
        close(m_listen);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    /// The next request holding \p marker reaches the server; its reply does not reach the store.
    void LoseReplyTo(const std::string& marker)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_marker = marker;
    }
    /// Closes every relayed connection; returns once they are closed.
    void DropConnections()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_drop = true;
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return !m_drop; });
    }
    int LostReplies() const { return m_lost.load(); }
    /// From now on each piece of the server's replies reaches the store \p delay after it
    /// arrived (none: at once).
    void DelayReplies(std::chrono::milliseconds delay)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delay = delay;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Held
    {
        Clock::time_point due;
        std::string data;
    };
    struct Pair
    {
        int client;
        int server;
        bool losing;
        std::vector<Held> held; // replies on their way to the store, oldest first
    };

    /// Passes on the held replies that are due; false when the store's side is closed.
    static bool PassDue(Pair& p)
    {
        const auto now = Clock::now();
        std::size_t passed = 0;
        for (; passed < p.held.size() && p.held[passed].due <= now; ++passed) {
            const auto& data = p.held[passed].data;
            if (write(p.client, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
                return false;
            }
        }
        p.held.erase(p.held.begin(), p.held.begin() + static_cast<long>(passed));
        return true;
    }

    void Run()
    {
        while (!m_stop.load()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_drop) {
                    for (auto& p : m_pairs) {
                        close(p.client);
                        close(p.server);
                    }
                    m_pairs.clear();
                    m_drop = false;
                    m_changed.notify_all();
                }
            }
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const auto& p : m_pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                for (auto& p : m_pairs) {
                    PassDue(p); // a closed side is found by the next poll
                }
                continue;
            }
            // Only the pairs polled have events; one accepted now is polled from the next round.
            const std::size_t polled = m_pairs.size();
            if (fds[0].revents & POLLIN) {
                Accept();
            }
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                auto& p = m_pairs[i];
                const bool open =
                    i >= polled || (Relay(p, fds[1 + 2 * i].revents, true) &&
                                    Relay(p, fds[2 + 2 * i].revents, false) && PassDue(p));
                if (open) {
                    kept.push_back(p);
                } else {
                    close(p.client);
                    close(p.server);
                }
            }
            m_pairs.swap(kept);
        }
    }

    void Accept()
    {
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(m_server.port));
        inet_pton(AF_INET, m_server.host.c_str(), &a.sin_addr);
        if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(client);
            close(server);
            return;
        }
        m_pairs.push_back({client, server, false, {}});
    }

    /// Moves what arrived on one side to the other; false when the pair is to be closed.
    bool Relay(Pair& p, short revents, bool from_client)
    {
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
            return true;
        }
        char buffer[65536];
        const ssize_t n = read(from_client ? p.client : p.server, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        const std::string data(buffer, static_cast<std::size_t>(n));
        if (from_client) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_marker.empty() && data.find(m_marker) != std::string::npos) {
                m_marker.clear();
                p.losing = true;
            }
        } else if (p.losing) {
            ++m_lost; // the server has applied the command: its reply is lost with the connection
            return false;
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_delay.count() > 0 || !p.held.empty()) {
                p.held.push_back({Clock::now() + m_delay, data});
                return true;
            }
        }
        return write(from_client ? p.server : p.client, data.data(), data.size()) == n;
    }

    ::Address m_server;
    int m_listen = -1;
    int m_port = 0;
    std::vector<Pair> m_pairs;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_marker;
    bool m_drop = false;
    std::chrono::milliseconds m_delay{0};
    std::atomic<int> m_lost{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class RedisStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ServerAddress(m_address)) {
            GTEST_SKIP() << "DORSK_TEST_REDIS_ADDRESS is not set (redis-server not started)";
        }
        m_direct =
            vexa::dorsk::OpenRedisStore(m_address.host + ":" + std::to_string(m_address.port));
        m_proxy = std::make_unique<Proxy>(m_address);
        m_relayed = vexa::dorsk::OpenRedisStore(m_proxy->Address());
        m_name = "redis-test-" + vexa::tirel::DorskTirelUtil::NewUUID();
    }

    int LatestVersion()
    {
        auto latest = m_direct->GetMetadata("remote", m_name, -1);
        return latest ? latest->version : 0;
    }

    Address m_address;
    std::shared_ptr<Store> m_direct;
    std::unique_ptr<Proxy> m_proxy;
    std::shared_ptr<Store> m_relayed;
    std::string m_name;
    const vexa::dorsk::VersionedRecord m_record{0, "MdTirel", "double", "{}"};
};

TEST_F(RedisStore, MetadataSaveWhoseReplyIsLostIsAppliedOnce)
{
    ASSERT_EQ(m_relayed->SaveMetadata("remote", m_name, m_record), 1);
    m_proxy->LoseReplyTo("RPUSH");
    try {
        m_relayed->SaveMetadata("remote", m_name, m_record);
    } catch (const std::runtime_error&) {
        // The caller cannot know whether it was applied; it must not be applied twice.
    }
    EXPECT_EQ(m_proxy->LostReplies(), 1);
    EXPECT_EQ(LatestVersion(), 2);
    // The next command finds a working connection again.
    EXPECT_EQ(m_relayed->SaveMetadata("remote", m_name, m_record), 3);
}

TEST_F(RedisStore, AnnouncementWhoseReplyIsLostIsPublishedOnce)
{
    const std::string channel = "redis-test-channel-" + m_name;
    std::mutex mutex;
    std::condition_variable received;
    std::vector<std::string> messages;
    auto subscription = m_direct->Subscribe(channel, {[&](const std::string& m) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(m);
        received.notify_all();
    }, {}});
    m_proxy->LoseReplyTo("PUBLISH");
    try {
        m_relayed->Publish(channel, "once");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(m_proxy->LostReplies(), 1);
    m_relayed->Publish(channel, "end");
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(received.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return !messages.empty() && messages.back() == "end"; }));
    EXPECT_EQ(messages, (std::vector<std::string>{"once", "end"}));
}

TEST_F(RedisStore, ConnectionDroppedWhileIdleIsRenewedBeforeTheNextCommand)
{
    ASSERT_EQ(m_relayed->SaveMetadata("remote", m_name, m_record), 1);
    m_proxy->DropConnections();
    EXPECT_EQ(m_relayed->SaveMetadata("remote", m_name, m_record), 2);
    EXPECT_EQ(LatestVersion(), 2);
}

// A server whose answers come late (2.3 s after each command, beyond the 2 s the store lets pass
// unsaid): one WARN, while the first command still waits, names the store, the server and the
// command waited for; the commands after it in the same slow spell add nothing; the first answer
// within a second after it is said once at INFO.
TEST_F(RedisStore, ASlowServerIsSaidOnceWhileTheFirstCommandWaitsAndItsRecoveryOnce)
{
    skopa::testsupport::LogCapture log(vexa::dorsk::kLibraryLogger);
    const std::string key = "redis-test-slow-" + vexa::tirel::DorskTirelUtil::NewUUID();
    m_proxy->DelayReplies(std::chrono::milliseconds(2300));
    auto first = std::async(std::launch::async, [&] { return m_relayed->GetConfig(key, -1); });
    const std::string server = m_proxy->Address();
    EXPECT_TRUE(skopa::testsupport::eventually([&] { return log.count("WARN") == 1; },
                                               std::chrono::milliseconds(2250)));
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the WARN came only after the answer";
    EXPECT_FALSE(first.get().has_value());
    const auto warnings = log.at("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Online database redis:" + server + " is slow: this process waits for redis " +
                  server +
                  " to answer LLEN, 2 s now, and what needs the store waits with it (a command "
                  "fails after 15000 ms without an answer)");
    m_relayed->Publish(key, "still slow");
    EXPECT_EQ(log.count("WARN"), 1u);
    EXPECT_EQ(log.count("INFO"), 0u);

    m_proxy->DelayReplies(std::chrono::milliseconds(0));
    m_relayed->Publish(key, "fast again");
    m_relayed->Publish(key, "fast again");
    const auto infos = log.at("INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].rfind(
                  "Online database redis:" + server + " answers within a second again, after ", 0),
              0u)
        << infos[0];
    EXPECT_EQ(log.count("WARN"), 1u);
}

// A command waiting for a slow server's answer when the process stops (StopWaiting) fails soon
// after, naming the command; the store renews its connection and serves the next command.
TEST_F(RedisStore, AStopCutsTheWaitForAnAnswerShort)
{
    const std::string key = "redis-test-stop-" + vexa::tirel::DorskTirelUtil::NewUUID();
    m_proxy->DelayReplies(std::chrono::milliseconds(5000));
    auto waiting = std::async(std::launch::async, [&] { m_relayed->Publish(key, "waits"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    vexa::tirel::DorskTirelFactory::StopWaiting();
    std::string failure;
    try {
        waiting.get();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - stopped;
    vexa::dorsk::SetStopsWaiting(false);
    EXPECT_EQ(
        failure,
        "redis: the process stops and no longer waits for the answer to PUBLISH, which may or may "
        "not have been applied");
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    m_proxy->DelayReplies(std::chrono::milliseconds(0));
    EXPECT_NO_THROW(m_relayed->Publish(key, "after the stop"));
}

TEST_F(RedisStore, DeletedPointLeavesNoKeyBehind)
{
    const std::string uri = "dorsk.tirel:/redis-test/" + m_name;
    ASSERT_TRUE(m_direct->CreatePoint(uri, 16));
    vexa::dorsk::ValueRecord record;
    record.location = 2;
    record.key = "extdb|k2";
    m_direct->PutValue(uri, record, 0);
    m_direct->PutBlob("", uri, "k1", {"a"}, 0);
    m_direct->PutBlob("extdb", uri, "k2", {"b", "c"}, 0);
    m_direct->PutBlob("extdb", uri, "k3", {"d"}, 0);
    m_direct->ExpireOldBlobs("extdb", uri, "k2", 0);
    m_direct->Unlock(uri, m_direct->Lock(uri, 10000, 1000));
    EXPECT_TRUE(m_direct->DeletePoint(uri));
    EXPECT_FALSE(m_direct->GetPointType(uri));

    redisContext* c = redisConnect(m_address.host.c_str(), m_address.port);
    ASSERT_TRUE(c && !c->err);
    std::vector<std::string> left;
    std::string cursor = "0";
    const std::string pattern = "*" + m_name + "*";
    do {
        auto* r = static_cast<redisReply*>(redisCommand(
            c, "SCAN %s MATCH %b COUNT 1000", cursor.c_str(), pattern.data(), pattern.size()));
        ASSERT_TRUE(r && r->type == REDIS_REPLY_ARRAY && r->elements == 2);
        cursor.assign(r->element[0]->str, r->element[0]->len);
        for (std::size_t i = 0; i < r->element[1]->elements; ++i) {
            left.emplace_back(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
        }
        freeReplyObject(r);
    } while (cursor != "0");
    redisFree(c);
    EXPECT_TRUE(left.empty()) << left.size() << " keys left, the first " << left.front();
}

// ---- a server restarted under a subscription ----------------------------------------------------

/// A redis-server of the test's own on a free loopback port, stopped (killed) and started again
/// by the test; it keeps its data across restarts (append-only file, written at once).
class PrivateRedis
{
public:
    PrivateRedis()
        : m_port(skopa::testsupport::freeTcpPort()),
          m_folder(std::filesystem::temp_directory_path() /
                   ("dorsk-redis-" + std::to_string(getpid()) + "-" + std::to_string(m_port)))
    {
        std::filesystem::create_directories(m_folder);
    }
    ~PrivateRedis()
    {
        m_server.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    static bool Installed() { return std::string(DORSK_REDIS_SERVER).size() > 0; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

    /// Starts the server, listening on \p addresses (the IPv4 loopback address by default); true
    /// once it answers.
    bool Start(const std::vector<std::string>& addresses = {"127.0.0.1"})
    {
        std::vector<std::string> args{"--port", std::to_string(m_port), "--bind"};
        args.insert(args.end(), addresses.begin(), addresses.end());
        for (const std::string& more : std::vector<std::string>{
                 "--dir", m_folder.string(), "--save", "", "--appendonly", "yes", "--appendfsync",
                 "always", "--logfile", (m_folder / "redis.log").string()}) {
            args.push_back(more);
        }
        m_server = std::make_unique<skopa::testsupport::ChildProcess>(DORSK_REDIS_SERVER, args);
        return skopa::testsupport::eventually([&] {
            redisContext* c = redisConnect("127.0.0.1", m_port);
            bool up = false;
            if (c && !c->err) {
                auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
                up = r && r->type == REDIS_REPLY_STATUS;
                freeReplyObject(r);
            }
            redisFree(c);
            return up;
        });
    }
    /// Stops (SIGSTOP) the server: it keeps accepting connections (the system does that for it)
    /// and answers nothing until Resume.
    void Pause() { m_server->kill(SIGSTOP); }
    void Resume() { m_server->kill(SIGCONT); }
    /// Kills the server and waits for its end.
    void Kill()
    {
        m_server->kill(SIGKILL);
        m_server->wait(std::chrono::seconds(10));
        m_server.reset();
    }

private:
    int m_port;
    std::filesystem::path m_folder;
    std::unique_ptr<skopa::testsupport::ChildProcess> m_server;
};

class OwnRedisServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!PrivateRedis::Installed()) {
            GTEST_SKIP() << "redis-server is not installed";
        }
        ASSERT_TRUE(m_redis.Start());
    }
    PrivateRedis m_redis;
};

/// What reached a subscription's handlers: messages and "LOST <cause>" / "RESTORED".
class Handlers
{
public:
    vexa::dorsk::SubscriptionHandlers Make()
    {
        return {[this](const std::string& m) { Add(m); },
                [this](vexa::dorsk::SubscriptionState state, const std::string& cause) {
                    Add(state == vexa::dorsk::SubscriptionState::LOST ? "LOST " + cause : "RESTORED");
                }};
    }
    /// Waits until something that begins with \p prefix arrived; everything so far.
    std::vector<std::string> WaitFor(const std::string& prefix)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::any_of(m_seen.begin(), m_seen.end(),
                               [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
        });
        return m_seen;
    }

private:
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(s);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
};

// The server restarted (killed, then started again) under a live subscription: its owner is told
// once that it is lost and why, then that it is restored, and what is announced from then on is
// delivered again.
TEST_F(OwnRedisServer, ASubscriptionTellsItsOwnerAndDeliversAgainAfterTheRestart)
{
    auto store = vexa::dorsk::OpenRedisStore(m_redis.Address());
    const std::string channel = "restart-test-channel";
    Handlers handlers;
    auto subscription = store->Subscribe(channel, handlers.Make());
    store->Publish(channel, "before");
    ASSERT_EQ(handlers.WaitFor("before"), (std::vector<std::string>{"before"}));

    m_redis.Kill();
    auto seen = handlers.WaitFor("LOST");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find("redis: connection lost"), std::string::npos) << seen[1];
    ASSERT_TRUE(m_redis.Start());
    ASSERT_EQ(handlers.WaitFor("RESTORED").size(), 3u);
    store->Publish(channel, "after");
    EXPECT_EQ(handlers.WaitFor("after"), (std::vector<std::string>{"before", seen[1], "RESTORED", "after"}));
}

// The tool's watch across a restart of the server: it says on standard error that the watch is
// lost and why, and that it is restored, and goes on to print the announcement of a write made
// after the restart.
TEST_F(OwnRedisServer, TheToolsWatchGoesOnAcrossARestart)
{
    using namespace vexa::tirel;
    vexa::tirel::DorskTirelSettings settings;
    settings.redis_address = m_redis.Address();
    settings.remotefs_root = (std::filesystem::temp_directory_path() /
                              ("dorsk-redis-watch-" + std::to_string(getpid())))
                                 .string();
    DorskTirelFactory::Configure(settings);
    const std::string uri = "dorsk.tirel:/redis-restart/watched";
    auto point = DorskTirelFactory::GetInstance()->CreateDataPoint<double>(network::uri(uri),
                                                                          DorskTirelGlobal::MDI_DOUBLE);
    skopa::testsupport::ChildOptions options;
    options.env = {"DORSK_TIREL_REDIS=" + m_redis.Address(), "DORSK_TIREL_REMOTEFS=" + settings.remotefs_root};
    options.stderrToStdout = true;
    skopa::testsupport::ChildProcess watcher(DORSK_TOOL, {"watch", uri, "--count", "2", "--timeout", "40"},
                                             options);
    ASSERT_EQ(watcher.readLine(std::chrono::seconds(20)).value_or(""), "watching " + uri);
    point->WriteValue(1.5, 1);
    EXPECT_NE(watcher.readLine(std::chrono::seconds(20)).value_or("").find("value=1.5"), std::string::npos);

    m_redis.Kill();
    const auto lost = watcher.readLine(std::chrono::seconds(20)).value_or("");
    EXPECT_EQ(lost.rfind("dorsktirel: watch of " + uri + " lost: redis: connection lost", 0), 0u) << lost;
    EXPECT_NE(lost.find("; reconnecting"), std::string::npos) << lost;
    ASSERT_TRUE(m_redis.Start());
    const auto restored = watcher.readLine(std::chrono::seconds(20)).value_or("");
    EXPECT_EQ(restored.rfind("dorsktirel: watch of " + uri + " restored", 0), 0u) << restored;
    point->WriteValue(2.5, 2);
    EXPECT_NE(watcher.readLine(std::chrono::seconds(20)).value_or("").find("value=2.5"), std::string::npos);
    EXPECT_EQ(watcher.exitCode(std::chrono::seconds(20)), std::optional<int>(0));
    std::error_code ec;
    std::filesystem::remove_all(settings.remotefs_root, ec);
}

// The one lock loop of both stores: a lock held is waited for until the time-out and not taken,
// one of another id is not released, and an expired one is taken by the waiter.
TEST_F(OwnRedisServer, BothStoresWaitForALockAndTakeItOnceItExpired)
{
    const auto file = std::filesystem::temp_directory_path() / ("dorsk-locks-" + std::to_string(getpid()) + ".db");
    const auto remove = [&file] {
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(file.string() + suffix, ec);
        }
    };
    remove();
    const std::vector<std::shared_ptr<Store>> stores{vexa::dorsk::OpenSqliteStore(file.string(), 1000),
                                                     vexa::dorsk::OpenRedisStore(m_redis.Address())};
    for (const auto& store : stores) {
        SCOPED_TRACE(store->Describe());
        const std::string held_uri = "dorsk.tirel:/locks/held";
        const auto held = store->Lock(held_uri, 60000, 0);
        ASSERT_FALSE(held.empty());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(store->Lock(held_uri, 60000, 100), "");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_FALSE(store->Unlock(held_uri, "another-id"));
        EXPECT_TRUE(store->Unlock(held_uri, held));

        const std::string expiring_uri = "dorsk.tirel:/locks/expiring";
        const auto expiring = store->Lock(expiring_uri, 200, 0);
        ASSERT_FALSE(expiring.empty());
        const auto taken = store->Lock(expiring_uri, 60000, 20000);
        EXPECT_FALSE(taken.empty());
        EXPECT_NE(taken, expiring);
        EXPECT_FALSE(store->Unlock(expiring_uri, expiring));
        EXPECT_TRUE(store->Unlock(expiring_uri, taken));
    }
    remove();
}

} // namespace

namespace
{

using namespace vexa::tirel;

/// The store's provider, whose first read of a point that finds no value lets another process
/// write one before the reader goes on: the order in which a reader's default and a program's
/// first value meet when the reader is a little ahead.
class WriteAfterTheMiss : public DorskTirelDataPointProvider
{
public:
    WriteAfterTheMiss(std::shared_ptr<DorskTirelDataPointProvider> real, std::function<void()> write)
        : m_real(std::move(real)), m_write(std::move(write))
    {
    }
    int Misses() const { return m_misses; }

    std::shared_ptr<DorskTirelDpValueBase> ReadDataPointValue(const network::uri& uri) override
    {
        try {
            return m_real->ReadDataPointValue(uri);
        } catch (const DorskTirelDpUndefinedException&) {
            if (m_misses++ == 0) {
                m_write();
            }
            throw;
        }
    }
    void StoreValue(const network::uri& uri, vexa::common::DorskBasicDataType type, const void* value,
                    std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                    DorskTirelDataLocation location, const std::string& trace, const ExpirePolicy& policy) override
    {
        m_real->StoreValue(uri, type, value, size, timestamp, quality, location, trace, policy);
    }
    void StoreDataLocation(const network::uri& uri, const std::string& key, std::int64_t timestamp,
                           DorskTirelDpQuality quality, vexa::common::DorskBasicDataType type,
                           DorskTirelDataLocation location, const std::string& trace, int slices) override
    {
        m_real->StoreDataLocation(uri, key, timestamp, quality, type, location, trace, slices);
    }
    bool StoreValueIfNone(const network::uri& uri, vexa::common::DorskBasicDataType type, const void* value,
                          std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                          DorskTirelDataLocation location, const std::string& trace, const ExpirePolicy& policy) override
    {
        return m_real->StoreValueIfNone(uri, type, value, size, timestamp, quality, location, trace, policy);
    }
    bool StoreDataLocationIfNone(const network::uri& uri, const std::string& key, std::int64_t timestamp,
                                 DorskTirelDpQuality quality, vexa::common::DorskBasicDataType type,
                                 DorskTirelDataLocation location, const std::string& trace, int slices) override
    {
        return m_real->StoreDataLocationIfNone(uri, key, timestamp, quality, type, location, trace, slices);
    }
    std::shared_ptr<DorskTirelDataPointProvider> GetExternalProvider(const std::string& alias) override
    {
        return m_real->GetExternalProvider(alias);
    }
    std::string Lock(const network::uri& uri, int validity_s, int timeout_s) override
    {
        return m_real->Lock(uri, validity_s, timeout_s);
    }
    bool Unlock(const network::uri& uri, const std::string& lock_id) override { return m_real->Unlock(uri, lock_id); }
    void Publish(const std::string& channel, const char* bytes, std::size_t size) override
    {
        m_real->Publish(channel, bytes, size);
    }
    std::shared_ptr<vexa::config::DorskNodeContainer> RetrieveConfig(const network::uri& uri, int version) override
    {
        return m_real->RetrieveConfig(uri, version);
    }
    std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
    RetrieveMetadata(const std::string& storage, const std::string& name, int version) override
    {
        return m_real->RetrieveMetadata(storage, name, version);
    }

private:
    std::shared_ptr<DorskTirelDataPointProvider> m_real;
    std::function<void()> m_write;
    int m_misses = 0;
};

struct DefaultRaceCase
{
    const char* label;
    std::size_t remotefs_limit; ///< 0: the default goes to the value record itself
};

// A reader finds no value; the program (another process) writes its first value; then the
// reader stores the metadata's default. On both stores, for the default stored in the record and
// in the remote file system: the program's value stays, and the reader returns it.
TEST_F(OwnRedisServer, AProgramsValueStoredAfterAReadersMissOutlivesTheReadersDefault)
{
    const auto folder = std::filesystem::temp_directory_path() / ("dorsk-default-race-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    struct StoreCase
    {
        const char* label;
        DorskTirelSettings settings;
        std::string env;
    };
    std::vector<StoreCase> stores(2);
    stores[0].label = "sqlite";
    stores[0].settings.sqlite_path = (folder / "tirel.db").string();
    stores[0].env = "DORSK_TIREL_DB=" + stores[0].settings.sqlite_path;
    stores[1].label = "redis";
    stores[1].settings.redis_address = m_redis.Address();
    stores[1].env = "DORSK_TIREL_REDIS=" + m_redis.Address();
    const std::vector<DefaultRaceCase> routes{{"record", 0}, {"remotefs", 4}};
    const std::string long_default(40, 'd');

    for (auto& store : stores) {
        store.settings.remotefs_root = (folder / "remotefs").string();
        DorskTirelFactory::Configure(store.settings);
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(store.label) + " " + route.label);
            DorskTirelGlobal::SetValueSizeLimitRemoteFs(0);
            auto md = std::dynamic_pointer_cast<vexa::config::classes::meta::MdTirel<std::string>>(
                vexa::config::DorskDataPointMetadataFactory::getNewMetadataInstance(
                    std::string("race-") + store.label + "-" + route.label, "MdTirel", "string"));
            md->set_default_value(long_default);
            vexa::config::DorskConfigClient::SaveMetadata(DorskTirelGlobal::GetTargetConfigStorage(), md);
            const network::uri uri(std::string("dorsk.tirel:/default-race/") + store.label + "/" + route.label);
            DorskTirelFactory::GetInstance()->CreateDataPoint<std::string>(uri, md->getInstanceName());
            auto real = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri);
            // The point's value expires, as a value stored with an expiry does: it has none now.
            ExpirePolicy soon;
            soon.expire_new = true;
            soon.expire_new_time_ms = 1;
            real->StoreValue(uri, vexa::common::STRING, "", 0, 1, DorskTirelDpQuality::OK,
                             DorskTirelDataLocation::VALUE, "", soon);
            ASSERT_TRUE(skopa::testsupport::eventually([&] {
                try {
                    real->ReadDataPointValue(uri);
                    return false;
                } catch (const DorskTirelDpUndefinedException&) {
                    return true;
                }
            }));

            auto provider = std::make_shared<WriteAfterTheMiss>(real, [&] {
                skopa::testsupport::ChildOptions options;
                options.env = {store.env, "DORSK_TIREL_REMOTEFS=" + store.settings.remotefs_root};
                skopa::testsupport::ChildProcess writer(
                    DORSK_TOOL, {"set", uri.string(), "programs-value", "--time", "77"}, options);
                EXPECT_EQ(writer.exitCode(std::chrono::seconds(20)), std::optional<int>(0));
            });
            DorskTirelDataPoint<std::string> reader(uri, provider, vexa::common::STRING,
                                                    log4cplus::Logger::getInstance("dorsk.tirel"));
            DorskTirelGlobal::SetValueSizeLimitRemoteFs(route.remotefs_limit);
            auto read = reader.ReadValue(false);
            DorskTirelGlobal::SetValueSizeLimitRemoteFs(0);
            EXPECT_EQ(provider->Misses(), 1);
            EXPECT_EQ(read->GetValue(), "programs-value");
            EXPECT_EQ(read->GetQuality(), DorskTirelDpQuality::OK);
            EXPECT_EQ(read->GetTimestamp(), 77);
            auto stored = DorskTirelFactory::GetInstance()->GetDataPoint<std::string>(uri)->ReadValue(false);
            EXPECT_EQ(stored->GetValue(), "programs-value");
            EXPECT_EQ(stored->GetQuality(), DorskTirelDpQuality::OK);
            EXPECT_EQ(stored->GetDataLocation(), DorskTirelDataLocation::VALUE);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

} // namespace

namespace
{

// The store's step under that default, on two connections of each store: it stores only while
// the point has no record, an expired record counting as none, and never replaces the other
// connection's record.
TEST_F(OwnRedisServer, BothStoresStoreAValueIfNoneOnlyWhileThePointHasNoLiveRecord)
{
    const auto folder = std::filesystem::temp_directory_path() / ("dorsk-if-none-" + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
    const auto file = folder / "tirel.db";
    const std::vector<std::pair<std::shared_ptr<Store>, std::shared_ptr<Store>>> stores{
        {vexa::dorsk::OpenSqliteStore(file.string(), 1000), vexa::dorsk::OpenSqliteStore(file.string(), 1000)},
        {vexa::dorsk::OpenRedisStore(m_redis.Address()), vexa::dorsk::OpenRedisStore(m_redis.Address())}};
    const auto record = [](std::int64_t timestamp, const std::string& bytes) {
        vexa::dorsk::ValueRecord r;
        r.type = 11;
        r.timestamp = timestamp;
        r.bytes = bytes;
        return r;
    };
    for (const auto& [reader, writer] : stores) {
        SCOPED_TRACE(reader->Describe());
        const std::string uri = "dorsk.tirel:/if-none/point";
        ASSERT_FALSE(reader->GetValue(uri));
        writer->PutValue(uri, record(1, "program"), 0);
        EXPECT_FALSE(reader->PutValueIfNone(uri, record(2, "default"), 0));
        EXPECT_EQ(writer->GetValue(uri)->bytes, "program");

        writer->PutValue(uri, record(3, "expiring"), 1);
        ASSERT_TRUE(skopa::testsupport::eventually([&] { return !reader->GetValue(uri); }));
        EXPECT_TRUE(reader->PutValueIfNone(uri, record(4, "default"), 0));
        const auto stored = writer->GetValue(uri);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->bytes, "default");
        EXPECT_EQ(stored->timestamp, 4);

        reader->DeletePoint(uri);
        ASSERT_FALSE(writer->GetValue(uri));
        EXPECT_TRUE(writer->PutValueIfNone(uri, record(5, "first"), 0));
        EXPECT_FALSE(reader->PutValueIfNone(uri, record(6, "second"), 0));
        EXPECT_EQ(reader->GetValue(uri)->bytes, "first");
    }
    std::filesystem::remove_all(folder, ec);
}

} // namespace

// ---- a server that does not answer --------------------------------------------------------------

namespace
{

/// A stand-in for a Redis server on a free loopback port. While it answers, it replies to PING
/// and confirms SUBSCRIBE; once silenced, it closes the connections it has, then accepts new ones
/// and reads what they send without ever replying (a server that is stopped or whose packets
/// are dropped). Everything is closed when it goes.
class FakeRedis
{
public:
    explicit FakeRedis(bool answering) : m_answering(answering)
    {
        m_listen = ListenOnLoopback(m_port, "fake redis");
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeRedis()
    {
        m_stop.store(true);
        m_thread.join();
        for (int fd : m_connections) {
            close(fd);
        }
        close(m_listen);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    /// Closes every connection and answers nothing from now on; returns once it is so.
    void Silence()
    {
        m_silencing.store(true);
        skopa::testsupport::eventually([this] { return !m_silencing.load(); });
    }
    /// How many commands reached it while it was silent.
    int Unanswered() const { return m_unanswered.load(); }

private:
    void Run()
    {
        while (!m_stop.load()) {
            if (m_silencing.load()) {
                m_answering = false;
                for (int fd : m_connections) {
                    close(fd);
                }
                m_connections.clear();
                m_silencing.store(false);
            }
            std::vector<pollfd> polled{{m_listen, POLLIN, 0}};
            for (int fd : m_connections) {
                polled.push_back({fd, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), 20) <= 0) {
                continue;
            }
            if (polled[0].revents & POLLIN) {
                const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    m_connections.push_back(fd);
                }
            }
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    Serve(polled[i].fd);
                }
            }
        }
    }
    void Serve(int fd)
    {
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), fd), m_connections.end());
            close(fd);
            return;
        }
        if (!m_answering) {
            ++m_unanswered;
            return;
        }
        const std::string data(buffer, static_cast<std::size_t>(n));
        std::string reply;
        if (data.find("PING") != std::string::npos) {
            reply = "+PONG\r\n";
        } else if (data.find("SUBSCRIBE") != std::string::npos) {
            reply = "*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n";
        } else {
            reply = "-ERR not served by the test\r\n";
        }
        if (write(fd, reply.data(), reply.size()) < 0) {
            // the client went; its end is read next
        }
    }

    int m_listen = -1;
    int m_port = 0;
    bool m_answering; // the server thread's own
    std::vector<int> m_connections;
    std::atomic<bool> m_silencing{false};
    std::atomic<int> m_unanswered{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// Runs \p call on a thread of its own; whether it ended within \p bound. The thread is waited
/// for either way (so \p release must make it end: resume or close the server).
template <typename Call> bool EndsWithin(std::chrono::milliseconds bound, Call call, const std::function<void()>& release)
{
    auto done = std::async(std::launch::async, std::move(call));
    const bool ended = done.wait_for(bound) == std::future_status::ready;
    if (!ended) {
        release();
    }
    done.get();
    return ended;
}

/// The text of the failure of \p call, or "" when it did not fail.
template <typename Call> std::string FailureOf(Call call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A server restarted and then stopped (SIGSTOP): the write that follows, on the connection made
// again after the restart, fails within the reply time-out and says so, rather than waiting for
// the server for ever; once the server answers again so does the store.
TEST_F(OwnRedisServer, AWriteToAServerThatStoppedAnsweringAfterARestartFailsWithinTheReplyTimeOut)
{
    auto store = vexa::dorsk::OpenRedisStore(m_redis.Address(), 300);
    const std::string uri = "dorsk.tirel:/stalled/point";
    vexa::dorsk::ValueRecord record;
    record.bytes = "before";
    store->PutValue(uri, record, 0);
    m_redis.Kill();
    ASSERT_TRUE(m_redis.Start());
    record.bytes = "after the restart";
    store->PutValue(uri, record, 0); // on a new connection
    m_redis.Pause();
    std::string failure;
    const bool ended = EndsWithin(std::chrono::seconds(10), [&] { failure = FailureOf([&] { store->PutValue(uri, record, 0); }); },
                                  [&] { m_redis.Resume(); });
    m_redis.Resume();
    EXPECT_TRUE(ended) << "the write waited for the stopped server";
    EXPECT_NE(failure.find("no reply within 300 ms"), std::string::npos) << failure;
    record.bytes = "resumed";
    store->PutValue(uri, record, 0);
    EXPECT_EQ(store->GetValue(uri)->bytes, "resumed");
}

// Subscribing to a server that accepts and never answers fails within the reply time-out, and
// destroying a subscription that reconnects to such a server (it answered, then went silent)
// ends at once, whatever its reply time-out.
TEST(SilentRedisServer, SubscribingFailsWithinTheReplyTimeOutAndEndingASubscriptionIsBounded)
{
    {
        auto fake = std::make_unique<FakeRedis>(true);
        auto store = vexa::dorsk::OpenRedisStore(fake->Address(), 300);
        fake->Silence();
        std::string failure;
        EXPECT_TRUE(EndsWithin(std::chrono::seconds(10),
                               [&] { failure = FailureOf([&] { store->Subscribe("silent", {[](const std::string&) {}, {}}); }); },
                               [&] { fake.reset(); }));
        EXPECT_NE(failure.find("cannot subscribe to silent: no reply within 300 ms"), std::string::npos) << failure;
    }
    {
        auto fake = std::make_unique<FakeRedis>(true);
        auto store = vexa::dorsk::OpenRedisStore(fake->Address(), 60000);
        Handlers handlers;
        auto subscription = store->Subscribe("silent", handlers.Make());
        fake->Silence();
        ASSERT_EQ(handlers.WaitFor("LOST").size(), 1u);
        ASSERT_TRUE(skopa::testsupport::eventually([&] { return fake->Unanswered() > 0; }));
        // The subscription has asked the silent server to subscribe again and waits for it.
        EXPECT_TRUE(EndsWithin(std::chrono::seconds(5), [&] { subscription.reset(); }, [&] { fake.reset(); }));
    }
}

// The tool's watch with --timeout on a server that accepts and never answers (default reply
// time-out: 15 s) ends at its time-out, with the reason, rather than when the store gives up.
TEST(SilentRedisServer, TheToolsWatchEndsAtItsTimeOut)
{
    FakeRedis silent(false);
    skopa::testsupport::ChildOptions options;
    options.env = {"DORSK_TIREL_REDIS=" + silent.Address(), "DORSK_TIREL_REDIS_TIMEOUT_MS="};
    options.stderrToStdout = true;
    skopa::testsupport::ChildProcess watcher(DORSK_TOOL, {"watch", "dorsk.tirel:/silent/point", "--timeout", "2"},
                                             options);
    EXPECT_EQ(watcher.exitCode(std::chrono::seconds(10)), std::optional<int>(1));
    EXPECT_EQ(watcher.readLine(std::chrono::seconds(1)).value_or(""),
              "dorsktirel: watch of dorsk.tirel:/silent/point: the online database did not answer within the time-out");
}

// The reply time-out from the environment: the default when unset, a number of milliseconds
// of at least 1, and anything else refused with the setting named.
TEST(RedisSettings, TheReplyTimeOutIsReadFromTheEnvironment)
{
    const char* const name = "DORSK_TIREL_REDIS_TIMEOUT_MS";
    unsetenv(name);
    EXPECT_EQ(vexa::tirel::DorskTirelSettings::FromEnvironment().redis_timeout_ms, 15000);
    setenv(name, "250", 1);
    EXPECT_EQ(vexa::tirel::DorskTirelSettings::FromEnvironment().redis_timeout_ms, 250);
    for (const char* bad : {"0", "-5", "1s", "x"}) {
        setenv(name, bad, 1);
        EXPECT_NE(FailureOf([] { vexa::tirel::DorskTirelSettings::FromEnvironment(); })
                      .find(std::string(name) + " must be a number of milliseconds, not '" + bad + "'"),
                  std::string::npos)
            << bad;
    }
    unsetenv(name);
}

/// Whether this host has the IPv6 loopback address.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return bound;
}

// The store's address: host:port, an IPv6 address in brackets with or without its port, each
// maybe as a redis:// URL. One that is none of these is refused with the setting and the text
// named, and why, before anything is connected.
TEST(RedisSettings, TheAddressIsHostAndPortOrAnIpv6AddressInBracketsAndPort)
{
    for (const char* bad : {"127.0.0.1:abc", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                            "127.0.0.1:99999999999", "[::1", "[::1]6379", ":6379", "[]:6379"}) {
        const std::string failure = FailureOf([&] { vexa::dorsk::OpenRedisStore(bad, 300); });
        EXPECT_EQ(
            failure.rfind(std::string("the Redis address (DORSK_TIREL_REDIS) '") + bad + "' ", 0),
            0u)
            << bad << ": " << failure;
        EXPECT_NE(failure.find("[address]:port for an IPv6 address"), std::string::npos) << failure;
    }
    if (!PrivateRedis::Installed() || !HasIpv6Loopback()) {
        GTEST_SKIP() << "redis-server is not installed, or this host has no IPv6 loopback address";
    }
    PrivateRedis redis;
    ASSERT_TRUE(redis.Start({"127.0.0.1", "::1"}));
    const std::string port = redis.Address().substr(redis.Address().rfind(':') + 1);
    for (const std::string& address :
         {"[::1]:" + port, "redis://[::1]:" + port + "/", "127.0.0.1:" + port}) {
        SCOPED_TRACE(address);
        auto store = vexa::dorsk::OpenRedisStore(address, 1000);
        EXPECT_EQ(store->Describe(), address.find("::1") != std::string::npos
                                         ? "redis:[::1]:" + port
                                         : "redis:127.0.0.1:" + port);
        vexa::dorsk::ValueRecord record;
        record.bytes = address;
        store->PutValue("dorsk.tirel:/v6/point", record, 0);
        EXPECT_EQ(store->GetValue("dorsk.tirel:/v6/point")->bytes, address);
    }
    skopa::testsupport::ChildOptions options;
    options.env = {"DORSK_TIREL_REDIS=[::1]:" + port};
    const auto get = skopa::testsupport::runProgram(DORSK_TOOL, {"list", "dorsk.tirel:/v6/"},
                                                    options, std::chrono::seconds(10));
    EXPECT_EQ(get.exitCode, std::optional<int>(0)) << get.err;
}

} // namespace
