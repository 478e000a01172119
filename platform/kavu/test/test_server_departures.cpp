// Connections of a server in another process that go: what they left reaches no service and is
// freed at once, whichever descriptor the next connection gets, and what the server writes
// about them stays a few lines.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoadExpectations.hpp"
#include "ServerLoad.hpp"
#include "ServerTestSupport.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Eventually.hpp"

namespace {

using kavutest::load::expectAllAnsweredWithinASecond;

using namespace vexa::nimbe;
using namespace kavutest::server;
using namespace std::chrono_literals;

const std::string SERVICE = "svc/A";
const std::string CALLS = "calls/A";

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
    // A reply leaves before its request's charge ends, on the server's loop: seen a moment
    // later.
    EXPECT_TRUE(skopa::testsupport::eventually([&] { return server.holding() == "0 0"; }, 1s, 10ms))
        << "holding " << server.holding();
}

TEST(ServerDepartures, aChurnOfNeverReadingConnectionsCostsAFewLinesNoWorkOnceTheyHaveGoneAndItsMemoryComesBack)
{
    // At the default properties: a process keeps 16 connections at a time that ask for 1 MB
    // replies and read none (small buffers, nothing kept once closed), each replaced after
    // 20-200 ms, for 8 s, and then exits. An ordinary client calls all along.
    PeerServer server({SERVICE, "--calls", CALLS, "--warnings"});
    ASSERT_TRUE(server.ready());
    const std::size_t before = memoryBytes(server.pid(), "VmRSS");
    const std::size_t files = server.openFiles();
    const std::size_t from = server.lineCount();
    const std::string uri = "kavu.rr://127.0.0.1:" + std::to_string(server.port()) + "/" + CALLS;
    auto ordinary = std::make_unique<kavutest::load::OrdinaryClient>(uri);
    long handed = -1;
    {
        skopa::testsupport::ChildOptions options;
        options.env = {"KAVU_LOAD_CHURN_LINGER0=1", "KAVU_LOAD_CHURN_SMALL=1"};
        ChildProcess churn(skopa::testsupport::programFolder() + "/kavu_load",
                           {"churn-child", server.address(), "8"}, options);
        // The ordinary client ends its calls before the churn does: from then on, every
        // request the service is handed is the churn's.
        std::this_thread::sleep_for(7s);
        ordinary->stop();
        ASSERT_TRUE(churn.waitFor("CHURNED ", 60s)) << "the churn did not end";
        ASSERT_EQ(churn.exitCode(10s), 0);
        handed = server.count();
    }
    expectAllAnsweredWithinASecond(ordinary->outcomes());
    ordinary.reset();
    const std::size_t peak = memoryBytes(server.pid(), "VmHWM");
    // The server learns of their going as their TCP closes, frees at once all that the
    // connections held, and hands no request of theirs to the service after that.
    EXPECT_TRUE(skopa::testsupport::eventually(
        [&] { return server.holding() == "0 0" && server.openFiles() == files; }, 1s, 20ms))
        << "holding " << server.holding() << ", " << server.openFiles() << " files open ("
        << files << " before)";
    std::this_thread::sleep_for(5s);
    EXPECT_LE(server.count() - handed, 0) << "requests handed after their client had exited";
    if (!UNDER_SANITIZER) {
        EXPECT_LT(peak, before + 512 * MiB + 64 * MiB)
            << "resident " << before / MiB << " MiB before, at most " << peak / MiB << " MiB";
        EXPECT_LT(memoryBytes(server.pid(), "VmRSS"), before + 64 * MiB)
            << "resident " << before / MiB << " MiB before, "
            << memoryBytes(server.pid(), "VmRSS") / MiB << " MiB 5 s after";
    }
    // A few lines for the whole server, however many connections came and went: one per kind
    // at once, then one per kind and interval of 10 s.
    const auto lines = server.linesWith("KavuServer: ", from);
    EXPECT_LE(lines.size(), 12u) << lines.size() << " lines, the first: "
                                 << (lines.empty() ? "" : lines.front());
    // A new client is served at once.
    kavutest::load::OrdinaryClient late(uri);
    std::this_thread::sleep_for(1050ms);
    late.stop();
    expectAllAnsweredWithinASecond(late.outcomes());
}

} // namespace
