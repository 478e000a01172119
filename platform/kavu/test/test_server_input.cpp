// A raw ZeroMQ peer sends a server in another process every kind of bad input, and more than
// the server holds for one client.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace {

using namespace vexa::nimbe;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

/// The frames of one message, or none when nothing came within the socket's receive time-out.
std::vector<std::string> receive(zmq::socket_t& socket)
{
    std::vector<std::string> frames;
    zmq::message_t frame;
    while (socket.recv(frame)) {
        frames.push_back(frame.to_string());
        if (!socket.get(zmq::sockopt::rcvmore)) {
            break;
        }
    }
    return frames;
}

std::string header(int seq)
{
    kavu::rr::KavuHeader h;
    h.set_sampleseq(seq);
    return h.SerializeAsString();
}

class ServerInput : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_port = skopa::testsupport::freeTcpPort();
        s_server = new ChildProcess(skopa::testsupport::programFolder() + "/kavu_test_peer",
                                    {"server", std::to_string(s_port), "svc/A", "--max-message", "4096"});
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

    std::vector<std::string> receive() { return ::receive(*m_dealer); }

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
    kavutest::sendAll(*m_dealer, {util::createFrame0(util::topicNameHash("/svc/A")), header(7), "ok",
                                  "extra", "more"});
    auto reply = receive();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[2], "svc/A|ok");
    expectServed(8);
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

/// The resident memory of process \p pid (VmRSS), in bytes; 0 when it cannot be read.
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

/// A kavu_test_peer server in a child process with \p options after its port. Every line of its
/// output, its warnings included, is kept.
class PeerServer
{
public:
    explicit PeerServer(const std::vector<std::string>& options)
        : m_port(skopa::testsupport::freeTcpPort())
    {
        std::vector<std::string> args{"server", std::to_string(m_port)};
        args.insert(args.end(), options.begin(), options.end());
        skopa::testsupport::ChildOptions childOptions;
        childOptions.stderrToStdout = true;
        m_child = std::make_unique<ChildProcess>(
            skopa::testsupport::programFolder() + "/kavu_test_peer", args, childOptions);
        m_ready = waitForLine([](const std::string& line) { return line.rfind("READY ", 0) == 0; },
                              10s);
    }

    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    pid_t pid() const { return m_child->pid(); }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }

    /// The requests its services have been handed so far; -1 when it does not tell.
    long served()
    {
        const std::size_t from = m_lines.size();
        m_child->writeLine("count");
        long count = -1;
        waitForLine(
            [&](const std::string& line) {
                if (line.rfind("COUNT ", 0) != 0) {
                    return false;
                }
                count = std::stol(line.substr(6));
                return true;
            },
            5s, from);
        return count;
    }

    /// Reads its output until a line, the \p from-th or a later one of those read before
    /// included, satisfies \p condition; at most \p timeout. \returns whether one did.
    template <typename Condition>
    bool waitForLine(Condition condition, std::chrono::milliseconds timeout, std::size_t from = 0)
    {
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (condition(m_lines[i])) {
                return true;
            }
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            auto line = m_child->readLine(left);
            if (!line) {
                return false;
            }
            m_lines.push_back(std::move(*line));
            if (condition(m_lines.back())) {
                return true;
            }
        }
    }

    /// The lines read so far that hold \p text, from the \p from-th on.
    std::vector<std::string> linesWith(const std::string& text, std::size_t from = 0) const
    {
        std::vector<std::string> found;
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (m_lines[i].find(text) != std::string::npos) {
                found.push_back(m_lines[i]);
            }
        }
        return found;
    }

    /// The number of lines read so far.
    std::size_t lineCount() const { return m_lines.size(); }

    /// Stops it as its standard input would, and reads its output to the end. \returns its exit
    /// code.
    std::optional<int> quit()
    {
        m_child->writeLine("quit");
        waitForLine([](const std::string&) { return false; }, 10s);
        return m_child->exitCode(10s);
    }

private:
    int m_port;
    std::unique_ptr<ChildProcess> m_child;
    std::vector<std::string> m_lines;
    bool m_ready = false;
};

/// The sum of the numbers that follow \p marker in each line of \p lines.
std::uint64_t countsAfter(const std::vector<std::string>& lines, const std::string& marker)
{
    std::uint64_t sum = 0;
    for (const auto& line : lines) {
        const auto at = line.find(marker);
        if (at != std::string::npos) {
            sum += std::stoull(line.substr(at + marker.size()));
        }
    }
    return sum;
}

/// A server whose bounds per client are small: 8 requests or 1 MiB of them in progress, 1 MiB of
/// replies waiting to be read.
class ServerBounds : public ::testing::Test
{
protected:
    static constexpr std::size_t MiB = 1024 * 1024;

    static std::vector<std::string> boundsOptions()
    {
        return {"svc/A",
                "--warnings",
                "--set",
                "kavu.rr.peerRequestLimit=8",
                "--set",
                "kavu.rr.peerRequestBytes=" + std::to_string(MiB),
                "--set",
                "kavu.rr.peerReplyBytes=" + std::to_string(MiB)};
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

    /// A client of its own connection to \p server, named \p name when not empty.
    std::unique_ptr<zmq::socket_t> dealer(PeerServer& server, const std::string& name = "")
    {
        auto socket = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::rcvtimeo, 5000);
        socket->set(zmq::sockopt::sndhwm, 0);
        if (!name.empty()) {
            socket->set(zmq::sockopt::routing_id, name);
        }
        socket->connect(server.address());
        return socket;
    }
    std::unique_ptr<zmq::socket_t> dealer() { return dealer(*s_server); }

    static void send(zmq::socket_t& socket, int seq, const std::string& payload)
    {
        kavutest::sendAll(socket, {util::createFrame0(util::topicNameHash("/svc/A")), header(seq),
                                   payload});
    }

    /// A request of \p socket is answered within \p limit, and its answer is the first to come.
    static void expectServed(zmq::socket_t& socket, int seq,
                             std::chrono::milliseconds limit = 5000ms)
    {
        socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        send(socket, seq, "ok");
        const auto reply = receive(socket);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        ASSERT_EQ(reply.size(), 3u) << "request " << seq << " not answered within " << limit.count()
                                    << " ms";
        EXPECT_EQ(reply[1], header(seq));
        EXPECT_EQ(reply[2], "svc/A|ok");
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

    /// The requests the server's services have been handed so far.
    static long served() { return s_server->served(); }

    static PeerServer* s_server;
    zmq::context_t m_ctx;
};

PeerServer* ServerBounds::s_server = nullptr;

TEST_F(ServerBounds, aClientThatNeverReadsCostsTheServerABoundedAmountAndOthersAreServed)
{
    // It takes at most one reply into its queue and 4 KiB into its socket buffer, and reads
    // nothing until the end. Each request draws a reply of 64 KiB.
    auto flood = dealer();
    flood->set(zmq::sockopt::rcvhwm, 1);
    flood->set(zmq::sockopt::rcvbuf, 4096);
    auto other = dealer();
    const std::string payload(64 * 1024, 'x');
    const long start = served();
    ASSERT_GE(start, 0);
    std::vector<std::size_t> resident;
    int seq = 0;
    for (int batch = 1; batch <= 10; ++batch) {
        for (int i = 0; i < 100; ++i) {
            send(*flood, ++seq, payload);
        }
        // Answered at once while the server works through the batch.
        expectServed(*other, 100000 + batch, 1000ms);
        ASSERT_TRUE(skopa::testsupport::eventually(
            [&] { return served() >= start + seq + batch; }, 20s))
            << "the server did not take the requests of batch " << batch;
        resident.push_back(residentBytes(s_server->pid()));
    }
    // The 900 replies after the first batch would be 56 MiB, held for as long as the client
    // stays; the server keeps 1 MiB of them.
    ASSERT_GT(resident.front(), 0u);
    EXPECT_LT(resident.back(), resident.front() + 32 * MiB)
        << "resident " << resident.front() / MiB << " MiB after the first batch, "
        << resident.back() / MiB << " MiB after the last";

    // What waited is read, the rest was dropped; the client is served again once it reads. A
    // request sent while replies still wait may lose its reply as well: it is sent again.
    int received = 0;
    bool servedAgain = false;
    flood->set(zmq::sockopt::rcvtimeo, 200);
    for (int attempt = 1; attempt <= 50 && !servedAgain; ++attempt) {
        send(*flood, 1000000 + attempt, "ok");
        for (auto reply = receive(*flood); !reply.empty(); reply = receive(*flood)) {
            ASSERT_EQ(reply.size(), 3u);
            if (reply[2] == "svc/A|ok") {
                servedAgain = true;
                break;
            }
            EXPECT_EQ(reply[2].size(), payload.size() + 6);
            ++received;
        }
    }
    EXPECT_TRUE(servedAgain);
    // Some wait in the network's buffers as well.
    EXPECT_LT(received, seq / 4) << "of " << seq << " replies";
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
            EXPECT_EQ(reply[2], "svc/A|reply failed");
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
        EXPECT_EQ(reply[2], "svc/A|released " + std::to_string(c.accepted));
        for (int seq = 1; seq <= c.accepted; ++seq) {
            reply = receive(*client);
            ASSERT_EQ(reply.size(), 3u);
            EXPECT_EQ(reply[1], header(seq));
            EXPECT_EQ(reply[2], "svc/A|hold");
        }
        expectServed(*client, 100);
    }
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
    const std::string refused = " requests of peer " + util::hexStr(name) + " refused";
    // The first at once; the other 14 once the interval is over, with no further event.
    ASSERT_TRUE(server.waitForLine(
        [&](const std::string& line) { return line.find("KavuServer: 14" + refused) != std::string::npos; },
        20s));
    const auto lines = server.linesWith(refused);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("KavuServer: 1" + refused), std::string::npos) << lines[0];
    // Those of the next interval are written as the server closes.
    refuse(3);
    ASSERT_EQ(server.quit(), 0);
    EXPECT_EQ(server.linesWith(refused).size(), 3u);
    EXPECT_EQ(countsAfter(server.linesWith(refused), "KavuServer: "), 18u);
}

} // namespace
