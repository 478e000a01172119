// A raw ZeroMQ peer sends a server in another process every kind of bad input.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace {

using namespace vexa::nimbe;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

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

    std::vector<std::string> receive()
    {
        std::vector<std::string> frames;
        zmq::message_t frame;
        while (m_dealer->recv(frame)) {
            frames.push_back(frame.to_string());
            if (!m_dealer->get(zmq::sockopt::rcvmore)) {
                break;
            }
        }
        return frames;
    }

    static std::string header(int seq)
    {
        kavu::rr::KavuHeader h;
        h.set_sampleseq(seq);
        return h.SerializeAsString();
    }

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

} // namespace
