// The entities' way out: senders whose messages the poller drains from one bounded queue, and
// the poller spin, across real processes on 127.0.0.1.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PollerBlocker.hpp"
#include "TestEntity.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/ChildProcess.hpp"

namespace
{

using namespace vexa::nimbe;
using kavutest::TestEntity;
using skopa::testsupport::ChildOptions;
using skopa::testsupport::ChildProcess;
using namespace std::chrono_literals;

std::string peerPath()
{
    return skopa::testsupport::programFolder() + "/kavu_test_peer";
}

std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& args,
                                        const std::string& ready, const ChildOptions& options = {})
{
    auto child = std::make_unique<ChildProcess>(peerPath(), args, options);
    EXPECT_TRUE(child->waitFor(ready, 10s).has_value())
        << "peer " << args.front() << " did not start";
    return child;
}

std::unique_ptr<ChildProcess> startServer(int port, const ChildOptions& options = {})
{
    return startPeer({"server", std::to_string(port), "svc/A"}, "READY ", options);
}

// A client route of a middleware object, fed by a sender.
struct SenderClient
{
    SenderClient(int port, Nimbe::Properties props = {})
        : nimbe(std::make_shared<KavuNimbe>(props)), entity(std::make_shared<TestEntity>()),
          sender(nimbe->createSender())
    {
        auto handler = entity->handler();
        nimbe->registerClient(sender->identity(),
                              Uri("kavu.rr://127.0.0.1:" + std::to_string(port) + "/svc/A"),
                              handler, {});
    }

    // The three frames of request \p seq.
    static std::vector<zmq::message_t> request(int seq)
    {
        kavu::rr::KavuHeader header;
        header.set_sampleseq(seq);
        std::vector<zmq::message_t> frames;
        frames.emplace_back(util::createFrame0(util::topicNameHash("/svc/A")));
        frames.emplace_back(header.SerializeAsString());
        frames.emplace_back("payload-" + std::to_string(seq));
        return frames;
    }

    bool send(int seq)
    {
        auto frames = request(seq);
        return sender->send(frames.data(), frames.size());
    }

    // A request with its ticket, as a client sends it: it may leave on this thread.
    bool sendWithTicket(int seq, std::shared_ptr<SendTicket> ticket = nullptr)
    {
        auto frames = request(seq);
        if (!ticket) {
            ticket = sender->newTicket(seq);
        }
        return sender->send(frames.data(), frames.size(), std::move(ticket));
    }

    // The payload of the next reply, or "" when none came.
    std::string nextReply()
    {
        std::vector<std::string> reply;
        if (!entity->nextMessage(reply) || reply.size() != 3) {
            return "";
        }
        return reply[2];
    }

    std::shared_ptr<KavuNimbe> nimbe;
    std::shared_ptr<TestEntity> entity;
    std::unique_ptr<KavuSender> sender;
};

TEST(SenderRequests, sentRightAfterRegisteringArriveWholeAndInOrder)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    // Registration and messages share one queue: nothing waits for REGISTERED or CONNECTED.
    SenderClient client(port);
    for (int seq = 0; seq < 200; ++seq) {
        ASSERT_TRUE(client.send(seq));
    }
    for (int seq = 0; seq < 200; ++seq) {
        ASSERT_EQ(client.nextReply(), "svc/A|payload-" + std::to_string(seq));
    }
}

TEST(SenderQueue, aFullQueueRefusesAtOnceLeavesTheMessageAndCarriesWhatItTookInOrder)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    SenderClient client(port, {{"kavu.sendQueueCapacity", "4"}});
    ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED));
    auto blocker = std::make_shared<kavutest::PollerBlocker>();
    ASSERT_TRUE(blocker->hold(
        *client.nimbe, "tcp://127.0.0.1:" + std::to_string(skopa::testsupport::freeTcpPort())));

    for (int seq = 0; seq < 4; ++seq) {
        ASSERT_TRUE(client.send(seq));
    }
    auto refused = SenderClient::request(4);
    EXPECT_FALSE(client.sender->send(refused.data(), refused.size()));
    EXPECT_EQ(refused[2].to_string(), "payload-4") << "a refused message lost its frames";
    blocker->release();

    for (int seq = 0; seq < 4; ++seq) {
        ASSERT_EQ(client.nextReply(), "svc/A|payload-" + std::to_string(seq));
    }
    // Drained, the queue takes the refused message as it was left.
    ASSERT_TRUE(client.sender->send(refused.data(), refused.size()));
    EXPECT_EQ(client.nextReply(), "svc/A|payload-4");
}

// The voluntary context switches of this process's thread named \p name so far (-1: none).
long voluntarySwitches(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName != name) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return -1;
}

TEST(SenderLane, aRequestWithNoReplyToComeLeavesOnTheCallersThreadAndThePollerWakesForTheReplyOnly)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    SenderClient client(port);
    ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED));
    // Warm: the connection is made and the lane open.
    ASSERT_TRUE(client.sendWithTicket(0));
    ASSERT_EQ(client.nextReply(), "svc/A|payload-0");

    constexpr int ROUND_TRIPS = 300;
    const long before = voluntarySwitches("kavu-poller");
    ASSERT_GE(before, 0);
    for (int seq = 1; seq <= ROUND_TRIPS; ++seq) {
        // After the reply the poller parks before the next request, most of the time.
        std::this_thread::sleep_for(200us);
        ASSERT_TRUE(client.sendWithTicket(seq));
        ASSERT_EQ(client.nextReply(), "svc/A|payload-" + std::to_string(seq));
    }
    // Through its queue the poller wakes for the request and again for its reply: twice per
    // round trip. Its timers add a few.
    const long perHundred = (voluntarySwitches("kavu-poller") - before) * 100 / ROUND_TRIPS;
    EXPECT_LE(perHundred, 150) << "the poller's wake-ups per hundred round trips";
}

TEST(SenderLane, requestsOfSeveralThreadsLeaveInTheOrderEachGaveThemWhicheverWayTheyTake)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    SenderClient client(port);
    ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED));
    constexpr int THREADS = 4;
    constexpr int EACH = 500;
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; ++t) {
        callers.emplace_back([&client, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            for (int i = 0; i < EACH; ++i) {
                // Bursts and pauses: some requests find the poller parked and the connection
                // quiet, some its queue or replies to come.
                EXPECT_TRUE(client.sendWithTicket(t * EACH + i));
                if (random() % 8 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    std::vector<int> next(THREADS, 0);
    for (int n = 0; n < THREADS * EACH; ++n) {
        const std::string reply = client.nextReply();
        ASSERT_EQ(reply.rfind("svc/A|payload-", 0), 0u) << "reply " << n << " missing";
        const int seq = std::stoi(reply.substr(std::string("svc/A|payload-").size()));
        const int t = seq / EACH;
        ASSERT_EQ(seq % EACH, next[t]) << "thread " << t << "'s requests out of order";
        ++next[t];
    }
}

TEST(SenderLane, aRequestWithdrawnBeforeItIsSentNeverLeaves)
{
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port);
    SenderClient client(port);
    ASSERT_TRUE(client.entity->waitFor(KavuNimbeEvent::CONNECTED));
    ASSERT_TRUE(client.sendWithTicket(0));
    ASSERT_EQ(client.nextReply(), "svc/A|payload-0");
    std::this_thread::sleep_for(10ms);

    auto withdrawn = client.sender->newTicket(1);
    ASSERT_TRUE(withdrawn->withdraw());
    // Taken, as a request whose call has failed already is: it goes nowhere.
    EXPECT_TRUE(client.sendWithTicket(1, withdrawn));
    ASSERT_TRUE(client.sendWithTicket(2));
    EXPECT_EQ(client.nextReply(), "svc/A|payload-2");
    std::vector<std::string> more;
    EXPECT_FALSE(client.entity->nextMessage(more, 200ms));
}

TEST(SenderLane, requestsWhileNoServerIsConnectedWaitForTheConnectionAndLeaveInOrder)
{
    const int port = skopa::testsupport::freeTcpPort();
    SenderClient client(port, {{"kavu.reconnectIntervalMs", "20"}});
    for (int seq = 0; seq < 20; ++seq) {
        ASSERT_TRUE(client.sendWithTicket(seq));
        std::this_thread::sleep_for(2ms);
    }
    auto server = startServer(port);
    for (int seq = 0; seq < 20; ++seq) {
        ASSERT_EQ(client.nextReply(), "svc/A|payload-" + std::to_string(seq));
    }
    // Connected and quiet: they leave on the callers' threads from now on, after the rest.
    for (int seq = 20; seq < 40; ++seq) {
        ASSERT_TRUE(client.sendWithTicket(seq));
        ASSERT_EQ(client.nextReply(), "svc/A|payload-" + std::to_string(seq));
    }
}

TEST(SenderTickets, aTicketIsMadeAnewOnlyOnceNothingElseHoldsIt)
{
    auto nimbe = std::make_shared<KavuNimbe>();
    auto sender = nimbe->createSender();
    std::int64_t lostTag = -1;
    sender->setLossHandler([&lostTag](std::int64_t tag) { lostTag = tag; });
    auto first = sender->newTicket(1);
    const SendTicket* const firstAddress = first.get();
    auto second = sender->newTicket(2);
    EXPECT_NE(second.get(), firstAddress);
    // The first call is over: its ticket withdrawn and let go; the second is still held.
    EXPECT_TRUE(first->withdraw());
    first.reset();
    auto third = sender->newTicket(3);
    EXPECT_EQ(third.get(), firstAddress) << "a ticket nothing held was not made anew";
    // Pending again, under its new tag.
    EXPECT_FALSE(third->settledUnsent());
    third->lost();
    EXPECT_EQ(lostTag, 3);
    EXPECT_FALSE(second->settledUnsent());
    EXPECT_TRUE(second->withdraw());
}

TEST(SenderFrames, aMessageOfNoFrameOrMoreThanThreeIsRefused)
{
    auto nimbe = std::make_shared<KavuNimbe>();
    auto sender = nimbe->createSender();
    zmq::message_t frames[4];
    EXPECT_THROW(sender->send(frames, 0), std::invalid_argument);
    EXPECT_THROW(sender->send(frames, 4), std::invalid_argument);
    EXPECT_NE(sender->identity(), nimbe->createSender()->identity());
}

struct SpinCase
{
    const char* name;
    std::optional<std::string> property;
    std::optional<std::string> environment;
    long expectedMicros;
};

void PrintTo(const SpinCase& c, std::ostream* os)
{
    *os << c.name;
}

class PollerSpinSetting : public ::testing::TestWithParam<SpinCase>
{
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv(util::POLLER_SPIN_ENVIRONMENT)) {
            m_saved = old;
        }
    }
    void TearDown() override
    {
        if (m_saved) {
            ::setenv(util::POLLER_SPIN_ENVIRONMENT, m_saved->c_str(), 1);
        } else {
            ::unsetenv(util::POLLER_SPIN_ENVIRONMENT);
        }
    }

private:
    std::optional<std::string> m_saved;
};

TEST_P(PollerSpinSetting, isThePropertyElseTheEnvironmentElseOff)
{
    const SpinCase& c = GetParam();
    if (c.environment) {
        ::setenv(util::POLLER_SPIN_ENVIRONMENT, c.environment->c_str(), 1);
    } else {
        ::unsetenv(util::POLLER_SPIN_ENVIRONMENT);
    }
    Nimbe::Properties props;
    if (c.property) {
        props[util::POLLER_SPIN_PROPERTY] = *c.property;
    }
    EXPECT_EQ(util::pollerSpinBudget(props).count(), c.expectedMicros);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollerSpinSetting,
    ::testing::Values(SpinCase{"offByDefault", std::nullopt, std::nullopt, 0},
                      SpinCase{"property", std::string("500"), std::nullopt, 500},
                      SpinCase{"environment", std::nullopt, std::string("250"), 250},
                      SpinCase{"propertyOverEnvironment", std::string("0"), std::string("250"), 0},
                      SpinCase{"notANumber", std::string("fast"), std::nullopt, 0},
                      SpinCase{"trailingText", std::nullopt, std::string("500us"), 0},
                      SpinCase{"negative", std::string("-5"), std::nullopt, 0},
                      SpinCase{"cappedAtOneSecond", std::string("5000000"), std::nullopt, 1000000}),
    [](const ::testing::TestParamInfo<SpinCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

// User and system CPU time of a process so far, in clock ticks.
long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) {
        values.push_back(field);
    }
    // After the command name: state is field 3, utime field 14, stime field 15.
    return values.size() > 12 ? std::stol(values[11]) + std::stol(values[12]) : -1;
}

TEST(PollerSpin, anIdleClientAndAnIdleServerUseNoMeasurableCpu)
{
    // A budget of 100 ms: a poller that spun on the wake-ups of an idle process (its heartbeat
    // timers) would take tens of ticks in the three seconds watched.
    ChildOptions spinning;
    spinning.env = {std::string(util::POLLER_SPIN_ENVIRONMENT) + "=100000"};
    const int port = skopa::testsupport::freeTcpPort();
    auto server = startServer(port, spinning);
    // The client has had traffic, so both pollers spun; then it falls silent.
    auto client = startPeer({"client", std::to_string(port), "svc/A"}, "IDLE", spinning);
    // The spin that follows the last reply ends within one budget.
    std::this_thread::sleep_for(300ms);

    const long serverBefore = cpuTicks(server->pid());
    const long clientBefore = cpuTicks(client->pid());
    ASSERT_GE(serverBefore, 0);
    ASSERT_GE(clientBefore, 0);
    std::this_thread::sleep_for(3s);
    const long tick = ::sysconf(_SC_CLK_TCK);
    // At most two ticks (20 ms at 100 Hz) in 3 s, what accounting noise can give.
    EXPECT_LE(cpuTicks(server->pid()) - serverBefore, 2) << "ticks of 1/" << tick << " s";
    EXPECT_LE(cpuTicks(client->pid()) - clientBefore, 2) << "ticks of 1/" << tick << " s";
}

} // namespace
