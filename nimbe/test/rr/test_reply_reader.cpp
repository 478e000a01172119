// What the client makes of the replies of a raw ROUTER peer on 127.0.0.1: one table of crafted
// replies, each followed by a sound reply to a second request that must still be matched.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RawFrames.hpp"
#include "TestClient.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using rrtest::TestClient;

// The client's URI and the default first frame must use the same path, since the test compares the
// frame sent with frame0().
const std::string PATH = "/rrtest/Raw";

std::string header(int seq)
{
    kavu::rr::KavuHeader h;
    h.set_sampleseq(seq);
    return h.SerializeAsString();
}

std::string reply(const std::string& retval)
{
    rrtest::TestReply r;
    r.mutable_header()->set_code(kavu::rr::COMPLETED);
    r.mutable_data()->set_retval(retval);
    return r.SerializeAsString();
}

std::string frame0(const std::string& path = PATH)
{
    return util::createFrame0(util::topicNameHash(path));
}

struct ReaderCase
{
    const char* name;
    // The frames (after the identity) answering request 0.
    std::vector<std::string> frames;
    // "pending", the reply's value, or the failure text.
    std::string outcome;
};

// Each entry pairs the crafted frames for request 0 with what its future must show. Request 0 is
// used on purpose: headerWithoutSampleSeq expects "pending", so a missing number must not be taken
// for 0.
std::vector<ReaderCase> readerCases()
{
    kavu::rr::ReplyHeader bare;
    bare.set_code(kavu::rr::INVALID_ARGUMENT);
    bare.set_exceptionmessage("bad argument");
    std::string foreign = frame0();
    // Only the byte at index 7 changes, so the frame keeps its length and fails on its content,
    // unlike frame0OfSevenBytes, which is cut short just before that byte. The sum is an int and
    // has to be cast back to char.
    foreign[7] = static_cast<char>(foreign[7] + 1);
    return {
        {"soundReply", {frame0(), header(0), reply("r0")}, "r0"},
        {"frame0OfSevenBytes", {frame0().substr(0, 7), header(0), reply("r0")}, "pending"},
        {"otherTopicId", {frame0("/elsewhere"), header(0), reply("r0")}, "r0"},
        {"otherVersionFailsOnlyItsRequest",
         {foreign, header(0), reply("r0")},
         "Kavu ClientAsync: VERSION MISMATCH!!!!!"},
        {"headerWithoutSampleSeq",
         {frame0(), kavu::rr::KavuHeader().SerializeAsString(), reply("r0")},
         "pending"},
        {"headerOnly", {frame0(), header(0)}, "pending"},
        {"unparsableHeader", {frame0(), "\xff\xff\xff", reply("r0")}, "pending"},
        {"unrecognisedPayloadFailsItsRequest",
         {frame0(), header(0), "junk"},
         "Reply not recognized for ASyncClient socket"},
        {"bareReplyHeader",
         {frame0(), header(0), bare.SerializeAsString()},
         "Code:4 Message:bad argument"},
        {"extraFramesAreDropped", {frame0(), header(0), reply("r0"), "extra", "more"}, "r0"},
    };
}

// Names the case in test listings.
void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyReader : public ::testing::TestWithParam<ReaderCase>
{
};

// Two requests are outstanding at once. The first gets the crafted frames and the second a sound
// reply, so a reader that stops or loses its place after bad input shows up as a second future
// that never becomes ready.
TEST_P(ReplyReader, handlesTheReplyAndStaysInStep)
{
    zmq::context_t context(1);
    rrtest::RawRouter peer(context);
    zmq::socket_t& router = peer.socket;
    const std::string& port = peer.port;

    auto nimbe = std::make_shared<KavuNimbe>();
    TestClient client(Uri("kavu.rr://127.0.0.1:" + port + PATH), {}, {}, nimbe);
    // The calls wait until the connection is up; a failure here ends the test at once, before the
    // blocking steps that follow.
    ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    auto first = client.call("first");
    auto second = client.call("second");

    auto request0 = rrtest::receiveFrames(router);
    auto request1 = rrtest::receiveFrames(router);
    // Each request arrives as identity, first frame, header and payload. The size is asserted, not
    // just expected, because the lines below index up to element 3.
    ASSERT_EQ(request0.size(), 4u);
    ASSERT_EQ(request1.size(), 4u);
    EXPECT_EQ(request0[1], frame0());
    kavu::rr::KavuHeader sentHeader;
    ASSERT_TRUE(sentHeader.ParseFromString(request0[2]));
    EXPECT_EQ(sentHeader.sampleseq(), 0);
    EXPECT_FALSE(sentHeader.has_trace());
    rrtest::TestRequest sentRequest;
    ASSERT_TRUE(sentRequest.ParseFromString(request0[3]));
    EXPECT_EQ(sentRequest.call().text(), "first");
    // ParseFromString clears the message first, so nothing of request 0's header remains in the
    // reused object.
    ASSERT_TRUE(sentHeader.ParseFromString(request1[2]));
    EXPECT_EQ(sentHeader.sampleseq(), 1);

    // A ROUTER socket takes the first frame as the identity of the peer to send to, so the
    // identity received with the request must lead the answer.
    std::vector<std::string> answer{request0[0]};
    answer.insert(answer.end(), GetParam().frames.begin(), GetParam().frames.end());
    rrtest::sendFrames(router, answer);
    rrtest::sendFrames(router, {request1[0], frame0(), header(1), reply("r1")});

    // Both replies travel over one connection in order, so once the second future is ready the
    // crafted reply has been read before it. That is why the first future can be checked below
    // without a wait of its own.
    ASSERT_EQ(second.wait_for(boost::chrono::seconds(5)), boost::future_status::ready)
        << "the reply after the crafted one was not matched";
    EXPECT_EQ(second.get(), "r1");
    std::string outcome = "pending";
    // Calling get() on an unready future would block, so an unanswered request keeps the text
    // "pending". A failed one throws from get(), and its message becomes the outcome, for example
    // "Code:4 Message:bad argument" for bareReplyHeader.
    if (first.is_ready()) {
        try {
            outcome = first.get();
        } catch (const std::exception& e) {
            outcome = e.what();
        }
    }
    EXPECT_EQ(outcome, GetParam().outcome);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Client, ReplyReader, ::testing::ValuesIn(readerCases()),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
