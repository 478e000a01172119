// The asynchronous client against a server process on 127.0.0.1: matching, time-outs,
// disconnection, listeners and close.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PollerBlocker.hpp"
#include "SlowSend.hpp"
#include "TestClient.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/Deadline.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using rrtest::TestClient;
using skopa::testsupport::ChildProcess;

const std::string SERVICE = "rrtest/Service";

// The entries of a folder of /proc/self, such as its threads or its open files.
int countEntries(const char* folder)
{
    int n = 0;
    if (DIR* dir = opendir(folder)) {
        while (auto* e = readdir(dir)) {
            n += (e->d_name[0] != '.');
        }
        closedir(dir);
    }
    return n;
}

int countThreads()
{
    return countEntries("/proc/self/task");
}

// Whether every thread of process \p pid has stopped (SIGSTOP takes effect a moment after it
// is sent).
bool stopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) {
        return false;
    }
    bool all = true;
    int seen = 0;
    while (auto* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        ++seen;
        std::ifstream stat(tasks + "/" + e->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto name = text.rfind(')');
        all = all && name != std::string::npos && name + 2 < text.size() &&
              (text[name + 2] == 'T' || text[name + 2] == 't');
    }
    closedir(dir);
    return all && seen > 0;
}

// The failure text of a completed future.
template <typename F> std::string failureOf(F& future)
{
    try {
        future.get();
        return "no failure";
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct ClientFixture : ::testing::Test
{
    // With \p report the server prints "GOT <text>" for each request it receives.
    void startServer(bool report = false)
    {
        std::vector<std::string> args{std::to_string(port), SERVICE};
        if (report) {
            args.emplace_back("report");
        }
        server = std::make_unique<ChildProcess>(
            skopa::testsupport::programFolder() + "/rr_test_server", args);
        ASSERT_TRUE(server->waitFor("READY ", 10s)) << "server did not start";
    }

    void killServer()
    {
        server->kill(SIGKILL);
        server->wait(5s);
        server.reset();
    }

    // The server ends as a program does at its end: it closes and exits.
    void endServer()
    {
        server->writeLine("quit");
        EXPECT_EQ(server->exitCode(10s), 0) << "the server did not end";
        server.reset();
    }

    std::unique_ptr<TestClient> makeClient(Nimbe::Properties props = {},
                                           std::vector<std::shared_ptr<rr::qos::QoS>> qos = {})
    {
        return std::make_unique<TestClient>(
            Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE), qos, props, nimbe);
    }

    int port = skopa::testsupport::freeTcpPort();
    std::shared_ptr<KavuNimbe> nimbe = std::make_shared<KavuNimbe>();
    std::unique_ptr<ChildProcess> server;
};

TEST_F(ClientFixture, requestsAreNumberedFromZeroAndMatchedWhenRepliesComeBackInReverse)
{
    startServer();
    auto client = makeClient();
    client->asyncConnect().wait_for(boost::chrono::seconds(5));
    std::vector<future<std::string>> replies;
    for (const std::string text : {"a", "b", "c", "d"}) {
        replies.push_back(client->call(text, 4));
    }
    const std::vector<std::string> expected{"a#0", "b#1", "c#2", "d#3"};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(replies[i].get(), expected[i]);
    }
    auto threads = client->continuationThreads();
    ASSERT_EQ(threads.size(), 1u) << "continuations ran on more than one thread";
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

struct TimeoutCase
{
    const char* name;
    Nimbe::Properties props;
    std::optional<std::chrono::milliseconds> replyTime;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
};

// Names the case in test listings.
void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

// A client with a call time-out, so with a request monitor, connected to a running server.
struct TimeoutFixture : ClientFixture
{
    std::unique_ptr<TestClient> makeTimedClient(const Nimbe::Properties& props,
                                                std::optional<std::chrono::milliseconds> replyTime)
    {
        startServer();
        std::vector<std::shared_ptr<rr::qos::QoS>> qos;
        if (replyTime) {
            qos.push_back(std::make_shared<rr::qos::ReplyTime>(*replyTime));
        }
        const int threadsBefore = countThreads();
        auto client = makeClient(props, qos);
        // The executor thread and the request monitor.
        EXPECT_EQ(countThreads(), threadsBefore + 2) << "no request monitor runs";
        client->asyncConnect().wait_for(boost::chrono::seconds(5));
        return client;
    }

    // The client goes on serving after its first request.
    static void expectServesTheNext(TestClient& client)
    {
        auto next = client.call("next");
        ASSERT_EQ(next.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(next.get(), "next#1");
    }
};

class CallTimeout : public TimeoutFixture, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(CallTimeout, failsAnUnansweredRequestWithTimeoutOnce)
{
    const auto& c = GetParam();
    auto client = makeTimedClient(c.props, c.replyTime);
    const auto start = std::chrono::steady_clock::now();
    auto reply = client->call("never", 0, true);
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    try {
        reply.get();
        FAIL() << "no failure";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ("timeout", e.what());
    }
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LE(elapsed, c.atMost);
    expectServesTheNext(*client);
}

INSTANTIATE_TEST_SUITE_P(
    Client, CallTimeout,
    ::testing::Values(
        // The monitor passes every second, so a request fails up to a second after its time;
        // the upper bounds stay clear of that by more than a busy machine may add, and below
        // what a wrong choice of time-out would give (3 s for the property over the reply time).
        TimeoutCase{"property", {{"kavu.rr.callTimeoutSec", "1"}}, {}, 1000ms, 4000ms},
        TimeoutCase{"replyTimeWins", {{"kavu.rr.callTimeoutSec", "3"}}, 300ms, 300ms, 2900ms}),
    [](const auto& param) { return std::string(param.param.name); });

struct LongTimeoutCase
{
    const char* name;
    Nimbe::Properties props;
    std::optional<std::chrono::milliseconds> replyTime;
};

void PrintTo(const LongTimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongCallTimeout : public TimeoutFixture, public ::testing::WithParamInterface<LongTimeoutCase>
{
};

// A time-out that reaches past what the clock can count means "practically never": the monitor
// runs, and a request sent now waits instead of failing at its next pass.
TEST_P(LongCallTimeout, neverFailsARequestEarly)
{
    const auto& c = GetParam();
    auto client = makeTimedClient(c.props, c.replyTime);
    auto reply = client->call("never", 0, true);
    // The monitor passes every second: two passes have come and gone.
    EXPECT_EQ(reply.wait_for(boost::chrono::milliseconds(2200)), boost::future_status::timeout)
        << failureOf(reply);
    expectServesTheNext(*client);
}

INSTANTIATE_TEST_SUITE_P(
    Client, LongCallTimeout,
    ::testing::Values(
        LongTimeoutCase{"replyTimeMax", {}, std::chrono::milliseconds::max()},
        LongTimeoutCase{"propertyOfCenturies", {{"kavu.rr.callTimeoutSec", "10000000000"}}, {}},
        // Seconds whose count of milliseconds wraps around to 384 in 64 bits.
        LongTimeoutCase{
            "propertyBeyondMilliseconds", {{"kavu.rr.callTimeoutSec", "18446744073709552"}}, {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ClientFixture, withoutATimeoutNoMonitorRunsAndARequestWaits)
{
    startServer();
    const int threadsBefore = countThreads();
    auto client = makeClient({{"kavu.rr.callTimeoutSec", "0"}});
    EXPECT_EQ(countThreads(), threadsBefore + 1);
    client->asyncConnect().wait_for(boost::chrono::seconds(5));
    auto reply = client->call("never", 0, true);
    EXPECT_EQ(reply.wait_for(boost::chrono::milliseconds(2500)), boost::future_status::timeout);
}

TEST_F(ClientFixture, aKilledServerFailsEveryPendingRequestAndALaterRequestSucceedsOnItsReturn)
{
    auto client = makeClient();
    std::mutex mutex;
    std::vector<bool> heard;
    std::atomic<int> thrown{0};
    auto failing = client->registerConnectionListener([&](bool) {
        ++thrown;
        throw std::runtime_error("listener failure");
    });
    auto listener = client->registerConnectionListener([&](bool connected) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(connected);
    });
    auto heardSoFar = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    };

    auto connected = client->asyncConnect();
    try {
        client->asyncConnect();
        FAIL() << "second connect accepted";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("Connect called with already set promise", e.what());
    }
    startServer();
    ASSERT_EQ(connected.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);

    std::vector<future<std::string>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(client->call("held", 0, true));
    }
    // A round trip makes sure the three have reached the server.
    auto answered = client->call("seen");
    ASSERT_EQ(answered.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    killServer();
    for (auto& f : pending) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_EQ(failureOf(f), "Client disconnected");
    }

    startServer();
    for (int i = 0; i < 100 && heardSoFar().size() < 3; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(heardSoFar(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(thrown.load(), 3) << "the throwing listener was not called on every change";
    auto later = client->call("again");
    ASSERT_EQ(later.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(later.get(), "again#4");

    listener.unregister();
    killServer();
    for (int i = 0; i < 100 && thrown.load() < 4; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(heardSoFar().size(), 3u) << "an unregistered listener was called";
}

// A request made while no server is connected (before the first, or after the one it had has
// gone) waits for a server only as long as its call: once the call has failed by its time-out,
// the request never reaches a server, neither the first to come nor one that comes back.
enum class ServerGone
{
    never,  // no server was there
    killed, // connected, then killed, before the call
    ended,  // connected, then ended by itself, before the call
};

struct FailedWhileAwayCase
{
    const char* name;
    ServerGone gone;
    std::chrono::milliseconds callTimeout;
    const char* failure;
};

void PrintTo(const FailedWhileAwayCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedWhileAway : public ClientFixture,
                        public ::testing::WithParamInterface<FailedWhileAwayCase>
{
};

TEST_P(FailedWhileAway, aRequestWhoseCallFailedNeverReachesALaterServer)
{
    auto client = makeClient({}, {std::make_shared<rr::qos::ReplyTime>(GetParam().callTimeout)});
    std::atomic<bool> connected{false};
    auto listener = client->registerConnectionListener([&](bool c) { connected = c; });
    const bool serverWasThere = GetParam().gone != ServerGone::never;
    if (serverWasThere) {
        startServer();
        ASSERT_TRUE(skopa::testsupport::eventually([&] { return connected.load(); }, 5s));
        auto before = client->call("before");
        ASSERT_EQ(before.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(before.get(), "before#0");
        if (GetParam().gone == ServerGone::killed) {
            killServer();
        } else {
            endServer();
        }
        ASSERT_TRUE(skopa::testsupport::eventually([&] { return !connected.load(); }, 5s));
    }

    auto failed = client->call("late");
    ASSERT_EQ(failed.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(failureOf(failed), GetParam().failure);

    startServer(true);
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return connected.load(); }, 5s));
    auto probe = client->call("probe");
    ASSERT_EQ(probe.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(probe.get(), serverWasThere ? "probe#2" : "probe#1");
    // The server takes requests in the order they leave: a late one would come first.
    EXPECT_EQ(server->waitFor("GOT ", 5s), "probe");
}

INSTANTIATE_TEST_SUITE_P(Client, FailedWhileAway,
                         ::testing::Values(
                             FailedWhileAwayCase{"neverConnected", ServerGone::never, 300ms,
                                                 "timeout"},
                             FailedWhileAwayCase{"serverKilled", ServerGone::killed, 300ms,
                                                 "timeout"},
                             FailedWhileAwayCase{"serverEnded", ServerGone::ended, 300ms,
                                                 "timeout"}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// The blocking caller's wait ends before the request monitor's next pass: the call must be over
// for the middleware too when the caller is told so.
TEST_F(ClientFixture, aBlockingCallThatTimedOutNeverReachesAServerThatComesAfterward)
{
    const Uri uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE);
    rrtest::TestSyncClient client(uri, {std::make_shared<rr::qos::ReplyTime>(300ms)}, {}, nimbe);
    std::atomic<bool> connected{false};
    auto listener = client.registerConnectionListener([&](bool c) { connected = c; });
    try {
        client.call("late");
        FAIL() << "answered without a server";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    startServer(true);
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return connected.load(); }, 5s));
    // A fresh server's first request can take longer than the short time-out above (under a
    // sanitizer, on a loaded machine): another client with time to spare makes it first.
    rrtest::TestSyncClient patient(uri, {std::make_shared<rr::qos::ReplyTime>(10s)}, {}, nimbe);
    EXPECT_EQ(patient.call("first"), "first#0");
    EXPECT_EQ(client.call("probe"), "probe#1");
    EXPECT_EQ(server->waitFor("GOT ", 5s), "first");
    EXPECT_EQ(server->waitFor("GOT ", 5s), "probe") << "the call that timed out never arrives";
}

// A connection that went away takes along what waits in it: however late the poller acts on
// the disconnection (a slow listener, a loaded machine), the requests handed to it never reach
// the server that listens on the port by then.
TEST_F(ClientFixture, requestsLeftInAConnectionThatWentAwayNeverReachTheNextServer)
{
    startServer(true);
    // ZMTP heartbeats far apart: however long the requests take to make (a sanitizer, a loaded
    // machine), the stopped server is not taken for gone before it is killed.
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.zmtpHeartbeatMs", "30000"}});
    auto client = makeClient();
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    // A server that reads nothing: what the kernel's buffers cannot take stays in the socket.
    // Its threads stop a moment after the signal: until then it could still answer a request.
    server->kill(SIGSTOP);
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return stopped(server->pid()); }, 5s));
    std::vector<future<std::string>> stranded;
    for (int i = 0; i < 32; ++i) {
        rrtest::TestCall call;
        call.set_text("stranded-" + std::to_string(i));
        call.set_padding(std::string(1 << 20, 'p'));
        stranded.push_back(client->call(call));
    }
    // Queued behind the requests: the poller has handed them all to the socket when it stops.
    auto blocker = std::make_shared<kavutest::PollerBlocker>();
    ASSERT_TRUE(blocker->hold(*nimbe, "tcp://127.0.0.1:" +
                                          std::to_string(skopa::testsupport::freeTcpPort())));
    killServer();
    startServer(true);
    // A socket that connected again by itself would pass its requests on meanwhile.
    EXPECT_EQ(server->waitFor("GOT ", 1500ms), std::nullopt) << "the next server got a request";
    blocker->release();

    for (auto& f : stranded) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_EQ(failureOf(f), "Client disconnected");
    }
    // Until the next connection is made, a call would fail at once.
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    auto probe = client->call("probe");
    ASSERT_EQ(probe.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(probe.get(), "probe#32");
    EXPECT_EQ(server->waitFor("GOT ", 1s), "probe");
}

// The replies that came before the connection went still complete their requests, however late
// the poller reads them.
TEST_F(ClientFixture, repliesThatCameBeforeTheConnectionWentAreDelivered)
{
    startServer(true);
    auto client = makeClient();
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    std::vector<future<std::string>> answered;
    for (const char* text : {"a", "b", "c"}) {
        answered.push_back(client->call(text, 3));
    }
    auto blocker = std::make_shared<kavutest::PollerBlocker>();
    ASSERT_TRUE(blocker->hold(*nimbe, "tcp://127.0.0.1:" +
                                          std::to_string(skopa::testsupport::freeTcpPort())));
    for (const char* text : {"a", "b", "c"}) {
        ASSERT_EQ(server->waitFor("GOT ", 5s), text);
    }
    // The server answers the three, and its replies leave before it closes the connection.
    server->writeLine("quit");
    ASSERT_TRUE(server->exitCode(5s).has_value());
    blocker->release();
    const std::vector<std::string> expected{"a#0", "b#1", "c#2"};
    for (std::size_t i = 0; i < answered.size(); ++i) {
        ASSERT_EQ(answered[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(failureOf(answered[i]), "no failure");
    }
}

// A client's requests that wait in the middleware are bounded like its send queue: one more is
// refused at once instead of being dropped unseen while its call waits on.
TEST_F(ClientFixture, requestsBeyondWhatTheMiddlewareHoldsForAClientFailAtOnce)
{
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.sendQueueCapacity", "8"}});
    auto client = makeClient({{"kavu.rr.callTimeoutSec", "0"}});
    std::vector<future<std::string>> accepted;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            accepted.push_back(client->call("q" + std::to_string(i)));
        } catch (const NimbeException& e) {
            EXPECT_STREQ("Failed to send request, send queue full.", e.what());
            ++refused;
        }
        std::this_thread::sleep_for(10ms); // the poller takes each to wait for a server
    }
    EXPECT_EQ(accepted.size(), 8u);
    EXPECT_EQ(refused, 12);
    startServer();
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        ASSERT_EQ(accepted[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(accepted[i].get(), "q" + std::to_string(i) + "#" + std::to_string(i));
    }
}

// A request whose call has failed no longer takes room: the next ones wait for the server in its
// place and reach it.
TEST_F(ClientFixture, failedRequestsMakeRoomForTheNextAtOnce)
{
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.sendQueueCapacity", "4"}});
    auto client = makeClient({{"kavu.rr.callTimeoutSec", "0"}});
    std::vector<future<std::string>> failed;
    for (int i = 0; i < 4; ++i) {
        failed.push_back(client->call("failed"));
    }
    // Once the poller has come to a registration made after them, it holds the four for a
    // server: they have left the send queue, which would refuse the next ones itself.
    auto barrier = std::make_shared<kavutest::PollerBlocker>();
    ASSERT_TRUE(barrier->hold(*nimbe, "tcp://127.0.0.1:" +
                                          std::to_string(skopa::testsupport::freeTcpPort())));
    barrier->release();
    client->expireRequests(0ms);
    for (auto& f : failed) {
        ASSERT_TRUE(f.wait_for(boost::chrono::seconds(5)) == boost::future_status::ready);
        EXPECT_EQ(failureOf(f), "timeout");
    }
    std::vector<future<std::string>> next;
    for (int i = 0; i < 4; ++i) {
        next.push_back(client->call("n" + std::to_string(i)));
    }
    startServer(true);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(next[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(next[i].get(), "n" + std::to_string(i) + "#" + std::to_string(i + 4));
        EXPECT_EQ(server->waitFor("GOT ", 1s), "n" + std::to_string(i));
    }
}

// A call that times out while the poller is handing its request to ZeroMQ is reported failed only
// once that send is over: never while the request can still leave. Having left past its
// deadline, it is not started by the server.
struct LeavingCase
{
    const char* name;
    bool blocking;                   // the blocking caller's own wait, else the call time-out
    std::chrono::milliseconds delay; // how long the send of the request takes
};

void PrintTo(const LeavingCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimedOutWhileLeaving : public ClientFixture, public ::testing::WithParamInterface<LeavingCase>
{
};

TEST_P(TimedOutWhileLeaving, isReportedOnlyOnceTheSendIsOver)
{
    const auto& c = GetParam();
    startServer(true);
    const Uri uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE);
    std::string failure;
    // When the caller learnt of the failure (the clients go only afterwards: closing one waits
    // for the poller, and so for the send).
    std::chrono::steady_clock::time_point reported;
    if (c.blocking) {
        rrtest::TestSyncClient client(uri, {std::make_shared<rr::qos::ReplyTime>(300ms)}, {}, nimbe);
        ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        rrtest::slowsend::arm("slow-send", c.delay);
        try {
            client.call("slow-send");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        reported = std::chrono::steady_clock::now();
        EXPECT_EQ(client.call("next"), "next#1");
    } else {
        auto client = makeClient({{"kavu.rr.callTimeoutSec", "1"}});
        ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        rrtest::slowsend::arm("slow-send", c.delay);
        auto reply = client->call("slow-send");
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        reported = std::chrono::steady_clock::now();
        failure = failureOf(reply);
        EXPECT_EQ(client->call("next").get(), "next#1");
    }
    EXPECT_EQ(failure, "timeout");
    const auto sent = rrtest::slowsend::returnedAt();
    ASSERT_TRUE(sent.has_value()) << "the request's send was not delayed";
    EXPECT_GE(reported, *sent) << "the caller was told before the request had left";
    // It had left, after its deadline: the server did not start it, and started the next.
    EXPECT_EQ(server->waitFor("GOT ", 5s), "next");
}

INSTANTIATE_TEST_SUITE_P(Client, TimedOutWhileLeaving,
                         ::testing::Values(LeavingCase{"blockingCaller", true, 1500ms},
                                           LeavingCase{"callTimeout", false, 2500ms}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A client that has not been connected yet waits for its server: its requests leave when the
// server comes, within their call, in the order they were made.
TEST_F(ClientFixture, aRequestMadeBeforeTheServerIsThereLeavesWhenItComesWithinTheCall)
{
    auto client = makeClient({{"kavu.rr.callTimeoutSec", "20"}});
    std::vector<future<std::string>> waiting;
    for (const std::string text : {"a", "b", "c"}) {
        waiting.push_back(client->call(text));
    }
    EXPECT_EQ(waiting[0].wait_for(boost::chrono::milliseconds(200)), boost::future_status::timeout);
    startServer(true);
    const std::vector<std::string> expected{"a#0", "b#1", "c#2"};
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_EQ(waiting[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(waiting[i].get(), expected[i]);
    }
    for (const char* text : {"a", "b", "c"}) {
        EXPECT_EQ(server->waitFor("GOT ", 1s), text) << "in the order they were made";
    }
}

// Clients that call again and again while their server ends: a call in progress at the end
// fails "Client disconnected" at once; one made once the client has lost its connection waits
// for a server and is answered by the one that comes next, within its time-out; none waits for
// nothing, and none fails otherwise.
TEST_F(ClientFixture, everyCallMadeWhileItsServerEndsFailsOrIsAnsweredByTheNext)
{
    startServer();
    constexpr int CLIENTS = 8;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::atomic<int> disconnected{0};
    // Each client has heard that its connection is lost.
    std::vector<std::atomic<bool>> lost(CLIENTS);
    std::vector<rr::ListenerRegistration> listeners;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(makeClient({{"kavu.rr.callTimeoutSec", "20"}}));
        ASSERT_EQ(clients.back()->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        listeners.push_back(clients.back()->registerConnectionListener([&, i](bool connected) {
            if (!connected) {
                lost[i] = true;
                ++disconnected;
            }
        }));
    }
    struct Outcome
    {
        std::vector<std::string> failures;
        bool answeredByTheNext = false;
        bool unended = false;
    };
    std::vector<Outcome> outcomes(CLIENTS);
    std::atomic<int> answered{0};
    std::atomic<bool> serverBack{false};
    std::atomic<int> endedWhileAway{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < CLIENTS; ++i) {
        callers.emplace_back([&, i] {
            // Until a call is answered by the next server.
            while (!outcomes[i].answeredByTheNext) {
                const bool madeWhileAway = lost[i].load() && !serverBack.load();
                auto call = clients[i]->call("c");
                if (call.wait_for(boost::chrono::seconds(25)) != boost::future_status::ready) {
                    outcomes[i].unended = true;
                    return;
                }
                const bool away = madeWhileAway && !serverBack.load();
                try {
                    call.get();
                    ++answered;
                    outcomes[i].answeredByTheNext = serverBack.load();
                } catch (const std::exception& e) {
                    outcomes[i].failures.emplace_back(e.what());
                }
                if (away) {
                    ++endedWhileAway;
                }
            }
        });
    }
    EXPECT_TRUE(skopa::testsupport::eventually([&] { return answered.load() >= 20 * CLIENTS; },
                                               10s));
    endServer();
    EXPECT_TRUE(
        skopa::testsupport::eventually([&] { return disconnected.load() == CLIENTS; }, 10s));
    // A call made meanwhile that failed at once would have ended by now.
    EXPECT_FALSE(
        skopa::testsupport::eventually([&] { return endedWhileAway.load() > 0; }, 500ms))
        << "a call made while disconnected ended before a server came";
    serverBack = true;
    startServer(true);
    for (auto& caller : callers) {
        caller.join();
    }
    for (int i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_FALSE(outcomes[i].unended) << "a call did not end";
        EXPECT_TRUE(outcomes[i].answeredByTheNext);
        EXPECT_LE(outcomes[i].failures.size(), 1u);
        for (const auto& failure : outcomes[i].failures) {
            EXPECT_EQ(failure, "Client disconnected");
        }
    }
}

TEST_F(ClientFixture, closeFailsRequestsInFlightRunsTheirContinuationsAndJoins)
{
    startServer();
    const int threadsBefore = countThreads();
    auto client = makeClient({{"kavu.rr.callTimeoutSec", "30"}});
    client->asyncConnect().wait_for(boost::chrono::seconds(5));
    std::vector<future<std::string>> inFlight;
    for (int i = 0; i < 3; ++i) {
        inFlight.push_back(client->call("held", 0, true));
    }
    client->close();
    for (auto& f : inFlight) {
        ASSERT_TRUE(f.is_ready()) << "a continuation had not run when close returned";
        EXPECT_EQ(failureOf(f), "Client disconnected");
    }
    // A thread that was joined may still be listed for a moment while the kernel lets it go.
    EXPECT_TRUE(skopa::testsupport::eventually([&] { return countThreads() == threadsBefore; }, 5s))
        << "executor or monitor thread still running";
    EXPECT_NO_THROW(client->close());
    try {
        client->call("late");
        FAIL() << "a closed client accepted a request";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ("ClientAsync closed", e.what());
    }
    EXPECT_THROW(client->asyncConnect(), IllegalStateException);
    EXPECT_EQ(client->getNimbe(), std::shared_ptr<Nimbe>(nimbe));
}

TEST_F(ClientFixture, requestsRacingCloseAllComplete)
{
    startServer();
    auto client = makeClient();
    client->asyncConnect().wait_for(boost::chrono::seconds(5));
    std::mutex mutex;
    std::vector<future<std::string>> sent;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop) {
                try {
                    auto f = client->call("race", 0, true);
                    std::lock_guard<std::mutex> lock(mutex);
                    sent.push_back(std::move(f));
                } catch (const std::exception&) {
                    // Refused once closed (or the continuation could no longer be queued).
                    return;
                }
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    client->close();
    stop = true;
    for (auto& t : senders) {
        t.join();
    }
    ASSERT_FALSE(sent.empty());
    for (auto& f : sent) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(1)), boost::future_status::ready)
            << "a request sent during close never completed";
        // Taken before the close failed what was pending, never answered (silent): ended by the
        // close, whichever way the request went (the caller's thread, the poller's queue).
        EXPECT_EQ(failureOf(f), "Client disconnected");
    }
}

TEST_F(ClientFixture, aFullSendQueueRefusesTheRequestAtOnceAndEveryAcceptedOneIsAnsweredOnce)
{
    startServer();
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.sendQueueCapacity", "8"}});
    auto client = makeClient();
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    auto blocker = std::make_shared<kavutest::PollerBlocker>();
    ASSERT_TRUE(blocker->hold(*nimbe, "tcp://127.0.0.1:" +
                                          std::to_string(skopa::testsupport::freeTcpPort())));

    std::vector<future<std::string>> accepted;
    for (int i = 0; i < 8; ++i) {
        accepted.push_back(client->call("q" + std::to_string(i)));
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        client->call("over");
        FAIL() << "a request beyond the queue's capacity was taken";
    } catch (const NimbeException& e) {
        EXPECT_STREQ("Failed to send request, send queue full.", e.what());
    }
    // A refusal that waited for room would wait until the poller is released below.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the refusal waited";
    blocker->release();

    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(accepted[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(accepted[i].get(), "q" + std::to_string(i) + "#" + std::to_string(i));
    }
    // The refused request used up its id; the client goes on.
    auto after = client->call("after");
    ASSERT_EQ(after.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(after.get(), "after#9");
}

TEST_F(ClientFixture, destroyingAnOpenClientClosesIt)
{
    startServer();
    const int threadsBefore = countThreads();
    future<std::string> held;
    {
        auto client = makeClient({{"kavu.rr.callTimeoutSec", "30"}});
        client->asyncConnect().wait_for(boost::chrono::seconds(5));
        held = client->call("held", 0, true);
    }
    ASSERT_TRUE(held.is_ready());
    EXPECT_EQ(failureOf(held), "Client disconnected");
    // A thread that was joined may still be listed for a moment while the kernel lets it go; one
    // left running stays.
    EXPECT_TRUE(skopa::testsupport::eventually([&] { return countThreads() == threadsBefore; }, 5s))
        << countThreads() << " threads against " << threadsBefore;
}

TEST_F(ClientFixture, closedFromAConnectionListenerOnThePollerThreadReturnsAtOnce)
{
    // Made before the server runs, so that the listener hears the first connection.
    auto client = makeClient();
    TestClient* raw = client.get();
    std::promise<std::chrono::milliseconds> closed;
    std::atomic<bool> once{false};
    auto registration = client->registerConnectionListener([&](bool connected) {
        if (connected && !once.exchange(true)) {
            const auto start = std::chrono::steady_clock::now();
            raw->close();
            closed.set_value(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start));
        }
    });
    startServer();
    auto took = closed.get_future();
    ASSERT_EQ(took.wait_for(10s), std::future_status::ready);
    // Waiting on the thread that answers would end only with the 5 s wait for the event.
    EXPECT_LT(took.get().count(), 3000) << "close waited on the thread that answers it";
    EXPECT_THROW(client->call("late"), IllegalStateException);
    // The middleware goes on serving its other clients.
    auto other = makeClient();
    ASSERT_EQ(other->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    auto reply = other->call("other");
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(reply.get(), "other#0");
}

enum class EndOnExecutor
{
    Close,
    Destroy,
};

void PrintTo(EndOnExecutor e, std::ostream* os)
{
    *os << (e == EndOnExecutor::Close ? "Close" : "Destroy");
}

class EndedOnItsExecutor : public ClientFixture, public ::testing::WithParamInterface<EndOnExecutor>
{
};

// A continuation that ends its own client: the requests still pending get their failure, and the
// executor thread runs out without touching what the client freed.
TEST_P(EndedOnItsExecutor, failsPendingRequestsAndTheThreadEnds)
{
    startServer();
    const int threadsBefore = countThreads();
    auto client = makeClient({{"kavu.rr.callTimeoutSec", "30"}});
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    std::vector<future<std::string>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(client->call("held", 0, true));
    }
    std::promise<void> ended;
    client->post([&] {
        if (GetParam() == EndOnExecutor::Close) {
            client->close();
        } else {
            client.reset();
        }
        ended.set_value();
    });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    client.reset();
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(failureOf(f), "Client disconnected");
    }
    for (int i = 0; i < 200 && countThreads() != threadsBefore; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(countThreads(), threadsBefore) << "executor or monitor thread still running";
}

INSTANTIATE_TEST_SUITE_P(Client, EndedOnItsExecutor,
                         ::testing::Values(EndOnExecutor::Close, EndOnExecutor::Destroy),
                         [](const auto& paramInfo) {
                             return std::string(
                                 paramInfo.param == EndOnExecutor::Close ? "Close" : "Destroy");
                         });

// Requests that wait for a server that never came fail as every request pending at close does,
// and are counted with them.
TEST_F(ClientFixture, closingWhileRequestsWaitForAServerFailsThemAsDisconnected)
{
    skopa::testsupport::LogCapture log("nimbeKavuClientAsyncImpl", log4cplus::INFO_LOG_LEVEL);
    auto client = makeClient();
    std::vector<future<std::string>> waiting;
    for (const char* text : {"a", "b", "c"}) {
        waiting.push_back(client->call(text));
    }
    // Once the poller has come to a registration made after them, it holds the three for a
    // server.
    auto barrier = std::make_shared<kavutest::PollerBlocker>();
    ASSERT_TRUE(barrier->hold(*nimbe, "tcp://127.0.0.1:" +
                                          std::to_string(skopa::testsupport::freeTcpPort())));
    barrier->release();
    client->close();
    for (auto& f : waiting) {
        ASSERT_TRUE(f.is_ready());
        EXPECT_EQ(failureOf(f), "Client disconnected");
    }
    EXPECT_TRUE(log.has("INFO", "Cancel 3 pending requests. "));
    EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{});
}

// What a stopped server has not taken waits in the middleware, where a failed call withdraws
// it: of many large requests whose calls time out meanwhile, only the few already handed to the
// connection leave, and the server, once it goes on, finds them past their deadline and starts
// none of them.
TEST_F(ClientFixture, requestsQueuedForAStoppedServerPastTheirTimeOutNeverReachItsService)
{
    startServer(true);
    // ZMTP heartbeats far apart: the stopped server is not taken for gone meanwhile.
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.zmtpHeartbeatMs", "30000"}});
    auto client = makeClient({}, {std::make_shared<rr::qos::ReplyTime>(300ms)});
    auto patient = makeClient({}, {std::make_shared<rr::qos::ReplyTime>(20s)});
    auto first = patient->call("first");
    ASSERT_EQ(first.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_EQ(first.get(), "first#0");
    ASSERT_EQ(server->waitFor("GOT ", 5s), "first");

    server->kill(SIGSTOP);
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return stopped(server->pid()); }, 5s));
    constexpr int REQUESTS = 64;
    std::vector<future<std::string>> late;
    for (int i = 0; i < REQUESTS; ++i) {
        rrtest::TestCall call;
        call.set_text("late");
        call.set_padding(std::string(1 << 20, 'p'));
        late.push_back(client->call(call));
    }
    for (auto& f : late) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_EQ(failureOf(f), "timeout");
    }
    server->kill(SIGCONT);

    // Behind whatever of them still leaves, on the same connection; its own reply may be late.
    (void)client->call("probe");
    int arrived = 0;
    for (auto got = server->waitFor("GOT ", 5s); got && *got != "probe";
         got = server->waitFor("GOT ", 5s)) {
        ++arrived;
    }
    EXPECT_EQ(arrived, 0) << "of " << REQUESTS << " requests whose calls had failed";
}

struct DeadlineCase
{
    const char* name;
    Nimbe::Properties props;
    std::optional<std::chrono::milliseconds> replyTime;
    // The call time-out whose time left the request carries; none: it carries none.
    std::optional<std::chrono::milliseconds> timeout;
};

void PrintTo(const DeadlineCase& c, std::ostream* os)
{
    *os << c.name;
}

// What the test server tells of a "deadline" call: the time left the request carried, the time
// left by the server's clock as it was served, and its deadline on that clock (microseconds).
struct ServedDeadline
{
    std::int64_t remaining = 0;
    std::int64_t left = 0;
    std::int64_t deadline = 0;
};

std::optional<ServedDeadline> servedDeadline(const std::string& answer)
{
    ServedDeadline d;
    std::istringstream in(answer);
    if (!(in >> d.remaining >> d.left >> d.deadline)) {
        return std::nullopt;
    }
    return d;
}

class Deadline : public ClientFixture, public ::testing::WithParamInterface<DeadlineCase>
{
};

// A request carries the time its caller still waits, when the call has a time-out; the server
// counts it on its own clock. Its deadline for a call is never later than the caller's own end
// (the server runs on this host: the monotonic clocks of the two processes are one): for the
// connection's first call by the accept of the connection, for the next by the stamp of the
// first reply as well.
TEST_P(Deadline, isTheTimeLeftOfTheCallAndEndsNoLaterThanTheCallerFromTheFirstCallOn)
{
    startServer();
    const DeadlineCase& c = GetParam();
    std::vector<std::shared_ptr<rr::qos::QoS>> qos;
    if (c.replyTime) {
        qos.push_back(std::make_shared<rr::qos::ReplyTime>(*c.replyTime));
    }
    auto client = makeClient(c.props, qos);
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)),
              boost::future_status::ready);
    // The first call has no reference of the server's clock yet, the second has.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "first call" : "second call");
        const auto before = rr::DeadlineClock::now();
        auto reply = client->call("deadline");
        const auto made = rr::DeadlineClock::now();
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        const std::int64_t tookUs = rr::microsBetween(before, rr::DeadlineClock::now());
        const std::string answer = reply.get();
        if (!c.timeout) {
            EXPECT_EQ(answer, "none");
            continue;
        }
        const auto served = servedDeadline(answer);
        ASSERT_TRUE(served) << answer;
        const std::int64_t timeoutUs = c.timeout->count() * 1000;
        EXPECT_LE(served->remaining, timeoutUs);
        EXPECT_GE(served->remaining, timeoutUs - tookUs);
        EXPECT_LE(served->left, served->remaining);
        EXPECT_GE(served->left, served->remaining - tookUs - 1000000);
        // Due at most at made + timeout by the caller's clock.
        EXPECT_LE(served->deadline, rr::deadlineMicros(made) + timeoutUs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, Deadline,
    ::testing::Values(DeadlineCase{"replyTime", {}, 4000ms, 4000ms},
                      DeadlineCase{"property", {{"kavu.rr.callTimeoutSec", "7"}}, {}, 7000ms},
                      DeadlineCase{"none", {}, {}, {}},
                      // The wait that stands for "no time-out" is none either.
                      DeadlineCase{"replyTimeNever", {}, 2147483647ms, {}},
                      // A deadline beyond what the clock counts is as good as none.
                      DeadlineCase{"propertyBeyondTheClock",
                                   {{"kavu.rr.callTimeoutSec", "9223372036854775"}},
                                   {},
                                   {}}),
    [](const auto& param) { return std::string(param.param.name); });

// A request that waits in the client for its server carries the time left as it leaves, not
// as it was made: what it spent waiting is spent.
TEST_F(ClientFixture, aRequestHeldForItsServerCarriesTheTimeLeftAsItLeaves)
{
    auto client = makeClient({}, {std::make_shared<rr::qos::ReplyTime>(4000ms)});
    const auto made = rr::DeadlineClock::now();
    auto reply = client->call("deadline");
    std::this_thread::sleep_for(1500ms);
    startServer();
    ASSERT_EQ(reply.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    const auto served = servedDeadline(reply.get());
    ASSERT_TRUE(served);
    // It left once the server was there, at least 1.5 s after the call.
    EXPECT_LE(served->remaining, 4000000 - 1500000);
    EXPECT_GT(served->remaining, 0);
    EXPECT_LE(served->deadline, rr::deadlineMicros(made) + 4000000 + 100000)
        << "counted from the call, or near it, on the server's clock";
}

// A server stopped while small requests pile up in its connections: once it goes on, none whose
// call has timed out reaches its service; those of patient calls and of calls without a
// time-out are served after the delay.
TEST_F(ClientFixture, aServerThatGoesOnStartsNoRequestWhoseCallTimedOutAndServesTheOthers)
{
    startServer(true);
    // ZMTP heartbeats far apart: the stopped server is not taken for gone meanwhile.
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.zmtpHeartbeatMs", "30000"}});
    auto hasty = makeClient({}, {std::make_shared<rr::qos::ReplyTime>(300ms)});
    auto patient = makeClient({}, {std::make_shared<rr::qos::ReplyTime>(60s)});
    auto untimed = makeClient();
    // Each connected and served once.
    for (auto* client : {hasty.get(), patient.get(), untimed.get()}) {
        ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)),
                  boost::future_status::ready);
        auto first = client->call("first");
        ASSERT_EQ(first.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_EQ(first.get(), "first#0");
        ASSERT_EQ(server->waitFor("GOT ", 5s), "first");
    }

    server->kill(SIGSTOP);
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return stopped(server->pid()); }, 5s));
    constexpr int LATE = 200;
    constexpr int DUE = 5;
    std::vector<future<std::string>> late;
    std::vector<future<std::string>> due;
    for (int i = 0; i < LATE; ++i) {
        late.push_back(hasty->call("late"));
    }
    for (int i = 0; i < DUE; ++i) {
        due.push_back(patient->call("patient"));
        due.push_back(untimed->call("untimed"));
    }
    for (auto& f : late) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        EXPECT_EQ(failureOf(f), "timeout");
    }
    server->kill(SIGCONT);

    for (std::size_t i = 0; i < due.size(); ++i) {
        ASSERT_EQ(due[i].wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
        EXPECT_EQ(due[i].get(), (i % 2 == 0 ? "patient#" : "untimed#") + std::to_string(1 + i / 2));
    }
    // Behind the late ones on their connection; its own reply may be late as well.
    (void)hasty->call("probe");
    int served = 0;
    int lateServed = 0;
    for (auto got = server->waitFor("GOT ", 10s); got && *got != "probe";
         got = server->waitFor("GOT ", 10s)) {
        ++(*got == "late" ? lateServed : served);
    }
    EXPECT_EQ(lateServed, 0) << "of " << LATE << " requests whose calls had timed out";
    EXPECT_EQ(served, 2 * DUE);
}

// Clients of one middleware, each with one call "c<i>" made.
struct Callers
{
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<future<std::string>> calls;

    Callers(ClientFixture& fixture, int count)
    {
        for (int i = 0; i < count; ++i) {
            clients.push_back(fixture.makeClient());
            calls.push_back(clients.back()->call("c" + std::to_string(i)));
        }
    }

    // The calls from \p first on, before \p end, are answered within \p limit.
    void expectAnswered(std::size_t first, std::size_t end, boost::chrono::seconds limit)
    {
        for (std::size_t i = first; i < end; ++i) {
            ASSERT_EQ(calls[i].wait_for(limit), boost::future_status::ready) << "call " << i;
            EXPECT_EQ(calls[i].get(), "c" + std::to_string(i) + "#0");
        }
    }
};

// Hundreds of clients of one middleware wait for a server that is not there, trying again and
// again: the middleware goes on, and all are answered once the server comes.
TEST_F(ClientFixture, hundredsOfClientsWaitForAnAbsentServerAndAreAnsweredWhenItComes)
{
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.reconnectIntervalMs", "10"}});
    Callers callers(*this, 250);
    // Each tries to reach the server about a hundred times meanwhile.
    std::this_thread::sleep_for(1000ms);
    startServer();
    callers.expectAnswered(0, callers.calls.size(), boost::chrono::seconds(30));
}

// A middleware out of sockets goes on: a client that cannot have one waits as if its server were
// away (the failure logged once), and is served once sockets are free again.
TEST_F(ClientFixture, aClientThatCannotHaveASocketWaitsAndIsServedOnceOneIsFree)
{
    startServer();
    skopa::testsupport::LogCapture log("nimbeKavu", log4cplus::WARN_LOG_LEVEL);
    // The middleware's own socket and three of each connection (the socket and its monitor):
    // three clients have theirs, the others wait.
    nimbe = std::make_shared<KavuNimbe>(
        Nimbe::Properties{{"kavu.maxSockets", "10"}, {"kavu.reconnectIntervalMs", "20"}});
    Callers callers(*this, 5);
    callers.expectAnswered(0, 3, boost::chrono::seconds(10));
    EXPECT_EQ(callers.calls[3].wait_for(boost::chrono::milliseconds(300)),
              boost::future_status::timeout);
    for (int i = 0; i < 3; ++i) {
        callers.clients[i].reset();
    }
    callers.expectAnswered(3, 5, boost::chrono::seconds(10));
    EXPECT_EQ(log.count("ERROR KavuNimbe: no connection"), 2u) << "once for each that waited";
}

int countOpenFiles()
{
    return countEntries("/proc/self/fd");
}

// The process may open \p files more files than it has open now, for as long as it lives.
struct FileLimit
{
    explicit FileLimit(rlim_t files)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lower = saved;
        lower.rlim_cur = static_cast<rlim_t>(countOpenFiles()) + files;
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }

    rlimit saved{};
};

// A process whose open files are few for its clients (a limit of 1024 files is common): the
// clients that have their sockets also have their connections, and each of the others is logged
// once and waits. None waits in silence for a connection that cannot be made.
TEST_F(ClientFixture, clientsBeyondTheFilesOfTheProcessAreLoggedTheOthersAreAnswered)
{
    // The server listens a second from now, once the clients have made their sockets, so that
    // it needs no file of this process then.
    server = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "sleep 1; exec \"$0\" \"$@\"",
                                            skopa::testsupport::programFolder() + "/rr_test_server",
                                            std::to_string(port), SERVICE});
    skopa::testsupport::LogCapture log("nimbeKavu", log4cplus::WARN_LOG_LEVEL);
    FileLimit limit(300);
    nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.reconnectIntervalMs", "20"}});
    Callers callers(*this, 120);
    ASSERT_TRUE(server->waitFor("READY ", 10s)) << "server did not start";
    const std::size_t waiting = log.count("ERROR KavuNimbe: no connection");
    ASSERT_GT(waiting, 0u) << "every client had its sockets: the limit is too high for the case";
    ASSERT_LT(waiting, callers.calls.size());
    std::size_t answered = 0;
    (void)skopa::testsupport::eventually(
        [&] {
            answered = 0;
            for (auto& call : callers.calls) {
                answered += call.is_ready();
            }
            return answered + waiting >= callers.calls.size();
        },
        15s, 20ms);
    EXPECT_EQ(answered + waiting, callers.calls.size())
        << answered << " answered, " << waiting << " logged without a socket";
    EXPECT_EQ(log.count("ERROR KavuNimbe: no connection"), waiting) << "logged once each";
}

} // namespace
