// The rule by which a client takes its server for gone: on what the kernel tells, and on real
// TCP connections of 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavu/ConnectionLiveness.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace {

using vexa::nimbe::util::ConnectionLiveness;
using vexa::nimbe::util::TcpProgress;
using Clock = ConnectionLiveness::Clock;
using namespace std::chrono_literals;

// Far longer than any pause of a loaded machine between a read and the look after it.
constexpr auto LONG_SILENCE = 3s;
constexpr auto SHORT_SILENCE = 100ms;

// Both ends of one TCP connection on 127.0.0.1.
struct TcpPair
{
    /// With \p peerBuffer, the peer's receive buffer is that small (so that what it has not
    /// read soon holds our bytes up) and ours to send as well.
    explicit TcpPair(int peerBuffer = 0)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (peerBuffer > 0) {
            // Taken by the accepted socket, before the handshake sets the window.
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &peerBuffer, sizeof(peerBuffer));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(skopa::testsupport::freeTcpPort()));
        auto* address = reinterpret_cast<sockaddr*>(&addr);
        if (::bind(listener, address, sizeof(addr)) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            throw std::runtime_error("cannot listen");
        }
        local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peerBuffer > 0) {
            ::setsockopt(local, SOL_SOCKET, SO_SNDBUF, &peerBuffer, sizeof(peerBuffer));
        }
        if (::connect(local, address, sizeof(addr)) != 0) {
            ::close(listener);
            throw std::runtime_error("cannot connect");
        }
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~TcpPair()
    {
        ::close(local);
        ::close(peer);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    // \p from writes a few bytes, which the other end reads.
    void carry(int from)
    {
        const int to = from == local ? peer : local;
        char bytes[16] = {};
        ASSERT_EQ(::send(from, bytes, sizeof(bytes), MSG_NOSIGNAL), 16);
        ASSERT_EQ(::recv(to, bytes, sizeof(bytes), MSG_WAITALL), 16);
    }

    // Ours: writes what the socket takes without waiting.
    void fill()
    {
        static const std::vector<char> bytes(64 * 1024);
        while (::send(local, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
    }
    // The peer: reads a little of what came, without waiting.
    void take()
    {
        char bytes[4096];
        (void)::recv(peer, bytes, sizeof(bytes), MSG_DONTWAIT);
    }

    int local = -1;
    int peer = -1;
};

// One look: when (since the connection was watched) and what the kernel tells then.
struct Look
{
    int atMs;
    int sinceDataMs;
    std::uint64_t acked;
    std::uint64_t notSent;
};

struct RuleCase
{
    const char* name;
    std::vector<Look> looks;
    bool gone; // the verdict of the last look, with a time-out of 1000 ms
    // The silence allowed a peer that took requests of ours, and the gap between two looks that
    // shows that we stood still ourselves (none: 0).
    int busyMs = 1000;
    int gapMs = 0;
};

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class Rule : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(Rule, takesThePeerForGoneOnlyWhenNothingMovedForLongerThanTheTimeOut)
{
    const auto watched = Clock::now();
    ConnectionLiveness liveness;
    liveness.watch(3, watched);
    bool gone = false;
    for (const Look& look : GetParam().looks) {
        TcpProgress progress;
        progress.sinceDataReceived = std::chrono::milliseconds(look.sinceDataMs);
        progress.bytesAcked = look.acked;
        progress.bytesNotSent = look.notSent;
        vexa::nimbe::util::LivenessRule rule{1000ms, std::chrono::milliseconds(GetParam().busyMs)};
        if (GetParam().gapMs > 0) {
            rule.lookGap = std::chrono::milliseconds(GetParam().gapMs);
        }
        gone = liveness.silent(progress, watched + std::chrono::milliseconds(look.atMs), rule);
    }
    EXPECT_EQ(gone, GetParam().gone) << "silence " << liveness.silence().count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionLiveness, Rule,
    ::testing::Values(
        RuleCase{"dataArrivedLately", {{5000, 200, 0, 0}}, false},
        RuleCase{"nothingArrivedForTheTimeOutExactly", {{5000, 1000, 0, 0}}, false},
        RuleCase{"nothingArrivedForLongerThanTheTimeOut", {{5000, 1001, 0, 0}}, true},
        // A request held up by the link, which the peer takes: its pings wait behind it.
        RuleCase{"thePeerTakesBytesThatWaitForIt", {{4000, 4000, 100, 10}, {5000, 5000, 9000, 10}},
                 false},
        RuleCase{"thePeerTookBytesThatWaitedWithinTheTimeOut",
                 {{3000, 3000, 100, 10}, {3900, 3900, 9000, 10}, {4800, 4800, 9000, 10}}, false},
        // Its buffer is full: a stopped peer's kernel takes no more.
        RuleCase{"bytesWaitButThePeerTakesNone",
                 {{3000, 3000, 500, 10}, {3500, 3500, 500, 10}, {5000, 5000, 500, 10}}, true},
        // As a stopped peer's kernel takes the pings.
        RuleCase{"acknowledgementsOfBytesThatDidNotWait",
                 {{4000, 4000, 100, 0}, {5000, 5000, 200, 0}}, true},
        RuleCase{"bytesThatWaitedAtOneLookOnly", {{4000, 4000, 100, 0}, {5000, 5000, 9000, 10}},
                 true},
        RuleCase{"bytesThatWaitedWereAllTaken", {{4000, 4000, 100, 10}, {5000, 5000, 9000, 0}},
                 false},
        // Its kernel took requests of ours (more than two pings' worth between two looks): a
        // server whose loop is held up, that reads no more until it has handled them.
        RuleCase{"aPeerThatTookRequestsIsGivenTheLongerTimeOut",
                 {{100, 100, 100, 0}, {200, 200, 1100, 0}, {2500, 2500, 1109, 0}}, false, 3000},
        RuleCase{"aPeerThatTookRequestsIsGoneAfterTheLongerTimeOut",
                 {{100, 100, 100, 0}, {200, 200, 1100, 0}, {3300, 3300, 1109, 0}}, true, 3000},
        RuleCase{"thePingsOfTwoLooksAreNoRequests",
                 {{100, 100, 100, 0}, {200, 200, 118, 0}, {2500, 2500, 127, 0}}, true, 3000},
        RuleCase{"requestsTakenLongAgoGiveNoLongerTimeOut",
                 {{100, 100, 100, 0}, {200, 200, 1100, 0}, {2500, 300, 1109, 0},
                  {4000, 1800, 1118, 0}},
                 true, 3000},
        // Looks 300 ms apart, but none for 4.4 s: we stood still, and so did our pings.
        RuleCase{"ourOwnStandstillDoesNotCount",
                 {{300, 300, 0, 0}, {600, 600, 0, 0}, {5000, 5000, 0, 0}, {5300, 5300, 0, 0},
                  {5600, 5600, 0, 0}, {5900, 5900, 0, 0}},
                 false, 1000, 500},
        RuleCase{"silenceAfterOurStandstillCounts",
                 {{300, 300, 0, 0}, {600, 600, 0, 0}, {5000, 5000, 0, 0}, {5300, 5300, 0, 0},
                  {5600, 5600, 0, 0}, {5900, 5900, 0, 0}, {6200, 6200, 0, 0}},
                 true, 1000, 500}),
    [](const ::testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

TEST(ConnectionLiveness, bytesFromThePeerKeepItAliveAndItsSilenceTakesItForGone)
{
    TcpPair pair;
    ConnectionLiveness liveness;
    EXPECT_FALSE(liveness.silent(Clock::now(), 0ms)) << "nothing watched";
    liveness.watch(pair.local, Clock::now());

    pair.carry(pair.peer);
    EXPECT_FALSE(liveness.silent(Clock::now(), LONG_SILENCE));
    EXPECT_LT(liveness.silence(), LONG_SILENCE);
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return liveness.silent(Clock::now(), SHORT_SILENCE); }, 10s));
    EXPECT_GT(liveness.silence(), SHORT_SILENCE);

    // What the peer acknowledges of a few bytes that never waited is no sign of life.
    pair.carry(pair.local);
    EXPECT_TRUE(liveness.silent(Clock::now(), SHORT_SILENCE));

    // Alive again as soon as something comes.
    pair.carry(pair.peer);
    EXPECT_FALSE(liveness.silent(Clock::now(), LONG_SILENCE));

    liveness.forget();
    EXPECT_FALSE(liveness.silent(Clock::now(), 0ms)) << "forgotten";
}

// Nothing comes from the peer while a request is held up by the link: it is alive while it
// takes the request's bytes, and gone once it takes no more, its buffer full.
TEST(ConnectionLiveness, aPeerTakingBytesThatWaitForItIsAliveUntilItStops)
{
    TcpPair pair(4096);
    ConnectionLiveness liveness;
    liveness.watch(pair.local, Clock::now());
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return liveness.silent(Clock::now(), SHORT_SILENCE); }, 10s));
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] {
            pair.fill();
            const bool silent = liveness.silent(Clock::now(), SHORT_SILENCE);
            pair.take();
            return !silent;
        },
        10s))
        << "taken for gone while it took our bytes";
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] {
            pair.fill();
            return liveness.silent(Clock::now(), SHORT_SILENCE);
        },
        10s))
        << "alive although it took nothing more";
}

TEST(ConnectionLiveness, aDescriptorThatIsNoTcpConnectionIsNeverTakenForGone)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ConnectionLiveness liveness;
    liveness.watch(pipeEnds[0], Clock::now() - 1h);
    EXPECT_FALSE(liveness.silent(Clock::now(), 0ms));
    EXPECT_FALSE(vexa::nimbe::util::readTcpProgress(pipeEnds[0]).has_value());
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
