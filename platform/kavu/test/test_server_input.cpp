// A raw ZeroMQ peer sends a server in another process every kind of bad input, and more than
// the server holds for one client; clients of the middleware that read get every reply.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerTestSupport.hpp"
#include "TestClient.hpp"
#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/Deadline.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace kavutest::server;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

class ServerInput : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_port = skopa::testsupport::freeTcpPort();
        // Its service is registered before it is ready, and an unknown one is answered at once:
        // no grace for services to come (test_registration_grace.cpp tests that).
        s_server = new ChildProcess(skopa::testsupport::programFolder() + "/kavu_test_peer",
                                    {"server", std::to_string(s_port), "svc/A", "--max-message",
                                     "4096", "--set", "kavu.rr.registrationGraceMs=0"});
        ASSERT_TRUE(s_server->waitFor("READY ", 10s));
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        m_dealer = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
        m_dealer->set(zmq::sockopt::linger, 0);
        m_dealer->set(zmq::sockopt::rcvtimeo, 3000);
        m_dealer->set(zmq::sockopt::reconnect_ivl, 50);
        // The flood must not be refused by our own queue while the connection comes up.
        m_dealer->set(zmq::sockopt::sndhwm, 0);
        m_dealer->connect("tcp://127.0.0.1:" + std::to_string(s_port));
    }

    std::vector<std::string> receive() { return kavutest::server::receive(*m_dealer); }

    /// A valid request is answered, and it is the first answer that comes.
    void expectServed(int seq)
    {
        const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
        kavutest::sendAll(*m_dealer, {f0, header(seq), "ok"});
        auto reply = receive();
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[1], header(seq));
        EXPECT_EQ(reply[2], "svc/A|ok");
    }

    kavu::rr::ReplyHeader expectErrorReply(const std::vector<std::string>& request)
    {
        kavutest::sendAll(*m_dealer, request);
        auto reply = receive();
        kavu::rr::ReplyHeader h;
        EXPECT_EQ(reply.size(), 3u);
        if (reply.size() == 3) {
            EXPECT_EQ(reply[0], request[0]) << "the reply carries the request's own frame 0";
            EXPECT_EQ(reply[1], request[1]);
            EXPECT_TRUE(h.ParseFromString(reply[2]));
        }
        return h;
    }

    static int s_port;
    static ChildProcess* s_server;
    zmq::context_t m_ctx;
    std::unique_ptr<zmq::socket_t> m_dealer;
};

int ServerInput::s_port = 0;
ChildProcess* ServerInput::s_server = nullptr;

struct DroppedCase
{
    const char* name;
    std::vector<std::string> frames;
};

TEST_F(ServerInput, malformedMessagesAreDroppedAndTheNextRequestIsServed)
{
    const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
    const std::vector<DroppedCase> cases = {
        {"one short frame", {"x"}},
        {"frame 0 of 7 bytes", {f0.substr(0, 7), header(1), "p"}},
        {"no header frame", {f0}},
        {"header that does not parse", {f0, std::string("\xff\xff\xff\xff", 4), "p"}},
        {"heartbeat", {f0, ""}},
    };
    int seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kavutest::sendAll(*m_dealer, c.frames);
        expectServed(++seq);
    }
}

TEST_F(ServerInput, aHeaderWithoutPayloadIsARequestForItsService)
{
    // Only an empty header makes a heartbeat (the dropped cases above); a header that says
    // anything is a request, and its service answers it, here with an empty payload.
    const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
    kavu::rr::KavuHeader typed;
    typed.set_sampleseq(2);
    typed.set_typehash(123);
    for (const std::string& h : {header(1), typed.SerializeAsString()}) {
        kavutest::sendAll(*m_dealer, {f0, h});
        const auto reply = receive();
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[1], h);
        EXPECT_EQ(reply[2], "svc/A|");
    }
    expectServed(3);
}

TEST_F(ServerInput, wrongVersionUnknownTopicAndThrowingServiceGetErrorReplies)
{
    std::string otherVersion = util::createFrame0(util::topicNameHash("/svc/A"));
    otherVersion[7] = 99;
    auto h = expectErrorReply({otherVersion, header(1), "p"});
    EXPECT_EQ(h.code(), kavu::rr::UNSUPPORTED);
    EXPECT_NE(h.exceptionmessage().find("99"), std::string::npos);
    expectServed(2);

    h = expectErrorReply({util::createFrame0(util::topicNameHash("/svc/none")), header(3), "p"});
    EXPECT_EQ(h.code(), kavu::rr::NO_SUCH_INSTANCE);
    expectServed(4);

    h = expectErrorReply({util::createFrame0(util::topicNameHash("/svc/A")), header(5), "throw"});
    EXPECT_EQ(h.code(), kavu::rr::UNKNOWN_EXCEPTION);
    EXPECT_EQ(h.exceptionmessage(), "service failed on purpose");
    expectServed(6);

    // Extra frames after the payload are drained, not taken for the next request.
    kavutest::sendAll(*m_dealer, {util::createFrame0(util::topicNameHash("/svc/A")), header(7),
                                  "ok", "extra", "more"});
    auto reply = receive();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[2], "svc/A|ok");
    expectServed(8);
}

// The server's clock as the stamp of a reply to a valid request with time left tells it: its
// number and the time of the reply (microseconds).
std::pair<std::uint64_t, std::int64_t> serverClockOf(zmq::socket_t& dealer, int seq)
{
    kavu::rr::KavuHeader timed;
    timed.set_sampleseq(seq);
    timed.set_remaining(10000000);
    kavutest::sendAll(dealer, {util::createFrame0(util::topicNameHash("/svc/A")),
                               timed.SerializeAsString(), "ok"});
    const auto reply = kavutest::receiveAll(dealer);
    kavu::rr::KavuHeader h;
    if (reply.size() != 3 || !h.ParseFromString(reply[1])) {
        return {0, 0};
    }
    return {h.serverclock(), h.servertime()};
}

struct DeadlineCase
{
    const char* name;
    // The time left the request carries (microseconds); none: a header without it.
    std::optional<std::int64_t> remaining;
    // A deadline on a server's clock, from the clock's last stamp: on the server's own, or on
    // another's.
    std::optional<std::chrono::microseconds> fromStamp;
    bool ownClock;
    bool served;
};

// What the server counts is what it read on its own clock: the time left from the moment it
// read the request, and a deadline on its clock only if it is its own. A request that carries
// neither, or only the instant of a peer's wall clock that peers before sent (field 6), is
// served as any.
TEST_F(ServerInput, aRequestPastItsDeadlineIsDroppedWithoutItsServiceTheOthersAreServed)
{
    const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
    const auto [clock, stamp] = serverClockOf(*m_dealer, 190);
    ASSERT_NE(clock, 0u);
    const std::vector<DeadlineCase> cases = {
        {"no time, as from a peer that sends none", std::nullopt, std::nullopt, true, true},
        {"time left", 10000000, std::nullopt, true, true},
        {"no time left", 0, std::nullopt, true, false},
        {"less than none (a peer's nonsense)", -5000000, std::nullopt, true, false},
        {"time left, but past on the server's clock", 10000000, -1s, true, false},
        {"on the server's clock, to come", 10000000, 30s, true, true},
        {"past on another clock: not the server's to count", 10000000, -1s, false, true},
        {"only a deadline to come on the server's clock", std::nullopt, 30s, true, true},
        {"only a deadline past on the server's clock", std::nullopt, -1s, true, false},
    };
    int seq = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kavu::rr::KavuHeader h;
        h.set_sampleseq(++seq);
        if (c.fromStamp) {
            h.set_serverclock(c.ownClock ? clock : clock + 1);
            h.set_serverdeadline(stamp + c.fromStamp->count());
        }
        if (c.remaining) {
            h.set_remaining(*c.remaining);
        }
        kavutest::sendAll(*m_dealer, {f0, h.SerializeAsString(), "ok"});
        if (c.served) {
            const auto reply = receive();
            ASSERT_EQ(reply.size(), 3u);
            // A request whose time the server counts has its reply stamped with the server's
            // clock after its header; any other gets its header back as it came.
            const std::string sent = h.SerializeAsString();
            if (c.remaining || (c.fromStamp && c.ownClock)) {
                EXPECT_TRUE(kavutest::echoes(reply[1], sent));
            } else {
                EXPECT_EQ(reply[1], sent);
            }
            EXPECT_EQ(reply[2], "svc/A|ok");
        }
        // Answered once or not at all: the next answer is the next request's.
        expectServed(++seq);
    }
    // Field 6, a wall-clock instant long past (a varint of 1 µs after the epoch).
    const std::string oldDeadline = header(++seq) + std::string("\x30\x01", 2);
    kavutest::sendAll(*m_dealer, {f0, oldDeadline, "ok"});
    const auto reply = receive();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[2], "svc/A|ok");
}

TEST_F(ServerInput, anOversizedMessageCostsOnlyItsConnection)
{
    const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
    kavutest::sendAll(*m_dealer, {f0, header(1), std::string(100000, 'z')});
    // The server drops the connection of the peer that sent it; the DEALER reconnects.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        kavutest::sendAll(*m_dealer, {f0, header(2), "ok"});
        zmq::message_t frame;
        m_dealer->set(zmq::sockopt::rcvtimeo, 200);
        std::vector<std::string> reply;
        while (m_dealer->recv(frame)) {
            reply.push_back(frame.to_string());
            if (!m_dealer->get(zmq::sockopt::rcvmore)) {
                break;
            }
        }
        served = reply.size() == 3 && reply[2] == "svc/A|ok";
    }
    EXPECT_TRUE(served);
}

TEST_F(ServerInput, aFloodOfGarbageLeavesTheServerServing)
{
    std::mt19937 random(42);
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::string> frames(1 + random() % 5);
        for (auto& f : frames) {
            f.resize(random() % 40);
            for (auto& ch : f) {
                ch = static_cast<char>(random());
            }
        }
        kavutest::sendAll(*m_dealer, frames);
    }
    // Whatever the garbage drew as replies, a valid request is still answered.
    const std::string f0 = util::createFrame0(util::topicNameHash("/svc/A"));
    kavutest::sendAll(*m_dealer, {f0, header(424242), "ok"});
    bool served = false;
    for (int i = 0; i < 5000 && !served; ++i) {
        auto reply = receive();
        if (reply.empty()) {
            break;
        }
        served = reply.size() == 3 && reply[1] == header(424242) && reply[2] == "svc/A|ok";
    }
    EXPECT_TRUE(served);
}

/// The names of the test servers' services.
const std::string SERVICE = "svc/A";
const std::string CALLS = "calls/A";

/// A server whose bounds per client are small: 8 requests, or 1 MiB of requests and replies, in
/// progress; 1.25 MiB of replies waiting to be read.
class ServerBounds : public ::testing::Test
{
protected:
    static constexpr std::size_t REQUEST_BYTES = MiB;
    static constexpr std::size_t REPLY_BYTES = MiB + MiB / 4;

    static std::vector<std::string> boundsOptions()
    {
        return {SERVICE, "--warnings",
                "--set", "kavu.rr.peerRequestLimit=8",
                "--set", "kavu.rr.peerRequestBytes=" + std::to_string(REQUEST_BYTES),
                "--set", "kavu.rr.peerReplyBytes=" + std::to_string(REPLY_BYTES)};
    }

    static void SetUpTestSuite()
    {
        s_server = new PeerServer(boundsOptions());
        ASSERT_TRUE(s_server->ready());
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    /// A client of its own connection to \p server, named \p name when not empty; \p setUp
    /// sets its options before it connects.
    std::unique_ptr<zmq::socket_t> dealer(PeerServer& server, const std::string& name = "",
                                          void (*setUp)(zmq::socket_t&) = nullptr)
    {
        auto socket = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::rcvtimeo, 5000);
        socket->set(zmq::sockopt::sndhwm, 0);
        if (!name.empty()) {
            socket->set(zmq::sockopt::routing_id, name);
        }
        if (setUp) {
            setUp(*socket);
        }
        socket->connect(server.address());
        return socket;
    }
    std::unique_ptr<zmq::socket_t> dealer() { return dealer(*s_server); }

    static void send(zmq::socket_t& socket, int seq, const std::string& payload)
    {
        kavutest::sendAll(
            socket, {util::createFrame0(util::topicNameHash("/" + SERVICE)), header(seq), payload});
    }

    /// A request of \p socket is answered within \p limit, and its answer is the first to come.
    static void expectServed(zmq::socket_t& socket, int seq,
                             std::chrono::milliseconds limit = 5000ms)
    {
        socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        send(socket, seq, "ok");
        const auto reply = receive(socket);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        ASSERT_EQ(reply.size(), 3u)
            << "request " << seq << " not answered within " << limit.count() << " ms";
        EXPECT_EQ(reply[1], header(seq));
        EXPECT_EQ(reply[2], SERVICE + "|ok");
    }

    /// The next message of \p socket is the refusal of request \p seq.
    static void expectRefused(zmq::socket_t& socket, int seq)
    {
        const auto reply = receive(socket);
        ASSERT_EQ(reply.size(), 3u) << "request " << seq << " not refused";
        EXPECT_EQ(reply[1], header(seq));
        kavu::rr::ReplyHeader refusal;
        ASSERT_TRUE(refusal.ParseFromString(reply[2]));
        EXPECT_EQ(refusal.code(), kavu::rr::OUT_OF_RESOURCES);
        EXPECT_EQ(refusal.exceptionmessage().rfind("Server busy: ", 0), 0u)
            << refusal.exceptionmessage();
    }

    static PeerServer* s_server;
    zmq::context_t m_ctx;
};

PeerServer* ServerBounds::s_server = nullptr;

TEST_F(ServerBounds, aClientThatNeverReadsIsRefusedThenLosesItsConnectionCostsABoundedAmount)
{
    // It takes at most one reply into its queue and 8 KiB into its socket buffer, and reads
    // nothing until its connection has been closed. Each of its requests draws a reply of
    // 64 KiB: the server holds 1 MiB of them, then refuses the client, until its refusals take
    // what waits for it beyond 1.25 MiB. The others are answered all along, and never refused.
    auto flood = dealer(*s_server, "", [](zmq::socket_t& socket) {
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 4096);
    });
    DisconnectWatch watch(m_ctx, *flood);
    auto other = dealer();
    expectServed(*other, 100000);
    const std::size_t before = memoryBytes(s_server->pid(), "VmRSS");
    ASSERT_GT(before, 0u);
    // The server's lines from here on are about the flood.
    const std::size_t from = s_server->lineCount();
    auto closedLine = [](const std::string& line) {
        return line.find(" connections closed since the last warning") != std::string::npos;
    };
    int seq = 0;
    bool closed = false;
    for (int batch = 1; batch <= 20 && !closed; ++batch) {
        for (int i = 0; i < 100; ++i) {
            send(*flood, ++seq, "reply 65536");
        }
        expectServed(*other, 100000 + batch, 1000ms);
        closed = s_server->waitForLine(closedLine, 50ms, from);
    }
    closed = closed || s_server->waitForLine(closedLine, 10s, from);
    ASSERT_TRUE(closed) << "the connection of the client that never reads is still there after "
                        << seq << " requests";
    const std::size_t peak = memoryBytes(s_server->pid(), "VmHWM");
    if (!UNDER_SANITIZER) {
        // Held, its replies would be up to 128 MiB.
        EXPECT_LT(peak, before + 32 * MiB)
            << "resident " << before / MiB << " MiB before the flood, at most " << peak / MiB
            << " MiB in it";
    }
    EXPECT_GT(
        countsAfter(s_server->linesWith(" refused since the last warning", from), "KavuServer: "),
        0u)
        << "never refused before its connection was closed";
    EXPECT_TRUE(s_server->linesWith(" dropped since the last warning", from).empty());
    expectServed(*other, 200000, 1000ms);

    // Once it reads, it sees its connection gone, and its socket connects again: it is served,
    // after what still waited on the way.
    flood->set(zmq::sockopt::rcvtimeo, 200);
    bool servedAgain = false;
    for (int attempt = 1; attempt <= 50 && !servedAgain; ++attempt) {
        send(*flood, 1000000 + attempt, "ok");
        for (auto reply = receive(*flood); !reply.empty() && !servedAgain;
             reply = receive(*flood)) {
            servedAgain = reply.size() == 3 && reply[2] == SERVICE + "|ok";
        }
    }
    EXPECT_TRUE(servedAgain);
    EXPECT_TRUE(watch.within(0ms)) << "its connection did not go";
}

TEST_F(ServerBounds, aClientsRequestsBeyondItsBoundInProgressAreRefusedAtOnceOthersAreServed)
{
    struct Case
    {
        const char* name;
        std::size_t holdBytes; // the payload of each held request
        int accepted;          // requests in progress before the bound refuses
        // A request sent halfway through the held ones, whose reply fails as the service
        // tries to send it; empty: none. It ends once, whatever fails: the bound stays.
        std::string failing;
    };
    const std::vector<Case> cases = {
        {"eight requests", 4, 8, ""},
        {"one MiB of requests", 512 * 1024, 2, ""},
        {"eight requests, one more answered after its reply failed", 4, 8, "unsendable"},
        {"eight requests, one more to which no reply could be sent", 4, 8, "unanswerable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = dealer();
        auto other = dealer();
        const std::string hold = "hold" + std::string(c.holdBytes - 4, '.');
        for (int seq = 1; seq <= c.accepted + 3; ++seq) {
            if (seq == c.accepted / 2 + 1 && !c.failing.empty()) {
                send(*client, 1000, c.failing);
            }
            send(*client, seq, hold);
        }
        if (c.failing == "unsendable") {
            const auto reply = receive(*client);
            ASSERT_EQ(reply.size(), 3u);
            EXPECT_EQ(reply[1], header(1000));
            EXPECT_EQ(reply[2], SERVICE + "|reply failed");
        }
        // The three beyond the bound are answered at once, in order, and nothing else yet.
        for (int seq = c.accepted + 1; seq <= c.accepted + 3; ++seq) {
            expectRefused(*client, seq);
        }
        expectServed(*other, 1);
        // The other client's release answers the held requests, each once, oldest first.
        send(*other, 2, "release");
        auto reply = receive(*other);
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[2], SERVICE + "|released " + std::to_string(c.accepted));
        for (int seq = 1; seq <= c.accepted; ++seq) {
            reply = receive(*client);
            ASSERT_EQ(reply.size(), 3u);
            EXPECT_EQ(reply[1], header(seq));
            EXPECT_EQ(reply[2], SERVICE + "|hold");
        }
        expectServed(*client, 100);
    }
}

TEST_F(ServerBounds, eachReplyEndsTheChargeOfItsOwnRequest)
{
    // Requests held in service beside requests answered at once: what is in progress is what
    // is held, whichever request a reply answers.
    const std::string half = std::string(512 * 1024, '.');
    struct Case
    {
        const char* name;
        std::vector<std::string> held;     // held in service first
        std::vector<std::string> answered; // then, one at a time, each answered at once
        std::vector<std::string> after;    // then held as well: each beyond the bound refused
        int refused;                       // of "after", the last ones
    };
    const std::vector<Case> cases = {
        {"small requests held, large ones answered",
         {"hold", "hold", "hold", "hold"},
         std::vector<std::string>(6, "reply 1" + half),
         {},
         0},
        {"a large request held, a small one answered",
         {"hold" + half + half.substr(0, 100000)},
         {"ok"},
         {"hold" + half, "hold"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = dealer();
        auto other = dealer();
        int seq = 0;
        for (const auto& payload : c.held) {
            send(*client, ++seq, payload);
        }
        for (const auto& payload : c.answered) {
            send(*client, ++seq, payload);
            const auto reply = receive(*client);
            ASSERT_EQ(reply.size(), 3u) << "request " << seq;
            EXPECT_EQ(reply[1], header(seq));
            kavu::rr::ReplyHeader refusal;
            EXPECT_FALSE(refusal.ParseFromString(reply[2]) &&
                         refusal.code() == kavu::rr::OUT_OF_RESOURCES)
                << "request " << seq << " refused: " << refusal.exceptionmessage();
        }
        for (const auto& payload : c.after) {
            send(*client, ++seq, payload);
        }
        for (int i = c.refused; i > 0; --i) {
            expectRefused(*client, seq - i + 1);
        }
        expectServed(*other, 1);
        send(*other, 2, "release");
        const auto released = receive(*other);
        ASSERT_EQ(released.size(), 3u);
        EXPECT_EQ(released[2], SERVICE + "|released " +
                                   std::to_string(c.held.size() + c.after.size() - c.refused));
        for (std::size_t i = 0; i < c.held.size() + c.after.size() - c.refused; ++i) {
            EXPECT_EQ(receive(*client).size(), 3u);
        }
        expectServed(*client, 100);
    }
}

TEST_F(ServerBounds, whatAClientThatHasGoneLeftIsDroppedAndTheServerIsIdleAgain)
{
    // Clients that send and go before they are answered: the requests of theirs that the server
    // still holds reach no service, their replies are freed and their connections closed.
    PeerServer server({SERVICE});
    ASSERT_TRUE(server.ready());
    auto other = dealer(server);
    expectServed(*other, 1);
    const std::size_t files = server.openFiles();
    struct Case
    {
        const char* name;
        std::string payload;
        int requests;
    };
    const std::vector<Case> cases = {
        {"requests that take the server's time", "sleep 10", 100},
        {"requests for replies it never reads", "reply " + std::to_string(MiB), 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = server.count();
        long atClose = 0;
        {
            zmq::context_t context;
            zmq::socket_t client(context, zmq::socket_type::dealer);
            client.set(zmq::sockopt::linger, 0);
            client.set(zmq::sockopt::sndhwm, 0);
            client.set(zmq::sockopt::rcvhwm, 1);
            client.set(zmq::sockopt::rcvbuf, 4096);
            client.connect(server.address());
            for (int seq = 1; seq <= c.requests; ++seq) {
                send(client, seq, c.payload);
            }
            ASSERT_TRUE(
                skopa::testsupport::eventually([&] { return server.count() >= before + 2; }, 10s));
            atClose = server.count();
        }
        // Idle: nothing in service, no reply held, no request handed on since the last look.
        long last = -1;
        const bool idle = skopa::testsupport::eventually(
            [&] {
                const long now = server.count();
                const bool still = now == last;
                last = now;
                return still && server.holding() == "0 0" && server.openFiles() == files;
            },
            3s, 100ms);
        EXPECT_TRUE(idle) << "holding " << server.holding() << ", " << server.openFiles()
                          << " files open (" << files << " before)";
        EXPECT_LE(last - atClose, c.requests / 5)
            << "requests handed to the service after their client had gone";
        expectServed(*other, 2, 1000ms);
    }
}

TEST_F(ServerBounds, manyClientsThatNeverReadHoldNoMoreThanTheServersBudgetTogether)
{
    // Each of them could hold 20 MiB of replies within its own bounds; together they are held
    // to 8 MiB, and a client that reads is served all along and never refused: new connections
    // are admitted within seven eighths of the budget, and each reply goes beyond by its own
    // size at most, while one that takes its replies has the whole of it.
    constexpr std::size_t BUDGET = 8 * MiB;
    PeerServer server(
        {SERVICE, "--warnings", "--set", "kavu.rr.serverBytes=" + std::to_string(BUDGET)});
    ASSERT_TRUE(server.ready());
    auto other = dealer(server);
    expectServed(*other, 1);
    const std::size_t before = memoryBytes(server.pid(), "VmRSS");
    std::vector<std::unique_ptr<zmq::socket_t>> floods;
    // What is held beyond one large reply for each request in service (one at least), the most
    // seen: the budget bounds that, whichever connections have a request in service.
    std::size_t most = 0;
    auto look = [&] {
        const std::string holding = server.holding();
        if (!holding.empty()) {
            std::size_t bytes = 0;
            std::size_t inService = 0;
            std::istringstream(holding) >> bytes >> inService;
            const std::size_t beside = (std::max<std::size_t>(inService, 1) - 1) * MiB;
            most = std::max<std::size_t>(most, bytes > beside ? bytes - beside : 0);
        }
    };
    int seq = 1;
    for (int i = 0; i < 8; ++i) {
        floods.push_back(dealer(server, "", [](zmq::socket_t& socket) {
            socket.set(zmq::sockopt::rcvhwm, 1);
            socket.set(zmq::sockopt::rcvbuf, 4096);
        }));
        for (int n = 0; n < 20; ++n) {
            send(*floods.back(), n, "reply " + std::to_string(MiB));
        }
        // A client that reads, with sixteen calls in flight of 16 KiB replies.
        for (int n = 0; n < 16; ++n) {
            send(*other, ++seq, "reply " + std::to_string(16 * 1024));
        }
        for (int n = 0; n < 16; ++n) {
            const auto reply = receive(*other);
            ASSERT_EQ(reply.size(), 3u);
            EXPECT_EQ(reply[2].size(), 16u * 1024) << "refused: " << reply[2].substr(0, 200);
        }
        look();
    }
    // All that was asked has been answered or refused: what is held stays.
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] { return server.holding().find(" 0") != std::string::npos; }, 10s));
    look();
    // The budget, and at most one reply for each request in service beside it: those of the
    // connections that never read (each has one in service at most; beyond the first they are
    // taken off as looked at) and the sixteen of the one that reads, with what ZeroMQ keeps
    // beside them.
    constexpr std::size_t REPLY_BESIDE = 512;
    EXPECT_LE(most, BUDGET + MiB + 16 * (16 * 1024 + REPLY_BESIDE) + 4096)
        << "held " << most << " bytes";
    // The connections of those that never read are closed, for they take none of their
    // replies, and what they held is freed.
    EXPECT_TRUE(server.waitForLine(
        [](const std::string& line) {
            return line.find(", while the server holds ") != std::string::npos;
        },
        5s));
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] {
            const std::string holding = server.holding();
            return !holding.empty() && std::stoull(holding) <= BUDGET * 3 / 4;
        },
        5s))
        << "holding " << server.holding();
    if (!UNDER_SANITIZER) {
        EXPECT_LT(memoryBytes(server.pid(), "VmHWM"), before + 32 * MiB);
    }
    expectServed(*other, 100000, 1000ms);
}

TEST_F(ServerBounds, aClientWhoseRepliesDoNotLeaveIsHandedNoFurtherRequestUntilItReads)
{
    // A client that reads nothing asks for a hundred replies of 256 KiB. Its share of unread
    // replies is 256 KiB here (a sixty-fourth of the server's 16 MiB): once they reach it, its
    // further requests wait in the server, within its bounds, and no service works for it;
    // another client is served all along. Once it reads, every one of its requests is
    // answered, none refused, none lost.
    PeerServer server({SERVICE, "--warnings", "--set", "kavu.rr.serverBytes=16777216"});
    ASSERT_TRUE(server.ready());
    auto other = dealer(server);
    expectServed(*other, 1);
    auto stuck = dealer(server, "", [](zmq::socket_t& socket) {
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 4096);
    });
    const long before = server.count();
    constexpr int REQUESTS = 100;
    constexpr std::size_t REPLY = 256 * 1024;
    for (int seq = 1; seq <= REQUESTS; ++seq) {
        send(*stuck, seq, "reply " + std::to_string(REPLY));
    }
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return server.count() >= before + 2; }, 10s));
    // Its requests have all come: the other client's, sent behind them, are answered.
    for (int seq = 2; seq <= 6; ++seq) {
        expectServed(*other, seq, 1000ms);
    }
    const long handed = server.count() - before - 5;
    // Its share, and what the kernel's buffers took of its replies.
    EXPECT_LE(handed, 40) << "requests handed to the service while their replies could not leave";
    EXPECT_TRUE(server.linesWith(" connections closed since the last warning").empty());
    // It reads: every request is answered, in order, with its reply.
    stuck->set(zmq::sockopt::rcvtimeo, 10000);
    for (int seq = 1; seq <= REQUESTS; ++seq) {
        const auto reply = receive(*stuck);
        ASSERT_EQ(reply.size(), 3u) << "request " << seq << " not answered";
        EXPECT_EQ(reply[1], header(seq));
        ASSERT_EQ(reply[2].size(), REPLY) << "request " << seq << ": " << reply[2].substr(0, 200);
    }
    EXPECT_TRUE(server.linesWith(" refused since the last warning").empty());
}

TEST_F(ServerBounds, clientsHoldingTheBudgetInServiceAreRefusedAClientThatReadsIsNeverClosed)
{
    // Four clients send requests of 2 MiB that the service holds, more than the server's
    // 32 MiB budget together; beside them a client that reads has 16 calls of 1 MiB replies in
    // flight, 64 in all. The holders are refused at admission beyond their part; the reader's
    // replies go out however much the others hold, its connection is never closed, and each
    // of its calls is answered.
    constexpr std::size_t BUDGET = 32 * MiB;
    PeerServer server(
        {SERVICE, "--warnings", "--set", "kavu.rr.serverBytes=" + std::to_string(BUDGET), "--set",
         "kavu.rr.peerRequestBytes=1073741824", "--set", "kavu.rr.peerReplyBytes=1073741824"});
    ASSERT_TRUE(server.ready());
    auto reader = dealer(server);
    DisconnectWatch watch(m_ctx, *reader);
    expectServed(*reader, 1);
    std::vector<std::unique_ptr<zmq::socket_t>> holders;
    const std::string hold = "hold" + std::string(2 * MiB, '.');
    for (int i = 0; i < 4; ++i) {
        holders.push_back(dealer(server));
        for (int n = 1; n <= 6; ++n) {
            send(*holders.back(), n, hold);
        }
    }
    // Each holder's 6 requests are held, wait for room, or are refused.
    int refused = 0;
    for (auto& holder : holders) {
        holder->set(zmq::sockopt::rcvtimeo, 100);
        for (auto reply = receive(*holder); reply.size() == 3; reply = receive(*holder)) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "requests beyond the budget admitted";
    const std::string holding = server.holding();
    ASSERT_FALSE(holding.empty());
    EXPECT_LE(std::stoull(holding), BUDGET) << "held at admission";
    int seq = 100;
    int served = 0;
    int busy = 0;
    for (int round = 0; round < 4; ++round) {
        for (int n = 0; n < 16; ++n) {
            send(*reader, ++seq, "reply " + std::to_string(MiB));
        }
        for (int n = 0; n < 16; ++n) {
            const auto reply = receive(*reader);
            ASSERT_EQ(reply.size(), 3u) << "a call of the reader not answered";
            if (reply[2].size() == MiB) {
                ++served;
            } else {
                ++busy;
            }
        }
    }
    EXPECT_FALSE(watch.within(0ms)) << "the connection of the client that reads was closed";
    EXPECT_TRUE(server.linesWith(" connections closed since the last warning").empty());
    EXPECT_EQ(served, 64) << busy << " refused";
    // The holders' requests are released, and those that waited for room are handed and
    // released in turn: the server is idle again.
    ASSERT_TRUE(skopa::testsupport::eventually(
        [&] {
            send(*reader, ++seq, "release");
            (void)receive(*reader);
            return server.holding() == "0 0";
        },
        10s, 200ms))
        << server.holding();
}

TEST_F(ServerBounds, outOfFilesItSaysSoAndServesNewClientsOnceDescriptorsAreFree)
{
    // Started with a soft limit below its hard one, the server raises it: 48 files.
    PeerServer server({SERVICE, "--warnings", "--files", "40:48"});
    ASSERT_TRUE(server.ready());
    std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream words(line.substr(std::string("Max open files").size()));
    unsigned long soft = 0;
    words >> soft;
    EXPECT_EQ(soft, 48u) << line;
    auto first = dealer(server);
    expectServed(*first, 1);
    // Clients until one is not answered: the server has no descriptor left for it.
    auto answered = [](zmq::socket_t& socket, int seq, int ms) {
        socket.set(zmq::sockopt::rcvtimeo, ms);
        send(socket, seq, "ok");
        return receive(socket).size() == 3;
    };
    std::vector<std::unique_ptr<zmq::socket_t>> clients;
    bool unanswered = false;
    while (!unanswered && clients.size() < 64) {
        clients.push_back(dealer(server));
        unanswered = !answered(*clients.back(), 2, 500);
    }
    ASSERT_TRUE(unanswered) << clients.size() << " clients all answered";
    const std::string outOfFiles = "KavuServer: out of files (";
    EXPECT_TRUE(server.waitForLine(
        [&](const std::string& said) { return said.find(outOfFiles) != std::string::npos; }, 5s));
    // A client waits to be served.
    const auto cpuBefore = cpuTime(server.pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_FALSE(answered(*clients.back(), 5, 1000));
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    // ZeroMQ's I/O thread tries to accept it without a pause; the server's own thread does not
    // follow each try.
    EXPECT_LT(cpuTime(server.pid()) - cpuBefore, wall * 3 / 2);
    expectServed(*first, 3);
    // Once others have gone, the one that waited and a new one are served.
    auto waiting = std::move(clients.back());
    clients.clear();
    auto late = dealer(server);
    EXPECT_TRUE(answered(*late, 4, 5000));
    waiting->set(zmq::sockopt::rcvtimeo, 5000);
    EXPECT_EQ(receive(*waiting).size(), 3u) << "the request of the client that waited";
    // A bounded number of lines, however often ZeroMQ tried meanwhile.
    EXPECT_LE(server.linesWith(outOfFiles).size(), 2u);
}

TEST_F(ServerBounds, refusalsAreWarnedAboutInOneLinePerIntervalWithTheirNumber)
{
    // A server of its own, whose last counts are written as it closes.
    PeerServer server(boundsOptions());
    ASSERT_TRUE(server.ready());
    const std::string name = "refused";
    auto client = dealer(server, name);
    int seq = 0;
    auto refuse = [&](int count) {
        for (int i = 0; i < count; ++i) {
            send(*client, ++seq, "hold");
        }
        for (int i = 0; i < count; ++i) {
            expectRefused(*client, seq - count + 1 + i);
        }
    };
    for (int i = 0; i < 8; ++i) {
        send(*client, ++seq, "hold");
    }
    refuse(15);
    const std::string refused = " requests refused since the last warning";
    // The first at once; the other 14 once the interval is over, with no further event. Each
    // names the last client refused.
    ASSERT_TRUE(server.waitForLine(
        [&](const std::string& line) {
            return line.find("KavuServer: 14" + refused) != std::string::npos;
        },
        20s));
    const auto lines = server.linesWith(refused);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("KavuServer: 1" + refused), std::string::npos) << lines[0];
    for (const auto& line : lines) {
        EXPECT_NE(line.find("of peer " + util::hexStr(name)), std::string::npos) << line;
    }
    // Those of the next interval are written as the server closes.
    refuse(3);
    ASSERT_EQ(server.quit(), 0);
    EXPECT_EQ(server.linesWith(refused).size(), 3u);
    EXPECT_EQ(countsAfter(server.linesWith(refused), "KavuServer: "), 18u);
}

TEST_F(ServerBounds,
       malformedMessagesAreWarnedAboutInOneLinePerIntervalForAllConnectionsWithTheirNumber)
{
    // A server of its own, whose last counts are written as it closes.
    PeerServer server(boundsOptions());
    ASSERT_TRUE(server.ready());
    const auto start = std::chrono::steady_clock::now();
    const std::string f0 = util::createFrame0(util::topicNameHash("/" + SERVICE));
    const std::vector<std::vector<std::string>> malformed = {
        {"x"},                                               // topic frame too short
        {f0},                                                // no header frame
        {f0, std::string("\xff\xff\xff\xff", 4), "payload"}, // a header that does not parse
    };
    constexpr int ROUNDS = 1500;
    const std::vector<std::string> names{"garbage-1", "garbage-2"};
    for (const auto& name : names) {
        auto client = dealer(server, name);
        for (int i = 0; i < ROUNDS; ++i) {
            for (const auto& frames : malformed) {
                kavutest::sendAll(*client, frames);
            }
        }
        // Behind them on the connection: once it is answered, every one was read.
        expectServed(*client, 1);
    }
    ASSERT_EQ(server.quit(), 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // For all connections together: the first at once, the others once an interval (10 s) is
    // over or as the server closes; the last names the last connection that sent one.
    const auto lines = server.linesWith(" malformed messages dropped since the last warning");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(2 + seconds / 10));
    EXPECT_EQ(countsAfter(lines, "KavuServer: "), 3u * ROUNDS * names.size());
    EXPECT_NE(lines.back().find("of peer " + util::hexStr(names.back())), std::string::npos)
        << lines.back();
}

/// The setting of a server whose service holds up to 64 calls of one client open at once.
const std::vector<std::string> HOLDS_CALLS{"--set", "kavu.rr.peerServiceWindow=64"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A server at the default bounds, with a service of the client tests' interface that holds
/// calls open: its window of calls in service per client is raised for them.
class ServerDefaults : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_server = new PeerServer(
            std::vector<std::string>{SERVICE, "--calls", CALLS, "--warnings"} + HOLDS_CALLS);
        ASSERT_TRUE(s_server->ready());
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    /// A client of the call service of \p server whose calls wait at most 20 s for their reply,
    /// connected.
    std::unique_ptr<rrtest::TestClient> client(PeerServer& server)
    {
        const std::vector<std::shared_ptr<rr::qos::QoS>> qos{
            std::make_shared<rr::qos::ReplyTime>(20s)};
        auto made = std::make_unique<rrtest::TestClient>(
            Uri("kavu.rr://127.0.0.1:" + std::to_string(server.port()) + "/" + CALLS), qos,
            Nimbe::Properties{}, m_nimbe);
        EXPECT_EQ(made->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        return made;
    }

    /// How the calls of a client in a child process ended, which was stopped (SIGSTOP) while
    /// the replies to its \p count calls of \p size bytes each were queued for it, and for
    /// \p stoppedFor after.
    struct StoppedRun
    {
        int replies = -1;
        int failures = -1;
        std::string failure; // the first failure's text
        std::string again;   // the result of a further call
    };
    StoppedRun runStoppedClient(PeerServer& server, int count, std::size_t size,
                                std::chrono::milliseconds stoppedFor = 0ms)
    {
        StoppedRun run;
        ChildProcess child(skopa::testsupport::programFolder() + "/kavu_test_peer",
                           {"calls", std::to_string(server.port()), CALLS, std::to_string(count),
                            "hold " + std::to_string(size)});
        EXPECT_TRUE(child.waitFor("SENT", 10s));
        auto releaser = client(server);
        // Every call reached the service before the client stops.
        EXPECT_TRUE(skopa::testsupport::eventually(
            [&] { return releaser->call("held").get() == std::to_string(count); }, 10s));
        child.kill(SIGSTOP);
        EXPECT_EQ(releaser->call("release").get(), "released " + std::to_string(count));
        // Every reply was queued before it goes on; past the bound, the connection is closed
        // once its TCP has taken none of them for a while.
        std::this_thread::sleep_for(stoppedFor);
        child.kill(SIGCONT);
        const auto ended = child.waitFor("ENDED ", 40s);
        if (!ended) {
            ADD_FAILURE() << "the stopped client's calls did not end";
            return run;
        }
        std::istringstream words(*ended);
        words >> run.replies >> run.failures >> std::ws;
        std::getline(words, run.failure);
        const auto again = child.waitFor("AGAIN ", 30s);
        run.again = again.value_or("(none)");
        return run;
    }

    static PeerServer* s_server;
    std::shared_ptr<KavuNimbe> m_nimbe = std::make_shared<KavuNimbe>();
};

PeerServer* ServerDefaults::s_server = nullptr;

TEST_F(ServerDefaults, aClientThatReadsGetsEveryReplyOfItsCallsInFlight)
{
    struct Case
    {
        const char* name;
        int calls;
        std::size_t replyBytes;
    };
    const std::vector<Case> cases = {
        {"two replies of 17 MiB", 2, 17 * MiB},
        {"64 replies of 1 MiB", 64, MiB},
    };
    auto calls = client(*s_server);
    auto releaser = client(*s_server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held until all are there, then answered one right after the other: the client reads
        // them as fast as the network carries them.
        std::vector<future<std::string>> replies;
        for (int i = 0; i < c.calls; ++i) {
            replies.push_back(calls->call("hold " + std::to_string(c.replyBytes)));
        }
        ASSERT_TRUE(skopa::testsupport::eventually(
            [&] { return releaser->call("held").get() == std::to_string(c.calls); }, 10s));
        EXPECT_EQ(releaser->call("release").get(), "released " + std::to_string(c.calls));
        for (int i = 0; i < c.calls; ++i) {
            ASSERT_EQ(replies[i].wait_for(boost::chrono::seconds(30)), boost::future_status::ready);
            try {
                EXPECT_EQ(replies[i].get().size(), c.replyBytes) << "call " << i;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "call " << i << " failed: " << e.what();
            }
        }
    }
}

TEST_F(ServerDefaults, aRequestOfSomeMiBInServiceLeavesTheOtherCallsOfItsClientServed)
{
    auto calls = client(*s_server);
    rrtest::TestCall large;
    large.set_text("wait 500");
    large.set_padding(std::string(3 * MiB, 'p'));
    auto held = calls->call(large);
    std::vector<future<std::string>> small;
    for (int i = 0; i < 15; ++i) {
        small.push_back(calls->call("reply 10"));
    }
    for (auto& reply : small) {
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
        try {
            EXPECT_EQ(reply.get(), std::string(10, 'r'));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a small call failed: " << e.what();
        }
    }
    ASSERT_EQ(held.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    EXPECT_EQ(held.get(), "waited");
}

TEST_F(ServerDefaults, aClientThatFloodsDelaysAnotherByItsWindowOfRequestsAtMostWhateverTheirTime)
{
    // The service works on one call after the other. A client with a hundred calls in
    // progress has its window of them (8) in service, however long each takes; the rest wait
    // for its own to end. Another client's call comes after those 8 at most, and once the
    // first client has gone the rest of its calls reach no service.
    struct Case
    {
        const char* name;
        int workMs;
        // Calls of the flood handed to the service before the other client calls: with a
        // window that let long calls go, they would be handed four times as fast.
        long handedBefore;
    };
    const std::vector<Case> cases = {
        {"calls of 10 ms", 10, 2},
        {"calls of 150 ms", 150, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerServer server({"--calls", CALLS});
        ASSERT_TRUE(server.ready());
        auto other = client(server);
        auto flood = std::make_unique<ChildProcess>(
            skopa::testsupport::programFolder() + "/kavu_test_peer",
            std::vector<std::string>{"calls", std::to_string(server.port()), CALLS, "100",
                                     "work " + std::to_string(c.workMs)});
        ASSERT_TRUE(flood->waitFor("SENT", 10s));
        ASSERT_TRUE(
            skopa::testsupport::eventually([&] { return server.count() >= c.handedBefore; }, 20s));
        auto call = other->call("work 0");
        ASSERT_EQ(call.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
        // The service's own count of the calls ahead of it: the window, whatever the load.
        EXPECT_LE(std::stoul(call.get()), 8u) << "calls of the flooding client ahead of it";
        const long handed = server.count();
        flood->kill(SIGKILL);
        long last = -1;
        EXPECT_TRUE(skopa::testsupport::eventually(
            [&] {
                const long now = server.count();
                const bool still = now == last;
                last = now;
                return still && server.holding() == "0 0";
            },
            10s, 200ms))
            << "holding " << server.holding();
        // Its window's worth at most, handed over while its going was on the way.
        EXPECT_LE(last - handed, 16) << "calls handed to the service after their client had gone";
    }
}

TEST_F(ServerDefaults, aClientStoppedWhileItsRepliesAreQueuedGetsEveryOneOnceItGoesOn)
{
    // 48 MiB of replies wait for a client whose process is stopped.
    const auto run = runStoppedClient(*s_server, 48, MiB);
    EXPECT_EQ(run.replies, 48);
    EXPECT_EQ(run.failures, 0) << run.failure;
    EXPECT_EQ(run.again, "r");
}

TEST_F(ServerDefaults, aClientStoppedPastItsBoundOfRepliesLosesItsConnectionAndEveryCallEnds)
{
    // What may wait for a client is 4 MiB here: stopped for 2 s with 48 MiB of replies waiting,
    // its TCP takes none of them, and its connection is closed, so that it fails the calls
    // whose replies it did not get when it goes on, and then calls again.
    PeerServer server(std::vector<std::string>{"--calls", CALLS, "--warnings", "--set",
                                               "kavu.rr.peerReplyBytes=4194304"} +
                      HOLDS_CALLS);
    ASSERT_TRUE(server.ready());
    const auto run = runStoppedClient(server, 48, MiB, 2000ms);
    EXPECT_EQ(run.replies + run.failures, 48);
    EXPECT_GT(run.failures, 0);
    EXPECT_EQ(run.failure, run.failures > 0 ? "Client disconnected" : "-");
    EXPECT_EQ(run.again, "r");
    EXPECT_TRUE(server.waitForLine(
        [](const std::string& line) {
            return line.find(" connections closed since the last warning") != std::string::npos;
        },
        5s));
}

} // namespace
