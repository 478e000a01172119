// A client whose replies cross a slow link, at the server's default properties: while its TCP
// keeps taking bytes, its connection is never closed, however many of its replies wait, and its
// own small calls reach the service at once: its queued replies neither hold them back nor
// count against the bytes of requests it may have in progress. Only the pressure of the
// server's whole budget could hold it back, and here there is none.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "RateLimitedProxy.hpp"
#include "ServerLoad.hpp"
#include "ServerTestSupport.hpp"

namespace
{

using namespace kavutest::server;
using namespace kavutest::load;

const std::string SERVICE = "svc/A";
const std::string CALLS = "calls/A";
constexpr std::size_t MiB = 1024 * 1024;

/// The large calls of \p run were answered, and every small call was answered, none refused,
/// each reaching the service within a second of being made.
void expectServedOverTheLink(ShapedRun& run, const PeerServer& server)
{
    run.write();
    EXPECT_EQ(run.large.answered, run.large.calls)
        << run.large.firstOther << run.large.firstRefusal;
    EXPECT_GT(run.small.calls, 10);
    EXPECT_EQ(run.small.answered, run.small.calls)
        << run.small.firstRefusal << run.small.firstOther;
    EXPECT_EQ(run.small.refused, 0) << run.small.firstRefusal;
    EXPECT_LE(run.worstReached(), 1000) << "a small call waited behind the replies";
    EXPECT_TRUE(server.linesWith("closed").empty()) << server.linesWith("closed").front();
}

TEST(SlowLinks, aClientReadingFourLargeRepliesOverASlowLinkIsNotClosedAndItsSmallCallsGoThrough)
{
    // 192 MiB of replies for one client over 100 Mbit/s: they take 16 s to cross.
    PeerServer server({SERVICE, "--calls", CALLS, "--warnings"});
    ASSERT_TRUE(server.ready());
    kavutest::RateLimitedProxy link(server.port(), 100e6);
    ShapedRun run;
    run.run("kavu.rr://127.0.0.1:" + std::to_string(link.port()) + "/" + CALLS, 4, 48 * MiB);
    expectServedOverTheLink(run, server);
}

TEST(SlowLinks, aClientsQueuedRepliesDoNotCountAgainstTheRequestBytesItMayHaveInProgress)
{
    // 144 MiB of replies over 100 Mbit/s, more than the bytes of requests a connection may have
    // in progress ("kavu.rr.peerRequestBytes").
    PeerServer server({SERVICE, "--calls", CALLS, "--warnings"});
    ASSERT_TRUE(server.ready());
    kavutest::RateLimitedProxy link(server.port(), 100e6);
    ShapedRun run;
    run.run("kavu.rr://127.0.0.1:" + std::to_string(link.port()) + "/" + CALLS, 3, 48 * MiB);
    expectServedOverTheLink(run, server);
}

} // namespace
