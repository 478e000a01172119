// A client's connection to its server stays up while bytes keep arriving on it, however long a
// reply takes over a slower link, and a server that stops is still taken for gone in time.
// The server runs in a process of its own; the slow link is a rate-limited forwarder on
// 127.0.0.1 in the test process.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RateLimitedProxy.hpp"
#include "TestClient.hpp"
#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace {

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using kavutest::RateLimitedProxy;
using skopa::testsupport::ChildProcess;

const std::string SERVICE = "svc/Calls";
// The link: 20 Mbit/s, about 2.5 MB/s.
constexpr double LINK_BITS_PER_SECOND = 20e6;
// ZMTP heartbeats every 500 ms: a server is taken for gone after 1.5 s of silence, far less
// than the time a reply of several MiB takes over the link.
const Nimbe::Properties CLIENT_SETTINGS{{"kavu.zmtpHeartbeatMs", "500"}};
// What the middleware promises: a stopped server is found out within this.
constexpr auto FOUND_OUT_WITHIN = 10s;

// The failure text of a completed future, or the length of its result.
std::string outcomeOf(future<std::string>& f)
{
    try {
        return "reply of " + std::to_string(f.get().size()) + " bytes";
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct SlowLink : ::testing::Test
{
    void SetUp() override
    {
        server = std::make_unique<ChildProcess>(
            skopa::testsupport::programFolder() + "/kavu_test_peer",
            std::vector<std::string>{"server", std::to_string(serverPort), "--calls", SERVICE});
        ASSERT_TRUE(server->waitFor("READY ", 10s)) << "server did not start";
    }

    // A client of the server, through the slow link or straight to it.
    std::unique_ptr<rrtest::TestClient> makeClient(bool throughLink)
    {
        const int port = throughLink ? link.port() : serverPort;
        auto client = std::make_unique<rrtest::TestClient>(
            Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE),
            std::vector<std::shared_ptr<rr::qos::QoS>>{}, Properties{}, nimbe);
        listener = client->registerConnectionListener([this](bool connected) {
            if (!connected) {
                ++disconnections;
            }
        });
        EXPECT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)),
                  boost::future_status::ready);
        return client;
    }

    using Properties = Nimbe::Properties;
    const int serverPort = skopa::testsupport::freeTcpPort();
    std::unique_ptr<ChildProcess> server;
    RateLimitedProxy link{serverPort, LINK_BITS_PER_SECOND};
    std::shared_ptr<KavuNimbe> nimbe = std::make_shared<KavuNimbe>(CLIENT_SETTINGS);
    std::atomic<int> disconnections{0};
    rr::ListenerRegistration listener;
};

// Two replies of the largest size the client takes (6 MiB here) in flight at once: each
// takes about 2.5 s over the link, the second waits behind the first, and no whole message
// arrives meanwhile; yet bytes keep arriving.
TEST_F(SlowLink, aReadingClientGetsEveryReplyOfTheLargestSizeAndStaysConnected)
{
    constexpr std::size_t REPLY_BYTES = 6 * 1024 * 1024;
    Properties settings = CLIENT_SETTINGS;
    // The reply's envelope around its bytes is a few bytes long.
    settings["kavu.maxMessageSize"] = std::to_string(REPLY_BYTES + 64);
    nimbe = std::make_shared<KavuNimbe>(settings);
    auto client = makeClient(true);
    std::vector<future<std::string>> replies;
    for (int i = 0; i < 2; ++i) {
        replies.push_back(client->call("reply " + std::to_string(REPLY_BYTES)));
    }
    for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
        EXPECT_EQ(outcomeOf(reply), "reply of " + std::to_string(REPLY_BYTES) + " bytes");
    }
    // Idle for longer than the silence that takes a server for gone: the heartbeats' answers
    // keep it alive.
    EXPECT_FALSE(skopa::testsupport::eventually([&] { return disconnections.load() > 0; }, 2500ms))
        << "an idle live server was taken for gone";
    auto after = client->call("after");
    ASSERT_EQ(after.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_EQ(outcomeOf(after), "reply of 5 bytes");
    EXPECT_EQ(disconnections.load(), 0);
}

// A server that stops while a call is in progress is taken for gone in time, whether the
// connection was quiet, a reply was still arriving over the slow link when it stopped, or a
// request was still leaving (its kernel takes what its buffer holds of it, then no more).
struct StoppedCase
{
    const char* name;
    bool throughLink;
    const char* call; // the call in progress when the server stops
    std::size_t padding = 0; // of its request
    // The client's ZMTP heartbeat interval.
    const char* heartbeatMs = "500";
    // Calls made once the server has stopped: its kernel takes their requests.
    int callsAfterStop = 0;
};

void PrintTo(const StoppedCase& c, std::ostream* os)
{
    *os << c.name;
}

struct StoppedServer : SlowLink, ::testing::WithParamInterface<StoppedCase>
{
};

TEST_P(StoppedServer, failsTheCallInProgressAsDisconnectedInTime)
{
    nimbe = std::make_shared<KavuNimbe>(Properties{{"kavu.zmtpHeartbeatMs", GetParam().heartbeatMs}});
    auto client = makeClient(GetParam().throughLink);
    rrtest::TestCall call;
    call.set_text(GetParam().call);
    call.set_padding(std::string(GetParam().padding, 'p'));
    auto inProgress = client->call(call);
    // Under way: a round trip after it has reached the server, or part of its request or its
    // reply has passed the link.
    if (GetParam().throughLink) {
        ASSERT_TRUE(skopa::testsupport::eventually(
            [&] { return link.bytesToInitiators() + link.bytesToTarget() > 256 * 1024; }, 20s));
    } else {
        auto seen = client->call("seen");
        ASSERT_EQ(seen.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    }
    ASSERT_FALSE(inProgress.is_ready()) << outcomeOf(inProgress);
    server->kill(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    std::vector<future<std::string>> after;
    for (int i = 0; i < GetParam().callsAfterStop; ++i) {
        after.push_back(client->call("after"));
    }
    ASSERT_EQ(inProgress.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
    const auto foundOut = std::chrono::steady_clock::now() - stopped;
    EXPECT_EQ(outcomeOf(inProgress), "Client disconnected");
    EXPECT_LT(foundOut, FOUND_OUT_WITHIN)
        << std::chrono::duration_cast<std::chrono::milliseconds>(foundOut).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Liveness, StoppedServer,
    ::testing::Values(StoppedCase{"quietConnection", false, "wait 600000"},
                      // 32 MiB: about 13 s over the link, far more than the buffers on the way
                      // hold when the server stops.
                      StoppedCase{"replyArrivingOverTheLink", true, "reply 33554432"},
                      StoppedCase{"requestLeavingOverTheLink", true, "wait 600000", 33554432,
                                  "1000"},
                      // Its kernel takes them all: a stopped server looks like a busy one for
                      // a while, but not for long.
                      StoppedCase{"requestsTakenByItsKernel", false, "wait 600000", 0, "200",
                                  1500}),
    [](const ::testing::TestParamInfo<StoppedCase>& param) {
        return std::string(param.param.name);
    });

// A client's process that stands still (a debugger, a paused machine) for many heartbeat
// intervals keeps its connection and its call in progress: its own standstill is no silence of
// the server's, and the server keeps the connection of a client that sends no ping for a while.
TEST(PausedClient, keepsItsConnectionAndGetsTheReplyOfItsCallInProgress)
{
    const int port = skopa::testsupport::freeTcpPort();
    ChildProcess server(skopa::testsupport::programFolder() + "/kavu_test_peer",
                        {"server", std::to_string(port), "--calls", SERVICE});
    ASSERT_TRUE(server.waitFor("READY ", 10s)) << "server did not start";
    // Heartbeats every 200 ms: the standstill lasts 15 of them.
    ChildProcess client(skopa::testsupport::programFolder() + "/kavu_test_peer",
                        {"calls", std::to_string(port), SERVICE, "1", "wait 7000", "--set",
                         "kavu.zmtpHeartbeatMs=200"});
    ASSERT_TRUE(client.waitFor("SENT", 10s)) << "client did not call";
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] {
            server.writeLine("count");
            return server.waitFor("COUNT ", 5s) == "1";
        },
        10s))
        << "the call did not reach the server";
    // Its pings under way, so that the server holds it to them.
    std::this_thread::sleep_for(1s);
    client.kill(SIGSTOP);
    std::this_thread::sleep_for(3s); // the standstill itself
    client.kill(SIGCONT);
    EXPECT_EQ(client.waitFor("ENDED ", 20s), "1 0 -");
    EXPECT_EQ(client.waitFor("AGAIN ", 10s), "r");
}

// A live server whose loop is held up (a service that keeps its thread for 3 s) while a client
// has more requests on their way to it than it reads of one connection: its ZeroMQ reads that
// connection no more, and answers none of the client's pings, until the loop goes on. The
// client's requests, taken by the server's kernel, tell that the server is at work on them.
TEST(HeldUpServer, isNotTakenForGoneByAClientWithManyRequestsOnTheirWay)
{
    const int port = skopa::testsupport::freeTcpPort();
    const std::string echo = "svc/Echo";
    ChildProcess server(skopa::testsupport::programFolder() + "/kavu_test_peer",
                        {"server", std::to_string(port), echo, "--calls", SERVICE});
    ASSERT_TRUE(server.waitFor("READY ", 10s)) << "server did not start";
    auto nimbe = std::make_shared<KavuNimbe>(Nimbe::Properties{{"kavu.zmtpHeartbeatMs", "200"}});
    rrtest::TestClient client(Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE),
                              {std::make_shared<rr::qos::ReplyTime>(60s)}, {}, nimbe);
    std::atomic<int> disconnections{0};
    auto listener = client.registerConnectionListener([&](bool connected) {
        if (!connected) {
            ++disconnections;
        }
    });
    ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(10)),
              boost::future_status::ready);

    // The server's loop sleeps in the echo service, called by another client.
    auto holder = std::make_shared<kavutest::TestEntity>();
    auto sender = nimbe->createSender();
    auto handler = holder->handler();
    nimbe->registerClient(sender->identity(),
                          Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + echo), handler,
                          {});
    ASSERT_TRUE(holder->waitFor(KavuNimbeEvent::CONNECTED));
    kavu::rr::KavuHeader header;
    header.set_sampleseq(0);
    zmq::message_t frames[3] = {zmq::message_t(util::createFrame0(util::topicNameHash("/" + echo))),
                                zmq::message_t(header.SerializeAsString()),
                                zmq::message_t(std::string("sleep 3000"))};
    ASSERT_TRUE(sender->send(frames, 3));
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] {
            server.writeLine("count");
            return server.waitFor("COUNT ", 5s) == "1";
        },
        10s))
        << "the server's loop is not held";

    constexpr int CALLS = 1500;
    std::vector<future<std::string>> calls;
    for (int i = 0; i < CALLS; ++i) {
        calls.push_back(client.call("c"));
    }
    int answered = 0;
    std::string firstFailure;
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
        const std::string outcome = outcomeOf(call);
        if (outcome == "reply of 1 bytes") {
            ++answered;
        } else if (firstFailure.empty()) {
            firstFailure = outcome;
        }
    }
    EXPECT_EQ(answered, CALLS) << firstFailure;
    EXPECT_EQ(disconnections.load(), 0) << "the held-up server was taken for gone";
}

} // namespace
