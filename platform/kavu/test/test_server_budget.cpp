// The server's budget under load from clients that read slowly or never, beside an ordinary
// client that makes one small call every 100 ms with a time-out of 1 s: what the server holds
// stays within its budget and one reply for each request in service, and the ordinary client,
// which holds nothing, is answered within a second and never refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoadExpectations.hpp"
#include "ServerLoad.hpp"
#include "ServerTestSupport.hpp"

namespace {

using namespace kavutest::server;
using namespace kavutest::load;

const std::string SERVICE = "svc/A";
const std::string CALLS = "calls/A";

/// What a server held while a load ran beside the ordinary client.
struct LoadRun
{
    std::size_t residentBefore = 0;
    std::size_t residentPeak = 0;
    std::size_t mostHeld = 0;
    std::size_t mostInService = 0;
};

/// Runs \p connections raw connections with \p inFlight requests of \p payload each, reading as
/// \p reading says, for \p duration beside \p ordinary; what \p server held is looked at every
/// 100 ms.
LoadRun runLoad(PeerServer& server, OrdinaryClient& ordinary, int connections, int inFlight,
            const std::string& payload, Reading reading, std::chrono::milliseconds duration,
            RawCounts& counts)
{
    LoadRun run;
    run.residentBefore = memoryBytes(server.pid(), "VmRSS");
    std::atomic<bool> stop{false};
    zmq::context_t context(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            rawConnection(context, server.address(), SERVICE, inFlight, payload, reading, counts,
                          stop);
        });
    }
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        const std::string holding = server.holding();
        if (!holding.empty()) {
            std::size_t bytes = 0;
            std::size_t inService = 0;
            std::istringstream(holding) >> bytes >> inService;
            run.mostHeld = std::max(run.mostHeld, bytes);
            run.mostInService = std::max(run.mostInService, inService);
        }
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    ordinary.stop();
    run.residentPeak = memoryBytes(server.pid(), "VmHWM");
    return run;
}

TEST(ServerBudget, slowReadersAreHeldToTheBudgetAndAClientThatHoldsNothingIsAnsweredWithinASecond)
{
    // Ten connections each keep 7 calls of 3 MiB replies in flight (answered after 300 ms, the
    // server's thread free meanwhile), 210 MiB wanted at once, and read one whole reply every
    // 450 ms through small buffers: never silent for long. The budget is 64 MiB here, the
    // bounds of each connection the defaults.
    constexpr std::size_t BUDGET = 64 * MiB;
    constexpr std::size_t REPLY = 3 * MiB;
    PeerServer server({SERVICE, "--calls", CALLS, "--warnings", "--set",
                       "kavu.rr.serverBytes=" + std::to_string(BUDGET)});
    ASSERT_TRUE(server.ready());
    OrdinaryClient ordinary("kavu.rr://127.0.0.1:" + std::to_string(server.port()) + "/" + CALLS);
    RawCounts counts;
    const LoadRun run = runLoad(server, ordinary, 10, 7, "later 300 " + std::to_string(REPLY),
                            Reading{450, false, true}, 8s, counts);
    expectAllAnsweredWithinASecond(ordinary.outcomes());
    EXPECT_GT(counts.replies.load(), 0);
    // The budget, and one reply for each connection's request in service beyond it.
    EXPECT_LE(run.mostHeld, BUDGET + 10 * REPLY)
        << "held at most " << run.mostHeld / MiB << " MiB, " << run.mostInService
        << " requests in service at most";
    if (!UNDER_SANITIZER) {
        EXPECT_LT(run.residentPeak, run.residentBefore + BUDGET + 10 * REPLY + 32 * MiB)
            << "resident " << run.residentBefore / MiB << " MiB before, at most "
            << run.residentPeak / MiB << " MiB";
    }
}

TEST(ServerBudget, neverReadersAtTheDefaultBudgetLeaveAClientThatHoldsNothingAnsweredWithinASecond)
{
    // Twelve connections ask for replies of 57 MiB every 250 ms and read none, 684 MiB and more
    // wanted: the default budget of 512 MiB is taken. The server holds it, shuts those that take
    // none of their replies down, and answers the ordinary client all along.
    constexpr std::size_t BUDGET = 512 * MiB;
    constexpr std::size_t REPLY = 57 * MiB;
    PeerServer server({SERVICE, "--calls", CALLS, "--warnings"});
    ASSERT_TRUE(server.ready());
    OrdinaryClient ordinary("kavu.rr://127.0.0.1:" + std::to_string(server.port()) + "/" + CALLS);
    RawCounts counts;
    const LoadRun run = runLoad(server, ordinary, 12, 1, "reply " + std::to_string(REPLY),
                            Reading{-1, false, true}, 10s, counts);
    expectAllAnsweredWithinASecond(ordinary.outcomes());
    EXPECT_LE(run.mostHeld, BUDGET + 2 * REPLY) << "held at most " << run.mostHeld / MiB << " MiB";
    if (!UNDER_SANITIZER) {
        EXPECT_LT(run.residentPeak, run.residentBefore + BUDGET + 2 * REPLY + 64 * MiB)
            << "resident " << run.residentBefore / MiB << " MiB before, at most "
            << run.residentPeak / MiB << " MiB";
    }
}

TEST(ServerBudget, completionsDueTogetherLeaveAClientThatHoldsNothingAnsweredWithinASecond)
{
    // Forty connections each keep one call in flight whose completion, 200 ms after it came,
    // keeps the server's thread for 40 ms (as making and copying a large reply does), and
    // read their replies once a second: 1.6 s of completions come due together each second.
    // The others' requests are read between them.
    PeerServer server({SERVICE, "--calls", CALLS, "--warnings"});
    ASSERT_TRUE(server.ready());
    OrdinaryClient ordinary("kavu.rr://127.0.0.1:" + std::to_string(server.port()) + "/" + CALLS);
    RawCounts counts;
    (void)runLoad(server, ordinary, 40, 1, "busy 200 40", Reading{1000, true, false}, 5s, counts);
    expectAllAnsweredWithinASecond(ordinary.outcomes());
    EXPECT_GT(counts.replies.load(), 40);
}

} // namespace
