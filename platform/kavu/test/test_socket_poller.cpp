// Waiting on sockets through their descriptors: a socket is ready whenever a message waits for
// it, however its descriptor was consumed before, a descriptor item is never hidden by a busy
// socket, and a stream of requests and replies never stalls on a missed signal, also when
// another thread sends on the socket under its guard.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "kavu/SocketPoller.hpp"

namespace
{

using namespace std::chrono_literals;
using vexa::nimbe::util::SocketPoller;

constexpr auto NO_SPIN = std::chrono::microseconds(0);

struct Pair : ::testing::Test
{
    Pair()
    {
        static int counter = 0;
        const std::string address = "inproc://socket-poller-" + std::to_string(++counter);
        a.bind(address);
        b.connect(address);
        const zmq::pollitem_t items[] = {{b.handle(), 0, ZMQ_POLLIN, 0},
                                         {nullptr, wake, ZMQ_POLLIN, 0}};
        poller.reset(items, 2);
    }
    ~Pair() override { ::close(wake); }

    short socketEvents() { return poller.items()[0].revents; }
    short wakeEvents() { return poller.items()[1].revents; }

    // A message \p text sent from another thread \p after the wait began wakes it within
    // \p within, showing the socket readable.
    void expectALaterMessageWakesTheWait(const char* text, std::chrono::milliseconds after,
                                         std::chrono::seconds within)
    {
        std::thread later([&] {
            std::this_thread::sleep_for(after);
            a.send(zmq::buffer(std::string(text)), zmq::send_flags::none);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, within);
        later.join();
        EXPECT_TRUE(socketEvents() & ZMQ_POLLIN);
    }

    zmq::context_t context;
    zmq::socket_t a{context, zmq::socket_type::pair};
    zmq::socket_t b{context, zmq::socket_type::pair};
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    SocketPoller poller;
};

TEST_F(Pair, aSocketIsReadyWheneverAMessageWaitsForIt)
{
    // Nothing there: the wait ends at its time-out.
    EXPECT_EQ(poller.poll(NO_SPIN, 30ms), 0);

    // Sent before the wait: ready at once.
    a.send(zmq::str_buffer("one"), zmq::send_flags::none);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(socketEvents() & ZMQ_POLLIN);

    // Left unread, and its state read: ready again, without waiting for a new signal.
    poller.markUsed(0);
    EXPECT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
    zmq::message_t message;
    ASSERT_TRUE(b.recv(message, zmq::recv_flags::dontwait));
    // Read until nothing was left: the next message wakes a blocking wait.
    ASSERT_FALSE(b.recv(message, zmq::recv_flags::dontwait));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        a.send(zmq::str_buffer("two"), zmq::send_flags::none);
    });
    EXPECT_EQ(poller.poll(NO_SPIN, std::chrono::milliseconds(-1)), 1);
    later.join();
    EXPECT_TRUE(socketEvents() & ZMQ_POLLIN);
    EXPECT_FALSE(wakeEvents());
}

TEST_F(Pair, aBusySocketDoesNotHideADescriptor)
{
    a.send(zmq::str_buffer("busy"), zmq::send_flags::none);
    std::uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    EXPECT_EQ(poller.poll(NO_SPIN, 5000ms), 2);
    EXPECT_TRUE(socketEvents() & ZMQ_POLLIN);
    EXPECT_TRUE(wakeEvents() & ZMQ_POLLIN);
    // Both again while neither is taken (the socket's state read anew).
    poller.markUsed(0);
    EXPECT_EQ(poller.poll(std::chrono::microseconds(200), 5000ms), 2);
}

// What a socket's last use between two waits leaves of its descriptor. Only a receive that
// found nothing and a read of its state without ZMQ_POLLIN leave it armed: after anything else
// the signal of a message that came meanwhile may be taken already, and a wait misses the
// message unless the socket is marked used.
struct LastUse
{
    const char* name;
    // The use of the polled socket; whether it takes a message, which is there then.
    void (*use)(zmq::socket_t& polled);
    bool receives;
    bool armed;
};

void receiveNothing(zmq::socket_t& polled)
{
    zmq::message_t message;
    ASSERT_FALSE(polled.recv(message, zmq::recv_flags::dontwait));
}

void readStateWithoutInput(zmq::socket_t& polled)
{
    ASSERT_FALSE(polled.get(zmq::sockopt::events) & ZMQ_POLLIN);
}

void sendOne(zmq::socket_t& polled)
{
    ASSERT_TRUE(polled.send(zmq::str_buffer("out"), zmq::send_flags::dontwait));
}

void receiveOne(zmq::socket_t& polled)
{
    zmq::message_t message;
    ASSERT_TRUE(polled.recv(message, zmq::recv_flags::dontwait));
}

const LastUse ARMING_USES[] = {
    {"ReceiveThatFoundNothing", receiveNothing, false, true},
    {"StateReadWithoutInput", readStateWithoutInput, false, true},
};
const LastUse OTHER_USES[] = {
    {"Send", sendOne, false, false},
    {"ReceiveThatFoundAMessage", receiveOne, true, false},
};

std::string useName(const ::testing::TestParamInfo<LastUse>& use)
{
    return use.param.name;
}

class ArmedDescriptor : public Pair, public ::testing::WithParamInterface<LastUse>
{
protected:
    // The first wait reads every state; then the message the use takes, when it takes one.
    void SetUp() override
    {
        ASSERT_EQ(poller.poll(NO_SPIN, 0ms), 0);
        if (GetParam().receives) {
            a.send(zmq::str_buffer("taken"), zmq::send_flags::none);
            ASSERT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
        }
    }
};

// The message comes after the use: a wait after a use that leaves the descriptor armed wakes
// for it untold, and a wait after any other use once the socket is marked used.
TEST_P(ArmedDescriptor, aMessageAfterTheLastUseWakesAWaitThatKeepsTheRule)
{
    GetParam().use(b);
    if (!GetParam().armed) {
        poller.markUsed(0);
    }
    expectALaterMessageWakesTheWait("later", 30ms, 2s);
}

// The message came before a use that does not leave the descriptor armed (no message can wait
// before one that does), and that use took its signal: a wait that keeps the rule finds it at
// once.
class TakenSignal : public ArmedDescriptor
{
};

TEST_P(TakenSignal, aMessageBeforeTheLastUseIsFoundByAWaitThatKeepsTheRule)
{
    a.send(zmq::str_buffer("waiting"), zmq::send_flags::none);
    GetParam().use(b);
    poller.markUsed(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(socketEvents() & ZMQ_POLLIN);
}

INSTANTIATE_TEST_SUITE_P(ArmingUses, ArmedDescriptor, ::testing::ValuesIn(ARMING_USES), useName);
INSTANTIATE_TEST_SUITE_P(OtherUses, ArmedDescriptor, ::testing::ValuesIn(OTHER_USES), useName);
INSTANTIATE_TEST_SUITE_P(OtherUses, TakenSignal, ::testing::ValuesIn(OTHER_USES), useName);

// What the rule is for: a send takes the signal of a message that came before it, and a wait
// that is not told of the send waits in vain.
TEST_F(Pair, aSendTakesTheSignalOfAMessageThatCameBeforeIt)
{
    ASSERT_EQ(poller.poll(NO_SPIN, 0ms), 0);
    a.send(zmq::str_buffer("waiting"), zmq::send_flags::none);
    ASSERT_TRUE(b.send(zmq::str_buffer("out"), zmq::send_flags::dontwait));
    EXPECT_EQ(poller.poll(NO_SPIN, 100ms), 0) << "the descriptor kept its signal";
    poller.markUsed(0);
    EXPECT_EQ(poller.poll(NO_SPIN, 100ms), 1);
    EXPECT_TRUE(socketEvents() & ZMQ_POLLIN);
}

// Many messages behind one signal, and a socket whose state showed input before the wait while
// its descriptor fired as well: a caller that reads until nothing is left gets every message,
// and the next one wakes a wait untold.
TEST_F(Pair, everyMessageBehindOneSignalIsReadAndTheNextWakesTheWait)
{
    for (const int count : {1, 100, 1000}) {
        SCOPED_TRACE(count);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(a.send(zmq::str_buffer("burst"), zmq::send_flags::none));
        }
        ASSERT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
        ASSERT_TRUE(socketEvents() & ZMQ_POLLIN);
        zmq::message_t message;
        ASSERT_TRUE(b.recv(message, zmq::recv_flags::dontwait));
        int read = 1;
        // Left unread while more comes: its state shows input, its descriptor fires again.
        poller.markUsed(0);
        a.send(zmq::str_buffer("more"), zmq::send_flags::none);
        ASSERT_EQ(poller.poll(NO_SPIN, 5000ms), 1);
        ASSERT_TRUE(socketEvents() & ZMQ_POLLIN);
        while (b.recv(message, zmq::recv_flags::dontwait)) {
            ++read;
        }
        EXPECT_EQ(read, count + 1);
        expectALaterMessageWakesTheWait("next", 20ms, 4s);
        ASSERT_TRUE(b.recv(message, zmq::recv_flags::dontwait));
        ASSERT_FALSE(b.recv(message, zmq::recv_flags::dontwait));
    }
}

// A ROUTER on 127.0.0.1 that sends each message back to its sender, on a thread of its own,
// until a message "end".
struct EchoRouter
{
    explicit EchoRouter(zmq::context_t& context) : router(context, zmq::socket_type::router)
    {
        router.set(zmq::sockopt::linger, 0);
        router.bind("tcp://127.0.0.1:*");
        endpoint = router.get(zmq::sockopt::last_endpoint);
        echo = std::thread([this] {
            for (;;) {
                zmq::message_t id;
                zmq::message_t body;
                if (!router.recv(id) || !router.recv(body) || body.to_string() == "end") {
                    return;
                }
                router.send(id, zmq::send_flags::sndmore);
                router.send(body, zmq::send_flags::none);
            }
        });
    }
    ~EchoRouter()
    {
        if (echo.joinable()) {
            echo.join();
        }
    }

    zmq::socket_t router;
    std::string endpoint;
    std::thread echo;
};

// A client that keeps requests in flight over TCP, sending and reading on one socket between
// waits as the middleware's poller does, against an echo server: every reply arrives.
TEST(SocketPollerStream, neverStallsOnASignalThatASendConsumed)
{
    zmq::context_t context;
    EchoRouter server(context);
    const std::string& endpoint = server.endpoint;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
    const zmq::pollitem_t items[] = {{dealer.handle(), 0, ZMQ_POLLIN, 0}};
    SocketPoller poller;
    poller.reset(items, 1);

    constexpr int TOTAL = 20000;
    std::mt19937 random(7);
    int sent = 0;
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received < TOTAL && std::chrono::steady_clock::now() < deadline) {
        // A burst of 1 to 16 requests while fewer than 32 are out.
        for (int burst = 1 + static_cast<int>(random() % 16);
             burst > 0 && sent < TOTAL && sent - received < 32; --burst) {
            dealer.send(zmq::buffer(std::to_string(sent++)), zmq::send_flags::none);
            poller.markUsed(0);
        }
        // A bounded wait: a stall shows as the deadline, not as a hang.
        if (poller.poll(NO_SPIN, 1000ms) == 0 && sent - received > 0) {
            continue;
        }
        // Some replies, not always all: what is left marks the socket used.
        zmq::message_t reply;
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n) {
            if (!dealer.recv(reply, zmq::recv_flags::dontwait)) {
                break;
            }
            ASSERT_EQ(reply.to_string(), std::to_string(received));
            ++received;
            poller.markUsed(0);
        }
    }
    EXPECT_EQ(received, TOTAL);
    dealer.send(zmq::str_buffer("end"), zmq::send_flags::none);
    server.echo.join();
}

// Another thread sends on the polled socket, under the socket's guard, while the poller's thread
// waits and reads the replies under it: the sending thread reads the socket's state after each
// send and, when it shows input (whose signal the send may have taken), tells the poller's
// thread, which marks the socket used. Every reply arrives; told nothing, the wait would stall.
TEST(SocketPollerShared, aSocketThatAnotherThreadSendsOnUnderItsGuardNeverStalls)
{
    zmq::context_t context;
    EchoRouter server(context);
    const std::string& endpoint = server.endpoint;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
    std::mutex guard;
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> used{false};
    const zmq::pollitem_t items[] = {{dealer.handle(), 0, ZMQ_POLLIN, 0},
                                     {nullptr, wake, ZMQ_POLLIN, 0}};
    std::mutex* const guards[] = {&guard, nullptr};
    SocketPoller poller;
    poller.reset(items, 2, guards);

    constexpr int TOTAL = 20000;
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::mt19937 random(11);
        int sent = 0;
        while (sent < TOTAL && !stop) {
            if (sent - received.load() >= 32) {
                std::this_thread::yield();
                continue;
            }
            bool input = false;
            {
                const std::lock_guard<std::mutex> lock(guard);
                ASSERT_TRUE(
                    dealer.send(zmq::buffer(std::to_string(sent)), zmq::send_flags::dontwait));
                input = (dealer.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
            }
            ++sent;
            if (input) {
                used = true;
                std::uint64_t one = 1;
                (void)::write(wake, &one, sizeof(one));
            }
            if (random() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received < TOTAL && std::chrono::steady_clock::now() < deadline) {
        if (used.exchange(false)) {
            poller.markUsed(0);
        }
        // A bounded wait: a stall shows as the deadline, not as a hang.
        if (poller.poll(NO_SPIN, 1000ms) == 0) {
            continue;
        }
        if (poller.items()[1].revents & ZMQ_POLLIN) {
            std::uint64_t count = 0;
            (void)::read(wake, &count, sizeof(count));
        }
        // Until nothing is left: that leaves the descriptor armed.
        const std::lock_guard<std::mutex> lock(guard);
        zmq::message_t reply;
        while (dealer.recv(reply, zmq::recv_flags::dontwait)) {
            ASSERT_EQ(reply.to_string(), std::to_string(received.load()));
            ++received;
        }
    }
    stop = true;
    sender.join();
    EXPECT_EQ(received, TOTAL);
    {
        const std::lock_guard<std::mutex> lock(guard);
        dealer.send(zmq::str_buffer("end"), zmq::send_flags::none);
    }
    server.echo.join();
    ::close(wake);
}

} // namespace
