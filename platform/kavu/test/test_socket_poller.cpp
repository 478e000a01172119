// Waiting on sockets through their descriptors: a socket is ready whenever a message waits for
// it, however its descriptor was consumed before, a descriptor item is never hidden by a busy
// socket, and a stream of requests and replies never stalls on a missed signal.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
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

// A client that keeps requests in flight over TCP, sending and reading on one socket between
// waits as the middleware's poller does, against an echo server: every reply arrives.
TEST(SocketPollerStream, neverStallsOnASignalThatASendConsumed)
{
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    std::thread echo([&] {
        for (;;) {
            zmq::message_t id;
            zmq::message_t body;
            if (!router.recv(id) || !router.recv(body)) {
                return;
            }
            if (body.to_string() == "end") {
                return;
            }
            router.send(id, zmq::send_flags::sndmore);
            router.send(body, zmq::send_flags::none);
        }
    });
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
    echo.join();
}

} // namespace
