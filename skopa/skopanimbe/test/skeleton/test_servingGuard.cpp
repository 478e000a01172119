// The end of serving: commands that the program received and did not carry out tell their
// clients that it is stopping, whether the state machine still held them or refused them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chartix/event.hpp>
#include <fenno/nimbe/replier.hpp>
#include <fenno/smAdapter.hpp>

#include "network/uri.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/servingGuard.hpp"
#include "skeleton/stdCmds.hpp"

namespace quorin::skopa::test
{
namespace
{

std::string Failure(vexa::nimbe::future<std::string>& f)
{
    try {
        f.get();
        return "answered";
    } catch (const boost::broken_promise& e) {
        return std::string("broken promise: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// What a guard stands over: a server on a free port and a state machine that never starts.
struct Serving
{
    // The middleware is loaded before the server is made.
    bool loaded = (fenno::dorsk::LoadMiddlewares({"kavu"}), true);
    fenno::dorsk::Replier replier{network::uri("kavu.rr://127.0.0.1:0/")};
    boost::asio::io_context io;
    chartix::EventQueue queue;
    chartix::Context context;
    fenno::SMAdapter sm{io, context, queue};
};

// In a child process: the reason given at the end is the process's own from then on.
TEST(ServingGuardDeathTest, CommandsLeftAtTheEndAreToldThatTheProgramStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        Serving held;
        fenno::SMAdapter& sm = held.sm;
        fenno::dorsk::Replier& replier = held.replier;
        // Never started: the command waits in the machine's queue, as one does that arrives
        // behind Exit.
        auto queued = PostCommand<StdCmds::GetState>(sm, Reject::None);
        {
            ServingGuard serving(sm, replier);
        }
        auto refused = PostCommand<StdCmds::GetState>(sm, Reject::None);
        const std::string expected =
            "broken promise: skopanimbe is stopping; the request was not carried out";
        const std::string results[] = {Failure(queued), Failure(refused)};
        bool same = true;
        for (const auto& result : results) {
            if (result != expected) {
                std::fprintf(stderr, "'%s', expected '%s'\n", result.c_str(), expected.c_str());
                same = false;
            }
        }
        std::exit(same ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A write still under way at the end of the stop's bound (endWrites says so) is not waited for:
// the program ends right there, with exit code 0 and a WARN, and nothing after the guard runs
// (what the write uses is not destroyed under it).
TEST(ServingGuardDeathTest, AWriteStillUnderWayAtTheEndOfTheBoundEndsTheProgramThere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [](bool ended) {
        Serving held;
        fenno::SMAdapter& sm = held.sm;
        fenno::dorsk::Replier& replier = held.replier;
        {
            ServingGuard serving(sm, replier, [ended] { return ended; });
        }
        std::fprintf(stderr, "after the guard\n");
        std::exit(3);
    };
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0),
                "An online-database write is still under way at the end of the stop; the program "
                "ends without waiting for it");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(3), "after the guard");
}

// Close does the same and says whether the writes ended; the end is then its caller's (which logs
// its "terminated" line first): neither Close nor the guard's end ends the program.
TEST(ServingGuardDeathTest, CloseSaysWhetherTheWritesEndedAndLeavesTheEndToItsCaller)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [](bool ended) {
        Serving held;
        int calls = 0;
        {
            ServingGuard serving(held.sm, held.replier, [ended, &calls] {
                ++calls;
                return ended;
            });
            std::fprintf(stderr, "closed: %s\n", serving.Close() ? "ended" : "under way");
        }
        std::fprintf(stderr, "after the guard, writes ended %d time(s)\n", calls);
        std::exit(3);
    };
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(3),
                "closed: under way\nafter the guard, writes ended 1 time");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(3),
                "closed: ended\nafter the guard, writes ended 1 time");
}

} // namespace
} // namespace quorin::skopa::test
