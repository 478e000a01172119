// Connections of a server in another process that go: what they left reaches no service and is
// freed at once, whichever descriptor the next connection gets, and what the server writes
// about them stays a few lines.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerTestSupport.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace {

using namespace vexa::nimbe;
using namespace kavutest::server;
using namespace std::chrono_literals;

const std::string SERVICE = "svc/A";

/// A raw client of \p server on context \p context, its unsent requests kept for \p lingerMs
/// once it is closed.
std::unique_ptr<zmq::socket_t> dealer(zmq::context_t& context, PeerServer& server, int lingerMs = 0)
{
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
    socket->set(zmq::sockopt::linger, lingerMs);
    socket->set(zmq::sockopt::rcvtimeo, 5000);
    socket->set(zmq::sockopt::sndhwm, 0);
    socket->connect(server.address());
    return socket;
}

void send(zmq::socket_t& socket, int seq, const std::string& payload)
{
    kavutest::sendAll(socket, {util::createFrame0(util::topicNameHash("/" + SERVICE)), header(seq),
                               payload});
}

TEST(ServerDepartures, requestsOfAConnectionThatWentBeforeTheyWereReadReachNoServiceThoughItsDescriptorServesAnother)
{
    // The server's loop sleeps in a service while a connection sends requests and goes and
    // another connection comes, on the descriptor the first had: once the loop goes on, it
    // reads the requests of the first after the kernel gave its descriptor to the second.
    PeerServer server({SERVICE});
    ASSERT_TRUE(server.ready());
    zmq::context_t context;
    auto holder = dealer(context, server);
    send(*holder, 1, "ok");
    ASSERT_EQ(receive(*holder).size(), 3u);
    const std::size_t files = server.openFiles();
    send(*holder, 2, "sleep 3000");
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return server.count() == 2; }, 5s));
    {
        // Its own context, so that its requests have all left once the context is closed.
        zmq::context_t goneContext;
        auto gone = dealer(goneContext, server, 5000);
        for (int seq = 1; seq <= 20; ++seq) {
            send(*gone, seq, "hold");
        }
        ASSERT_TRUE(
            skopa::testsupport::eventually([&] { return server.openFiles() == files + 1; }, 5s));
        gone->close();
        goneContext.close();
    }
    // Its descriptor is closed (the server's ZeroMQ saw the end), and given to the next one.
    ASSERT_TRUE(skopa::testsupport::eventually([&] { return server.openFiles() == files; }, 5s));
    auto next = dealer(context, server);
    send(*next, 1, "ok");
    const auto reply = receive(*next);
    ASSERT_EQ(reply.size(), 3u) << "the next connection was not served";
    EXPECT_EQ(reply[2], SERVICE + "|ok");
    EXPECT_EQ(receive(*holder).size(), 3u);
    // The holder's two, the next one's: none of those of the connection that went.
    EXPECT_EQ(server.count(), 3);
    EXPECT_EQ(server.holding(), "0 0");
}

} // namespace
