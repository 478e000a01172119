// A server that is bound before its services are registered: for a grace after its start it
// holds the requests for services it does not have yet, and hands them on once their service
// is registered; a held request whose time runs out never reaches its service, and one for a
// service that does not come is answered that there is none once the grace ends, as any is at
// once after it.
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestClient.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Qos.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using Clock = std::chrono::steady_clock;

// Across processes: a server of the test interface whose calls service is registered later.

const std::string SERVICE = "svc/Calls";

long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Server
{
    std::unique_ptr<ChildProcess> process;
    int port = 0;
    Clock::time_point ready;
};

// A kavu_test_peer server of SERVICE, with \p extra arguments and \p env.
Server startServer(const std::vector<std::string>& extra, const std::vector<std::string>& env = {})
{
    Server server;
    server.port = skopa::testsupport::freeTcpPort();
    std::vector<std::string> args{"server", std::to_string(server.port), "--calls", SERVICE};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.env = env;
    server.process = std::make_unique<ChildProcess>(
        skopa::testsupport::programFolder() + "/kavu_test_peer", args, options);
    if (!server.process->waitFor("READY ", 10s)) {
        ADD_FAILURE() << "the server did not start";
    }
    server.ready = Clock::now();
    return server;
}

std::unique_ptr<rrtest::TestClient> clientOf(const std::shared_ptr<KavuNimbe>& nimbe, int port,
                                             const std::string& service,
                                             std::chrono::milliseconds timeout)
{
    auto client = std::make_unique<rrtest::TestClient>(
        Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + service),
        std::vector<std::shared_ptr<rr::qos::QoS>>{std::make_shared<rr::qos::ReplyTime>(timeout)},
        Nimbe::Properties{}, nimbe);
    EXPECT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)),
              boost::future_status::ready);
    return client;
}

// The outcome of a call: its reply, or its failure's text.
std::string outcome(future<std::string>& call, std::chrono::seconds within = 20s)
{
    if (call.wait_for(boost::chrono::seconds(within.count())) != boost::future_status::ready) {
        return "still waiting";
    }
    try {
        return call.get();
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
}

long requestsHanded(ChildProcess& server)
{
    server.writeLine("count");
    const auto count = server.waitFor("COUNT ", 5s);
    return count ? std::stol(*count) : -1;
}

TEST(RegistrationGrace, aCallMadeBeforeItsServiceIsRegisteredIsAnsweredOnceItIs)
{
    Server server = startServer({"--register-after", "1500"});
    auto nimbe = std::make_shared<KavuNimbe>();
    auto client = clientOf(nimbe, server.port, SERVICE, 10000ms);
    auto call = client->call("before its service");
    auto second = client->call("another one");
    EXPECT_EQ(outcome(call), "before its service");
    EXPECT_EQ(outcome(second), "another one");
    EXPECT_GE(msSince(server.ready), 1400) << "answered only once the service was registered";
    EXPECT_TRUE(server.process->waitFor("REGISTERED", 5s));
    EXPECT_EQ(requestsHanded(*server.process), 2);
}

TEST(RegistrationGrace, aHeldCallWhoseTimeRunsOutNeverReachesTheService)
{
    Server server = startServer({"--register-after", "1500"});
    auto nimbe = std::make_shared<KavuNimbe>();
    auto brief = clientOf(nimbe, server.port, SERVICE, 300ms);
    auto call = brief->call("too late");
    EXPECT_EQ(outcome(call), "failed: timeout");
    ASSERT_TRUE(server.process->waitFor("REGISTERED", 5s));
    // Anything handed on as the service came would have been counted by the next call's end.
    auto patient = clientOf(nimbe, server.port, SERVICE, 10000ms);
    auto next = patient->call("in time");
    EXPECT_EQ(outcome(next), "in time");
    EXPECT_EQ(requestsHanded(*server.process), 1) << "the call that timed out was handed on";
}

TEST(RegistrationGrace, anUnknownServiceIsAnsweredAsTheGraceEndsAndAtOnceAfter)
{
    Server server = startServer({"--set", "kavu.rr.registrationGraceMs=2000"});
    auto nimbe = std::make_shared<KavuNimbe>();
    auto nobody = clientOf(nimbe, server.port, "svc/Nobody", 10000ms);
    auto during = nobody->call("during the grace");
    const std::string answer = outcome(during);
    const long answeredAt = msSince(server.ready);
    EXPECT_NE(answer.find("failed: Code:3 Message:No service registered for topic id"),
              std::string::npos)
        << answer;
    EXPECT_GE(answeredAt, 1500) << "held for the grace";
    EXPECT_LT(answeredAt, 5000) << "answered as the grace ended";

    const auto start = Clock::now();
    auto after = nobody->call("after the grace");
    EXPECT_NE(outcome(after).find("No service registered"), std::string::npos);
    EXPECT_LT(msSince(start), 1000) << "answered at once after the grace";

    // The service that was registered is served all along.
    auto client = clientOf(nimbe, server.port, SERVICE, 10000ms);
    auto call = client->call("known");
    EXPECT_EQ(outcome(call), "known");
}

// KAVU_PROPERTIES reaches the grace as it does the other properties of a server: none, and
// a call made before the registration is answered at once.
TEST(RegistrationGrace, noneByTheEnvironmentAnswersACallBeforeTheRegistrationAtOnce)
{
    Server server = startServer({"--register-after", "3000"},
                                {"KAVU_PROPERTIES=kavu.rr.registrationGraceMs=0"});
    auto nimbe = std::make_shared<KavuNimbe>();
    auto client = clientOf(nimbe, server.port, SERVICE, 10000ms);
    const auto start = Clock::now();
    auto call = client->call("before its service");
    EXPECT_NE(outcome(call).find("No service registered"), std::string::npos);
    EXPECT_LT(msSince(start), 1000);
}

// Held requests count as waiting ones: beyond a connection's limit of requests in the server
// they are refused at once, as any; those held are served once the service comes.
TEST(RegistrationGrace, heldCallsCountInTheBoundsOfTheirConnection)
{
    Server server =
        startServer({"--register-after", "1500", "--set", "kavu.rr.peerRequestLimit=5"});
    auto nimbe = std::make_shared<KavuNimbe>();
    auto client = clientOf(nimbe, server.port, SERVICE, 10000ms);
    std::vector<future<std::string>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(client->call("call " + std::to_string(i)));
    }
    int served = 0;
    int busy = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string answer = outcome(calls[i]);
        if (answer == "call " + std::to_string(i)) {
            ++served;
        } else {
            EXPECT_NE(answer.find("Server busy"), std::string::npos) << answer;
            ++busy;
        }
    }
    EXPECT_EQ(served, 5);
    EXPECT_EQ(busy, 3);
    EXPECT_EQ(requestsHanded(*server.process), 5);
}

// What the server holds of it, in bytes (KavuServer::holding).
long long bytesHeld(ChildProcess& server)
{
    server.writeLine("holding");
    const auto holding = server.waitFor("HOLDING ", 5s);
    return holding ? std::stoll(*holding) : -1;
}

// Held requests are bytes the server holds for their connection: counted while they are held,
// freed as soon as their client has gone, and none of them reaches the service that comes later.
TEST(RegistrationGrace, heldCallsAreFreedWhenTheirClientLeavesAndNeverReachTheService)
{
    Server server = startServer({"--register-after", "3000"});
    {
        auto nimbe = std::make_shared<KavuNimbe>();
        auto client = clientOf(nimbe, server.port, SERVICE, 20000ms);
        std::vector<future<std::string>> calls;
        for (int i = 0; i < 4; ++i) {
            calls.push_back(client->call(std::string(100000, 'x')));
        }
        const auto until = Clock::now() + 2s;
        long long held = 0;
        while ((held = bytesHeld(*server.process)) < 400000 && Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GE(held, 400000) << "the held calls count in what the server holds";
    }
    const auto gone = Clock::now();
    long long left = -1;
    while ((left = bytesHeld(*server.process)) != 0 && Clock::now() < gone + 2s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(left, 0) << "freed with their connection";
    EXPECT_LT(msSince(server.ready), 3000) << "freed before the service came, not by it";
    ASSERT_TRUE(server.process->waitFor("REGISTERED", 5s));
    auto nimbe = std::make_shared<KavuNimbe>();
    auto client = clientOf(nimbe, server.port, SERVICE, 10000ms);
    auto call = client->call("after");
    EXPECT_EQ(outcome(call), "after");
    EXPECT_EQ(requestsHanded(*server.process), 1) << "a call of the client that left was handed";
}

} // namespace
