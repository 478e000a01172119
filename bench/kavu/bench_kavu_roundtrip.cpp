// Round trip of a small 3-frame request and its reply through the kavu middleware object
// (entity DEALER -> poller -> TCP -> KavuServer -> back), against raw ZeroMQ DEALER/ROUTER with
// the same frames, on 127.0.0.1 in one run. Prints p50/p99 with 1 request in flight and the
// throughput with 16 in flight, and the ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "skopa/bench/Usage.hpp"

namespace {

using namespace vexa::nimbe;
using Clock = std::chrono::steady_clock;

const int kLatencyRounds = 20000;
const int kThroughputRounds = 100000;
const int kWindow = 16;

struct Result
{
    double p50us = 0;
    double p99us = 0;
    double perSecond = 0;
};

// Sorts the caller's vector in place and truncates the rank: with 20000 samples, p = 0.5 gives
// 9999.5 and so index 9999, p = 0.99 gives index 19799. The vector must not be empty, as size() -
// 1 would wrap around.
double percentile(std::vector<double>& v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The three parts form one ZeroMQ message, which arrives whole or not at all. The last part must
// go without sndmore, or the message stays open and the next request would be appended to it.
void sendFrames(zmq::socket_t& s, const std::string& f0, const std::string& f1, const std::string& f2)
{
    s.send(zmq::buffer(f0), zmq::send_flags::sndmore);
    s.send(zmq::buffer(f1), zmq::send_flags::sndmore);
    s.send(zmq::buffer(f2), zmq::send_flags::none);
}

// ---- raw ZeroMQ -------------------------------------------------------------------------

Result runRaw(const std::string& f0, const std::string& f1, const std::string& f2)
{
    // Declared first and so destroyed last: ending a context blocks until its sockets are closed.
    // Linger 0 on both sockets drops unsent messages at that point instead of waiting for them.
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    // The wildcard lets the system choose a free port; the dealer needs the resolved address to
    // connect to.
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        // A ZeroMQ socket must not be used by two threads at once. The router is set up before the
        // thread starts and belongs to the echo thread from here until the join.
        zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop) {
            // A message ends the wait at once; the 50 ms only bound how long the thread takes to
            // notice the stop flag.
            zmq::poll(&item, 1, std::chrono::milliseconds(50));
            // Empties the socket before polling again, so that a burst of up to 16 requests costs
            // one poll and not one for each.
            while (router.get(zmq::sockopt::events) & ZMQ_POLLIN) {
                std::vector<zmq::message_t> frames;
                do {
                    frames.emplace_back();
                    (void)router.recv(frames.back(), zmq::recv_flags::dontwait);
                } while (router.get(zmq::sockopt::rcvmore));
                // ROUTER puts the sender's identity in front, so a request of 3 frames is read as
                // 4. Sending all of them back in order uses that first frame as the address, and
                // the dealer receives the original 3.
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    router.send(frames[i], i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                 : zmq::send_flags::none);
                }
            }
        }
    });
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
    auto receiveOne = [&] {
        zmq::message_t m;
        do {
            (void)dealer.recv(m);
        } while (dealer.get(zmq::sockopt::rcvmore));
    };
    // Unrecorded round trips: the first has to wait for the TCP connection, which would distort
    // the latencies.
    for (int i = 0; i < 1000; ++i) {
        sendFrames(dealer, f0, f1, f2);
        receiveOne();
    }
    Result r;
    std::vector<double> lat;
    // Reserved up front so that no reallocation falls between the measured round trips.
    lat.reserve(kLatencyRounds);
    for (int i = 0; i < kLatencyRounds; ++i) {
        auto t0 = Clock::now();
        sendFrames(dealer, f0, f1, f2);
        receiveOne();
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.p50us = percentile(lat, 0.5);
    r.p99us = percentile(lat, 0.99);
    auto t0 = Clock::now();
    int sent = 0;
    int received = 0;
    while (received < kThroughputRounds) {
        // Keeps the window full: the first pass sends 16, then every reply read makes room for one
        // more request. Once all are sent, the outer loop only collects the replies still due.
        while (sent < kThroughputRounds && sent - received < kWindow) {
            sendFrames(dealer, f0, f1, f2);
            ++sent;
        }
        receiveOne();
        ++received;
    }
    r.perSecond = kThroughputRounds / std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    echo.join();
    return r;
}

// ---- through the middleware ---------------------------------------------------------------

class EchoService : public rr::KavuRrEntity
{
public:
    explicit EchoService(rr::KavuServer& server) : m_server(server) {}
    void processRequest(zmq::socket_t& socket, const std::string& id, const std::string& f0,
                        const std::string& f1, const kavu::rr::KavuHeader&) override
    {
        // The payload is still unread on the socket when this is called, so it is read here and
        // sent back unchanged. The id and the first two frames go back as they came.
        m_server.sendReply(socket, id, f0, f1, util::readFrame(socket));
    }

private:
    rr::KavuServer& m_server;
};

// Links the callbacks of the middleware with the measuring thread: events() changes the flag and
// the counter under the mutex, and the wait methods sleep on the condition variable until their
// condition holds.
class Client : public EventsHandler, public std::enable_shared_from_this<Client>
{
public:
    virtual ~Client() = default;
    bool events(std::shared_ptr<zmq::socket_t>& socket, KavuNimbeEvent event) override
    {
        if (event == KavuNimbeEvent::REGISTERED) {
            m_socket = socket;
        }
        if (event == KavuNimbeEvent::CONNECTED) {
            // The flag changes under the lock, so a waiter that has just tested it and is about to
            // sleep cannot miss the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = true;
            m_cv.notify_all();
        }
        if (event == KavuNimbeEvent::POLLER_READABLE) {
            // The first frame was read ahead by the poller: it comes through readFrame.
            try {
                (void)util::readFrame(*socket);
                // The rest of the message is dropped, so a reply counts once however many frames
                // it has.
                util::discardFrames(*socket);
            } catch (const zmq::error_t&) {
                return true;
            }
            {
                // The inner block releases the mutex before the notification, so the woken thread
                // does not run straight into a held lock.
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_replies;
            }
            m_cv.notify_one();
        }
        return true;
    }
    // Returns at once if the connection was made before the call, since the flag is tested before
    // sleeping. There is no timeout.
    void waitConnected()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_connected; });
    }
    // The number is a total since the client was created, not since the last call, so callers have
    // to carry their own running count.
    void waitReplies(long atLeast)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_replies >= atLeast; });
    }
    long replies()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies;
    }

private:
    std::shared_ptr<zmq::socket_t> m_socket;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_connected = false;
    long m_replies = 0;
};

// Same phases and counts as runRaw, with replies counted by the Client callbacks instead of being
// read here. Server and client each get a KavuNimbe object of their own, and the requests travel
// over TCP between them.
Result runKavu(const std::string& f1, const std::string& f2)
{
    auto serverNimbe = std::make_shared<KavuNimbe>();
    // Port 0 leaves the choice to the system; the client's address is built from boundPort()
    // below.
    auto server = serverNimbe->createServer(Uri("kavu.rr://127.0.0.1:0/"), rr::qos::QoS::DEFAULT, {});
    // The cast gives access to registerService and boundPort; a server of another type would throw
    // std::bad_cast here.
    auto& kavuServer = dynamic_cast<rr::KavuServer&>(*server);
    // Registered before the server thread starts, so the first request already finds its service.
    // The name also appears, with a leading slash, in the client's URI and in the hash of frame 0;
    // the three must change together.
    kavuServer.registerService("bench/Echo", std::make_shared<EchoService>(kavuServer));
    std::thread runner([&] { server->run(); });

    auto nimbe = std::make_shared<KavuNimbe>();
    auto client = std::make_shared<Client>();
    auto dealer = nimbe->createDealer();
    // A weak pointer does not keep the client alive; the local shared pointer must hold it for the
    // whole run.
    std::weak_ptr<EventsHandler> handler(client);
    nimbe->registerClient(util::getSocketIdentity(*dealer),
                          Uri("kavu.rr://127.0.0.1:" + std::to_string(kavuServer.boundPort()) + "/bench/Echo"),
                          handler, {});
    client->waitConnected();
    const std::string f0 = util::createFrame0(util::topicNameHash("/bench/Echo"));
    long expected = 0;
    for (int i = 0; i < 1000; ++i) {
        sendFrames(*dealer, f0, f1, f2);
        client->waitReplies(++expected);
    }
    Result r;
    std::vector<double> lat;
    lat.reserve(kLatencyRounds);
    for (int i = 0; i < kLatencyRounds; ++i) {
        auto t0 = Clock::now();
        sendFrames(*dealer, f0, f1, f2);
        client->waitReplies(++expected);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.p50us = percentile(lat, 0.5);
    r.p99us = percentile(lat, 0.99);
    // The counter already holds the earlier phases, 1000 + 20000 = 21000, which are subtracted to
    // count this phase from zero.
    const long base = expected;
    auto t0 = Clock::now();
    long sent = 0;
    while (sent < kThroughputRounds) {
        // One snapshot serves the whole inner loop. Replies that arrive meanwhile only make the
        // true number in flight smaller, so the window is never exceeded: with done = 40, sending
        // stops at sent = 56.
        long done = client->replies() - base;
        while (sent < kThroughputRounds && sent - done < kWindow) {
            sendFrames(*dealer, f0, f1, f2);
            ++sent;
        }
        // Waits for one reply beyond the snapshot. If several have come already, this returns at
        // once and the next snapshot takes them all in, so the loop can send in batches.
        client->waitReplies(base + done + 1);
    }
    // The loop ends when the last request is sent, with up to 15 replies still due; they belong to
    // the measured time.
    client->waitReplies(base + kThroughputRounds);
    r.perSecond = kThroughputRounds / std::chrono::duration<double>(Clock::now() - t0).count();
    dealer->close();
    // The runner thread sits in server->run(), so the server has to be closed before the join.
    server->close();
    runner.join();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_kavu_roundtrip\n"
            "  Round trips of a 3-frame request through the kavu middleware against raw\n"
            "  ZeroMQ: p50 and p99 one at a time, the rate with 16 in flight. No arguments.\n")) {
        return 0;
    }
    log4cplus::Initializer initializer;
    // The second argument sends log output to stderr, which leaves stdout to the table.
    log4cplus::BasicConfigurator config(log4cplus::Logger::getDefaultHierarchy(), true);
    config.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);

    kavu::rr::KavuHeader header;
    header.set_sampleseq(12345);
    const std::string f1 = header.SerializeAsString();
    const std::string f2(64, 'p');
    // Only the raw run takes this frame; runKavu builds the same one itself.
    const std::string f0 = util::createFrame0(util::topicNameHash("/bench/Echo"));

    Result raw = runRaw(f0, f1, f2);
    Result kavu = runKavu(f1, f2);
    std::printf("kavu round trip (3 frames, 64-byte payload, 127.0.0.1)\n");
    std::printf("%-22s %10s %10s %14s\n", "", "p50 us", "p99 us", "16 in flight/s");
    std::printf("%-22s %10.1f %10.1f %14.0f\n", "raw ZeroMQ", raw.p50us, raw.p99us, raw.perSecond);
    std::printf("%-22s %10.1f %10.1f %14.0f\n", "middleware", kavu.p50us, kavu.p99us, kavu.perSecond);
    // For latencies a ratio above 1 means the middleware is slower, for the throughput below it is
    // one under 1.
    std::printf("ratio p50 middleware/raw: %.2f (aim <= 2)\n", kavu.p50us / raw.p50us);
    std::printf("ratio p99 middleware/raw: %.2f\n", kavu.p99us / raw.p99us);
    std::printf("ratio throughput middleware/raw: %.2f (aim >= 0.5)\n", kavu.perSecond / raw.perSecond);
    return 0;
}
