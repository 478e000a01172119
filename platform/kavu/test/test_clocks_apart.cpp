// Clients and servers whose hosts' wall clocks are apart (a preloaded library sets a peer
// process's wall clock ahead or behind, ClockShift.cpp): calls within their time are answered,
// a call queued past its time never reaches its service, whichever clock is ahead.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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

const std::string SERVICE = "svc/Calls";

long long micros(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

long long wallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A peer process whose wall clock is \p shiftMs apart from this host's.
ChildOptions shifted(long shiftMs)
{
    ChildOptions options;
    options.env.push_back(std::string("LD_PRELOAD=") + KAVU_CLOCKSHIFT_LIBRARY);
    options.env.push_back("KAVU_TEST_CLOCK_SHIFT_MS=" + std::to_string(shiftMs));
    return options;
}

// A server of the test interface (calls service SERVICE) with its wall clock \p shiftMs apart,
// and \p extra arguments; its wall clock is seen to be apart, or the test fails.
std::unique_ptr<ChildProcess> startServer(int port, long shiftMs,
                                          const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{"server", std::to_string(port), "--calls", SERVICE};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ChildProcess>(
        skopa::testsupport::programFolder() + "/kavu_test_peer", args, shifted(shiftMs));
    if (!server->waitFor("READY ", 10s)) {
        ADD_FAILURE() << "the server did not start";
        return server;
    }
    server->writeLine("clock");
    const auto clock = server->waitFor("CLOCK ", 5s);
    const long long apart = clock ? (std::stoll(*clock) - wallMicros()) / 1000 : 0;
    EXPECT_TRUE(clock && apart > shiftMs - 2000 && apart < shiftMs + 2000)
        << "the server's wall clock is " << apart << " ms apart, not " << shiftMs;
    return server;
}

struct QueuedCase
{
    const char* name;
    long serverShiftMs;
};

void PrintTo(const QueuedCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueuedBehindSlowCalls : public ::testing::TestWithParam<QueuedCase>
{
};

// Calls of 1 s made at once to a service that works one call of 150 ms at a time and takes one
// at a time of a client: the first few are answered within their time; the others wait in the
// server, which hands none of them to the service once its caller's time is over, and those
// time out. Each call's time is counted on this host's monotonic clock, which the server on the
// same host shares: no call may have reached the service from its caller's end on.
TEST_P(QueuedBehindSlowCalls, aCallPastItsTimeNeverReachesTheServiceOneWithinItIsServed)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server =
        startServer(port, GetParam().serverShiftMs, {"--set", "kavu.rr.peerServiceWindow=1"});
    auto nimbe = std::make_shared<KavuNimbe>();
    rrtest::TestClient client(Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE),
                              {std::make_shared<rr::qos::ReplyTime>(1000ms)}, {}, nimbe);
    ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(10)),
              boost::future_status::ready);
    constexpr int CALLS = 10;
    std::vector<future<std::string>> calls;
    std::vector<Clock::time_point> made;
    for (int i = 0; i < CALLS; ++i) {
        calls.push_back(client.call("work 150 #" + std::to_string(i)));
        made.push_back(Clock::now());
    }
    int answered = 0;
    std::vector<bool> timedOut(CALLS, false);
    for (int i = 0; i < CALLS; ++i) {
        ASSERT_EQ(calls[i].wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        try {
            (void)calls[i].get();
            ++answered;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "timeout") << "call " << i;
            timedOut[i] = true;
        }
    }
    // The work of calls handed late would still be under way: it is over by now.
    std::this_thread::sleep_for(300ms);
    server->writeLine("handed");
    const auto handedLine = server->waitFor("HANDED", 5s);
    ASSERT_TRUE(handedLine);
    std::map<int, long long> handed;
    std::istringstream in(*handedLine);
    for (std::string entry; in >> entry;) {
        const auto at = entry.find('@');
        handed[std::stoi(entry.substr(0, at))] = std::stoll(entry.substr(at + 1));
    }
    for (const auto& [call, at] : handed) {
        // Its caller's time ends 1 s after the call at the earliest.
        EXPECT_LT(at, micros(made[call]) + 1000000)
            << "call " << call << " reached the service " << (at - micros(made[call])) / 1000
            << " ms after it was made";
    }
    EXPECT_GE(answered, 3) << "calls within their time are served";
    EXPECT_LE(static_cast<int>(handed.size()), CALLS - 2) << "calls past their time are dropped";
    for (int i = 0; i < CALLS; ++i) {
        EXPECT_TRUE(timedOut[i] || handed.count(i) != 0) << "an answered call " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, QueuedBehindSlowCalls,
                         ::testing::Values(QueuedCase{"inStep", 0},
                                           QueuedCase{"server60sAhead", 60000},
                                           QueuedCase{"server60sBehind", -60000},
                                           QueuedCase{"server2sAhead", 2000}),
                         [](const auto& test) { return std::string(test.param.name); });

struct CallsCase
{
    const char* name;
    long serverShiftMs;
    long clientShiftMs;
    int count;
    const char* text;
};

void PrintTo(const CallsCase& c, std::ostream* os)
{
    *os << c.name;
}

class CallsWithFiveSeconds : public ::testing::TestWithParam<CallsCase>
{
};

// A client process whose calls wait 5 s, made at once: every one is
// answered however far the two wall clocks are apart; queued ones that are answered within
// 4.2 s too (30 calls of 140 ms of work, one after the other).
TEST_P(CallsWithFiveSeconds, areAllAnsweredWhateverTheClocks)
{
    const CallsCase& c = GetParam();
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port, c.serverShiftMs);
    ChildProcess calls(skopa::testsupport::programFolder() + "/kavu_test_peer",
                       {"calls", std::to_string(port), SERVICE, std::to_string(c.count), c.text,
                        "--timeout", "5000"},
                       shifted(c.clientShiftMs));
    ASSERT_TRUE(calls.waitFor("SENT", 10s));
    EXPECT_EQ(calls.waitFor("ENDED ", 20s), std::to_string(c.count) + " 0 -");
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, CallsWithFiveSeconds,
    ::testing::Values(CallsCase{"server60sAhead", 60000, 0, 25, "reply 1"},
                      CallsCase{"client60sBehind", 0, -60000, 20, "reply 1"},
                      CallsCase{"queuedServer2sAhead", 2000, 0, 30, "work 140"},
                      CallsCase{"queuedClient2sBehind", 0, -2000, 30, "work 140"}),
    [](const auto& test) { return std::string(test.param.name); });

// A server that has been idle for a while counts the first calls of a client that connects now
// from the accept of its connection, not from when it last looked before: a call of 300 ms
// (its one call, as a command-line tool makes) is served, and so are others made at once.
TEST(IdleServer, servesTheFirstCallsOfAClientThatConnectsNow)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port, 60000);
    std::this_thread::sleep_for(1500ms);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("client " + std::to_string(round));
        auto nimbe = std::make_shared<KavuNimbe>();
        rrtest::TestClient client(
            Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + SERVICE),
            {std::make_shared<rr::qos::ReplyTime>(300ms)}, {}, nimbe);
        ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(10)),
                  boost::future_status::ready);
        std::vector<future<std::string>> calls;
        for (int i = 0; i < 3; ++i) {
            calls.push_back(client.call("first " + std::to_string(i)));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(calls[i].wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
            EXPECT_EQ(calls[i].get(), "first " + std::to_string(i));
        }
        std::this_thread::sleep_for(700ms);
    }
}

} // namespace
