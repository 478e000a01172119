// What a request of a call with a time-out carries as it leaves, seen by a raw ROUTER peer on
// 127.0.0.1: the time since its connection's handshake and the time its caller still waits,
// whether the caller's thread sent it (the poller parked, nothing else under way) or the poller
// did (it waited for the connection).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RawFrames.hpp"
#include "TestClient.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"

namespace
{

using namespace vexa::nimbe;
using namespace std::chrono_literals;
using rrtest::TestClient;

const std::string PATH = "/rrtest/Leaving";
constexpr auto TIMEOUT = 5000ms;

void answer(zmq::socket_t& router, const std::vector<std::string>& request)
{
    rrtest::TestReply reply;
    reply.mutable_header()->set_code(kavu::rr::COMPLETED);
    reply.mutable_data()->set_retval("ok");
    rrtest::sendFrames(router, {request[0], request[1], request[2], reply.SerializeAsString()});
}

// The fields written as the request left: both known, the time left within the call's.
void expectLeavingFields(const std::vector<std::string>& request, int call)
{
    SCOPED_TRACE("call " + std::to_string(call));
    ASSERT_EQ(request.size(), 4u);
    kavu::rr::KavuHeader header;
    ASSERT_TRUE(header.ParseFromString(request[2]));
    ASSERT_TRUE(header.has_connectedfor());
    EXPECT_GE(header.connectedfor(), 0);
    ASSERT_TRUE(header.has_remaining());
    EXPECT_GT(header.remaining(), 0);
    EXPECT_LE(header.remaining(), std::chrono::microseconds(TIMEOUT).count());
}

TEST(RequestLeaving, carriesTheTimeSinceTheHandshakeAndTheTimeLeftHoweverItLeaves)
{
    zmq::context_t context(1);
    rrtest::RawRouter peer(context);
    zmq::socket_t& router = peer.socket;
    const std::string& port = peer.port;

    auto nimbe = std::make_shared<KavuNimbe>();
    TestClient client(Uri("kavu.rr://127.0.0.1:" + port + PATH),
                      {std::make_shared<rr::qos::ReplyTime>(TIMEOUT)}, {}, nimbe);
    // Made before the connection: it waits in the poller, which sends it once connected.
    auto held = client.call("held");
    ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    auto request = rrtest::receiveFrames(router);
    expectLeavingFields(request, 0);
    answer(router, request);
    ASSERT_EQ(held.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);

    // One at a time, each after the last reply with a pause for the poller to park: these go
    // from the caller's thread straight to the socket.
    for (int call = 1; call <= 10; ++call) {
        std::this_thread::sleep_for(20ms);
        auto reply = client.call("direct");
        request = rrtest::receiveFrames(router);
        expectLeavingFields(request, call);
        answer(router, request);
        ASSERT_EQ(reply.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
        EXPECT_EQ(reply.get(), "ok");
    }
}

} // namespace
