// The three programs (skopanimbe, vexapksim, skopasim), each a real program in a child process,
// started on a Redis store (a private redis-server) reached through a relay that holds every
// reply back, so that the start waits on the store for many seconds. SIGTERM or SIGINT during
// that start ends it cleanly, as a stop ends the program later: exit code 0, one INFO line for
// the signal, then "Application ... terminated.", and no ERROR; a call to the store under way is
// cut short, so the start ends soon, not at the store's bound of one call.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulatorFixture.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "skopa/testsupport/RedisServer.hpp"
#include "skopa/testsupport/SlowRelay.hpp"

namespace
{

using namespace skopasimtest;
using skopa::testsupport::programFolder;
using skopa::testsupport::RedisInstalled;
using skopa::testsupport::RedisServer;
using skopa::testsupport::SlowRelay;

struct Launch
{
    const char* name;
    const char* resources;   // SKOPA_RESOURCE_PATH
    const char* application; // as its lines name it
    const char* service;     // its standard commands
};

void PrintTo(const Launch& launch, std::ostream* os)
{
    *os << launch.name;
}

const Launch SKOPANIMBE{"skopanimbe", SKOPANIMBE_RESOURCE_DIR, "quorin::skopa", "skopa/StdCmds"};
const Launch VEXAPKSIM{"vexapksim", VEXAPKSIM_RESOURCE_DIR, "quorin::vexapk", "vexapksim/StdCmds"};
const Launch SKOPASIM{"skopasim", SKOPASIM_RESOURCE_DIR, "quorin::skopasim", "skopasim/StdCmds"};

/// A private redis-server with the two mirror points that vexapksim needs, made straight on it.
class Store
{
public:
    Store()
    {
        if (!m_redis.ready()) {
            throw std::runtime_error("redis-server did not start");
        }
        for (const char* mirror : {PointingKernel::TARGET_MIRROR, PointingKernel::CURRENT_MIRROR}) {
            skopa::testsupport::ChildOptions options;
            options.env = {m_redis.StoreSetting()};
            const auto made = skopa::testsupport::runProgram(
                programFolder() + "/dorsktirel", {"create", mirror, "vector_double"}, options, 10s);
            if (made.exitCode != 0) {
                throw std::runtime_error("cannot create " + std::string(mirror) + ": " + made.err);
            }
        }
    }
    int port() const { return m_redis.port(); }
    std::string StoreSetting() const { return m_redis.StoreSetting(); }

private:
    RedisServer m_redis;
};

/// \p launch in a child process, in \p run, on the store through \p relay, each call to it bound
/// by \p replyTimeoutMs; its endpoint on \p port.
std::unique_ptr<Program> Start(const Launch& launch, TempFolder& run, const SlowRelay& relay,
                               int replyTimeoutMs, int port)
{
    const std::string config = run.write(
        "config.yaml",
        "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" + std::to_string(port) + "/\"\n");
    return std::make_unique<Program>(
        run.path(), programFolder() + "/" + launch.name, std::vector<std::string>{"-c", config},
        launch.resources, run.file("unused.db"),
        std::vector<std::string>{relay.StoreSetting(),
                                 "DORSK_TIREL_REDIS_TIMEOUT_MS=" + std::to_string(replyTimeoutMs)});
}

struct Moment
{
    const char* name;
    std::chrono::milliseconds delay; // every reply of the store
    int replyTimeoutMs;              // the store's bound of one call
    int repliesBefore;               // the replies that the relay held back before the signal
    int signo;
};

// The stop's bound: the store's own and half a second.
std::chrono::milliseconds StopBound(const Moment& moment)
{
    return std::chrono::milliseconds(moment.replyTimeoutMs + 500);
}

class SlowStore : public ::testing::TestWithParam<Launch>
{
};

TEST_P(SlowStore, ASignalDuringTheStartEndsItCleanlyWithALineWithinTheStoresBound)
{
    const Launch& launch = GetParam();
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    Store store;
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    const std::vector<Moment> moments{
        {"SIGTERM while it opens the store", 100ms, 5000, 1, SIGTERM},
        {"SIGINT on its points", 100ms, 5000, 20, SIGINT},
        // A point takes several replies, longer than the bound of one call.
        {"SIGTERM on its points, each longer than the bound", 400ms, 1000, 8, SIGTERM},
        // Every reply takes longer than the wait allowed before the stop's bound: the call
        // under way is cut short, not waited for.
        {"SIGTERM during a reply of 4 s, the default bound of a call", 4000ms, 15000, 1, SIGTERM},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        SlowRelay relay(store.port(), moment.delay);
        TempFolder run(std::string("slow-start-") + launch.name);
        const auto started =
            Start(launch, run, relay, moment.replyTimeoutMs, skopa::testsupport::freeTcpPort());
        Program& program = *started;
        ASSERT_TRUE(Eventually([&] { return relay.Delayed() >= moment.repliesBefore; }, 60s))
            << program.Out() << program.Err();
        const std::string before = program.Out() + program.Err();
        ASSERT_EQ(before.find("registered service"), std::string::npos)
            << "it served before the signal: " << before;
        const auto signalled = std::chrono::steady_clock::now();
        program.child().kill(moment.signo);
        // Before the stop's bound; with replies slower than a second, well before the held
        // replies of the start's next step could come: the call under way is cut short at
        // once. Quick replies are bounded by the stop's bound alone: a loaded machine may take
        // seconds over the many quick steps of a start (3.2 s seen with 100 ms replies).
        const auto endsWithin =
            moment.delay >= 1s
                ? std::min<std::chrono::milliseconds>(StopBound(moment), moment.delay + 2s)
                : StopBound(moment);
        const auto code = program.child().exitCode(endsWithin + 5s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        const std::string log = program.Out() + program.Err();
        ASSERT_EQ(code, 0) << log; // not ended by the signal
        EXPECT_LT(took, endsWithin) << log;
        // An ERROR only for a point whose creation the stop cut short (its cause on the next
        // line): what the store then holds of it may be half made.
        for (const auto& error : Lines(log, "ERROR")) {
            EXPECT_NE(error.find("Failing to create data point "), std::string::npos) << log;
            EXPECT_NE(log.find("the process stops and no longer waits"), std::string::npos) << log;
        }
        const std::string said = "Signal " + std::to_string(moment.signo) +
                                 " received during the start: the program ends without "
                                 "serving";
        const auto infos = Lines(log, "INFO");
        ASSERT_GE(infos.size(), 3u) << log;
        std::size_t saidAt = 0;
        for (std::size_t i = 0; i < infos.size(); ++i) {
            if (infos[i].find(said) != std::string::npos) {
                EXPECT_EQ(saidAt, 0u) << "said twice: " << log;
                saidAt = i;
            }
        }
        EXPECT_GT(saidAt, 0u) << log;
        // The last INFO line: nothing is logged after it.
        EXPECT_NE(
            infos.back().find("Application " + std::string(launch.application) + " terminated."),
            std::string::npos)
            << log;
        // The start was not held up: a WARN tells only of the store's slowness, of a call that
        // the stop cut short, or of what is therefore not written.
        for (const auto& warning : Lines(log, "WARN")) {
            EXPECT_TRUE(warning.find(" is slow: ") != std::string::npos ||
                        warning.find("the process stops and no longer waits") !=
                            std::string::npos ||
                        warning.find(" not written") != std::string::npos)
                << log;
            EXPECT_EQ(warning.find("The start has not ended"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("registered service"), std::string::npos) << log;

        // What the cut start left in the store does not keep the next start from serving.
        TempFolder again(std::string("after-slow-start-") + launch.name);
        const int port = skopa::testsupport::freeTcpPort();
        const std::string config = again.write(
            "config.yaml",
            "app:\n  cfg.req.endpoint: \"kavu.rr://127.0.0.1:" + std::to_string(port) + "/\"\n");
        Program next(again.path(), programFolder() + "/" + launch.name, {"-c", config},
                     launch.resources, again.file("unused.db"), {store.StoreSetting()});
        auto cmds = nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + launch.service),
            skopa::testsupport::replyTime(5s));
        ASSERT_TRUE(skopa::testsupport::answersWithin(
            next.child(), [&] { cmds->GetState(); }, 30s))
            << next.Out() << next.Err();
        next.child().kill(SIGTERM);
        EXPECT_EQ(next.child().exitCode(20s), 0) << next.Out() << next.Err();
        EXPECT_TRUE(Lines(next.Out() + next.Err(), "ERROR").empty()) << next.Out() << next.Err();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SlowStore, ::testing::Values(SKOPANIMBE, VEXAPKSIM, SKOPASIM),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A stop while the store holds a write up longer than the stop's bound (every reply held back
// 900 ms, the store's bound of one call 1000 ms, a point written in a few replies): the
// simulator does not wait for it, and its closing WARN names each point and the value that is not
// known to be written, the one under way first; "Application ... terminated." comes after the
// wait, last, and the exit code is 0.
TEST(SlowStop, AStopWithAWriteStillUnderWayNamesWhatIsNotKnownToBeWrittenThenEnds)
{
    if (!RedisInstalled()) {
        GTEST_SKIP() << "redis-server is not installed";
    }
    Store store;
    constexpr int REPLY_TIMEOUT_MS = 1000;
    auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    for (const auto& launch : {VEXAPKSIM, SKOPASIM}) {
        SCOPED_TRACE(launch.name);
        SlowRelay relay(store.port(), 0ms);
        TempFolder run(std::string("stuck-write-") + launch.name);
        const int port = skopa::testsupport::freeTcpPort();
        const auto program = Start(launch, run, relay, REPLY_TIMEOUT_MS, port);
        auto cmds = nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/" + launch.service),
            skopa::testsupport::replyTime(5s));
        ASSERT_TRUE(skopa::testsupport::answersWithin(
            program->child(), [&] { cmds->GetState(); }, 20s))
            << program->Out() << program->Err();
        relay.SetDelay(900ms);
        ASSERT_EQ(cmds->Disable(), "OK"); // its state is written through the slow store
        const std::string state = cmds->GetState();
        const auto signalled = std::chrono::steady_clock::now();
        program->child().kill(SIGTERM);
        const auto code = program->child().exitCode(15s);
        const auto took = std::chrono::steady_clock::now() - signalled;
        const std::string log = program->Out() + program->Err();
        ASSERT_EQ(code, 0) << log;
        EXPECT_LT(took, std::chrono::milliseconds(REPLY_TIMEOUT_MS + 500) + 3s) << log;
        const std::string named = "not known to be written: ";
        std::string closing; // the writer's closing WARN
        for (const auto& line : Lines(log, "WARN")) {
            if (line.find(named) != std::string::npos) {
                EXPECT_TRUE(closing.empty()) << "said twice: " << log;
                closing = line;
            }
        }
        ASSERT_FALSE(closing.empty()) << log;
        // The state point and its value, under way or still to be written.
        const std::string point = std::string("dorsk.tirel:/vexa/") + launch.name + "/mon/state = ";
        EXPECT_NE(closing.find(point), std::string::npos) << closing;
        EXPECT_TRUE(closing.find(point + state) != std::string::npos ||
                    closing.find(point + "Off") != std::string::npos)
            << state << ": " << closing;
        EXPECT_NE(closing.find(" (under way)"), std::string::npos) << closing;
        // Written after the wait, and last.
        const std::string terminated =
            "Application " + std::string(launch.application) + " terminated.";
        const auto at = log.find(terminated);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_GT(at, log.find(closing)) << log;
        EXPECT_EQ(log.find(", INFO, ", at), std::string::npos) << log;
        EXPECT_EQ(log.find(", WARN, ", at), std::string::npos) << log;
        // An ERROR only for a point whose creation the stop cut short (its cause on the next
        // line): what the store then holds of it may be half made.
        for (const auto& error : Lines(log, "ERROR")) {
            EXPECT_NE(error.find("Failing to create data point "), std::string::npos) << log;
            EXPECT_NE(log.find("the process stops and no longer waits"), std::string::npos) << log;
        }
    }
}

} // namespace
