// Benchmark: the request/reply round trip through the middleware (the client core, whose future
// the caller waits on), the asynchronous request/reply client (its reply decoded in a
// continuation on the executor thread), and the publisher, each against raw ZeroMQ doing the
// same exchange in the same run. For each way of calling: p50 one at a time, the rate with 16 in
// flight, the CPU time per 10,000 calls, and p50 and CPU at one call every 10 ms; then the
// ratios. The poller spin is set with KAVU_POLLER_SPIN_US.
//   bench_nimbe_rr [requests] [samples, 0: no publication] [calls at one every 10 ms]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <zmq.hpp>

#include "bench_rr.pb.h"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/ps/KavuDataEntity.hpp"
#include "nimbe/ps/KavuPublisher.hpp"
#include "nimbe/rr/ClientAsync.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "skopa/bench/Measure.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

using namespace vexa::nimbe;
using Clock = std::chrono::steady_clock;

// ---- request/reply -------------------------------------------------------------------------

class BenchAsync
{
public:
    // Has no calls of its own: it only fills the interface parameter of the client template, and
    // the benchmark calls BenchClient directly.
    virtual ~BenchAsync() = default;
};

using Facade = rr::ClientAsyncImpl<BenchAsync, benchrr::Request, benchrr::Reply>;

// Built like a binding's client: the reply is decoded in a continuation on the executor.
class BenchClient : public BenchAsync, public virtual Facade
{
public:
    BenchClient(const Uri& uri, const std::shared_ptr<KavuNimbe>& nimbe)
        : Facade(uri, rr::qos::QoS::DEFAULT, {}, nimbe)
    {
    }
    // Closes while the object is still a complete BenchClient, before any base part is destroyed.
    ~BenchClient() override { close(); }

    /// The reply's future itself, without the continuation (the core's share of the cost).
    future<benchrr::Reply> bare(const std::string& text)
    {
        benchrr::Request request;
        request.mutable_call()->set_text(text);
        return sendRequest(request, nullptr);
    }

    // Adds to bare() a continuation on the executor, so the caller is woken only after a second
    // hand-over between threads. If the request failed, f.get() throws inside the continuation and
    // the error reaches the caller through the returned future.
    future<std::string> call(const std::string& text)
    {
        benchrr::Request request;
        request.mutable_call()->set_text(text);
        return sendRequest(request, nullptr).then(m_executor, [](future<benchrr::Reply> f) {
            return f.get().data().retval();
        });
    }
};

// Unlike the raw echo, which returns the bytes unread, this parses each request and builds a new
// reply, so that work is part of the middleware figures.
class EchoService : public rr::KavuRrEntity
{
public:
    explicit EchoService(rr::KavuServer& server) : m_server(server) {}
    void processRequest(zmq::socket_t& socket, const std::string& id, const std::string& f0,
                        const std::string& f1, const kavu::rr::KavuHeader&) override
    {
        benchrr::Request request;
        request.ParseFromString(util::readFrame(socket));
        benchrr::Reply reply;
        reply.mutable_header()->set_code(kavu::rr::COMPLETED);
        // The text comes back as the return value, so request and reply carry the same payload.
        reply.mutable_data()->set_retval(request.call().text());
        m_server.sendReply(socket, id, f0, f1, reply.SerializeAsString());
    }

private:
    rr::KavuServer& m_server;
};

// Raw ZeroMQ: a DEALER and a ROUTER that echoes on a thread of its own, over TCP on loopback,
// with the same frames.
class RawEcho
{
public:
    RawEcho()
        : m_router(m_context, zmq::socket_type::router),
          m_dealer(m_context, zmq::socket_type::dealer)
    {
        m_router.set(zmq::sockopt::linger, 0);
        m_router.bind("tcp://127.0.0.1:*");
        m_echo = std::thread([this] { echo(); });
        m_dealer.set(zmq::sockopt::linger, 0);
        m_dealer.connect(m_router.get(zmq::sockopt::last_endpoint));
        benchrr::Request request;
        // The call alone is enough to create the header: an empty sub-message that is present
        // still takes its place in the serialized request.
        request.mutable_header();
        // The same text as in nimbeFigures; change both, or the two sides no longer carry the same
        // payload.
        request.mutable_call()->set_text("payload-of-a-command");
        kavu::rr::KavuHeader header;
        header.set_sampleseq(1);
        m_frames = {util::createFrame0(util::topicNameHash("/bench/Echo")),
                    header.SerializeAsString(), request.SerializeAsString()};
    }
    ~RawEcho()
    {
        // Two frames tell the echo thread to end.
        m_dealer.send(zmq::buffer(m_frames[0]), zmq::send_flags::none);
        // The echo thread works on members of this object, so it must have ended before they are
        // destroyed. A std::thread destroyed while still joinable would also end the program.
        m_echo.join();
    }
    // The echo thread holds the this pointer, so the object must stay where it was built.
    RawEcho(const RawEcho&) = delete;
    RawEcho& operator=(const RawEcho&) = delete;

    void send() { skopa::bench::send(m_dealer, m_frames); }
    void receive() { skopa::bench::frames(m_dealer); }

private:
    // Blocks in recv without a timeout or a stop flag, so the message sent by the destructor is
    // its only way out.
    void echo()
    {
        for (;;) {
            std::vector<zmq::message_t> frames;
            do {
                frames.emplace_back();
                (void)m_router.recv(frames.back());
            } while (m_router.get(zmq::sockopt::rcvmore));
            // ROUTER adds the identity in front: the single frame from the destructor is read as 2
            // frames, a normal request of 3 as 4. A request of one frame would therefore end the
            // thread.
            if (frames.size() == 2) {
                return;
            }
            for (std::size_t i = 0; i < frames.size(); ++i) {
                m_router.send(frames[i], i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                               : zmq::send_flags::none);
            }
        }
    }

    // Must stay ahead of the sockets: members are destroyed in reverse order, and the context can
    // only end once its sockets are closed.
    zmq::context_t m_context{1};
    zmq::socket_t m_router;
    zmq::socket_t m_dealer;
    std::thread m_echo;
    std::vector<std::string> m_frames;
};

// The method pointer picks the way of calling, bare (R is the Reply message) or call (R is a
// string), so both are measured by the same code. The first callable makes a whole round trip; the
// second only starts one and returns its future, which the third waits for. That split is what
// allows several calls in flight.
template <typename R>
skopa::bench::Figures nimbeFigures(BenchClient& client, int rounds, int slowRounds,
                                   future<R> (BenchClient::*method)(const std::string&))
{
    return skopa::bench::figures(
        skopa::bench::CpuMeter{}, rounds, slowRounds,
        [&] { (client.*method)("payload-of-a-command").get(); },
        [&] { return (client.*method)("payload-of-a-command"); }, [](future<R>& f) { f.get(); });
}

// Mirrors nimbeFigures for plain sockets. Each call builds its own RawEcho, so every measurement
// begins with a new connection and ends with the echo thread joined.
skopa::bench::Figures rawFigures(int rounds, int slowRounds)
{
    RawEcho raw;
    return skopa::bench::figures(
        skopa::bench::CpuMeter{}, rounds, slowRounds,
        [&] {
            raw.send();
            raw.receive();
        },
        [&] {
            raw.send();
            // The number is only a placeholder for the future of the other variant. With one
            // dealer and one router the replies come back in the order of the requests, so
            // receiving the next message is enough to finish a call.
            return 0;
        },
        [&](int&) { raw.receive(); });
}

// ---- publication ---------------------------------------------------------------------------

class SampleIntf
{
public:
    virtual ~SampleIntf() = default;
    virtual void setAlt(double alt) = 0;
};

// Wraps the protobuf sample in the entity interface the publisher works with. Samples have no key
// here: hasKey and keyEquals answer false, and cloneKey returns a blank entity.
class SampleImpl : public virtual SampleIntf, public ps::KavuDataEntity<SampleIntf>
{
public:
    // The raw publisher puts this value in its header as well, so its frame has the type field
    // filled.
    static std::int32_t typeHash() { return 0x0bec4a11; }
    void setAlt(double alt) override { m_kavuObj.set_alt(alt); }
    std::unique_ptr<SampleIntf> clone() const override
    {
        // Copies the message itself, so later changes to the original, such as the next setAlt, do
        // not show in the clone.
        auto copy = std::make_unique<SampleImpl>();
        copy->m_kavuObj = m_kavuObj;
        return copy;
    }
    bool keyEquals(const SampleIntf&) const override { return false; }
    std::unique_ptr<SampleIntf> cloneKey() const override { return std::make_unique<SampleImpl>(); }
    bool hasKey() const override { return false; }
    bool toByteArray(zmq::message_t& out) const override
    {
        // The frame is sized first and then serialized into directly, which avoids an intermediate
        // string. The size must come from the message in its present state, as SerializeToArray
        // fails if the space is too small.
        out.rebuild(m_kavuObj.ByteSizeLong());
        return m_kavuObj.SerializeToArray(out.data(), static_cast<int>(out.size()));
    }
    bool toByteArray(std::string& out) const override { return m_kavuObj.SerializeToString(&out); }
    bool fromByteArray(const std::string& bytes) override
    {
        return m_kavuObj.ParseFromString(bytes);
    }
    bool fromByteArray(const void* data, std::size_t size) override
    {
        return m_kavuObj.ParseFromArray(data, static_cast<int>(size));
    }
    void copy(const SampleIntf& other) override
    {
        // Only another SampleImpl can be copied from; any other implementation makes the cast
        // throw std::bad_cast.
        m_kavuObj = dynamic_cast<const SampleImpl&>(other).m_kavuObj;
    }

private:
    benchrr::Sample m_kavuObj;
};

// Counts what a SUB socket on \p endpoint receives until \p expected messages came or none came
// for a second; returns (messages, time from \p start to the last one).
struct Counter
{
    Counter(zmq::context_t& context, const std::string& endpoint)
        : sub(context, zmq::socket_type::sub)
    {
        sub.set(zmq::sockopt::linger, 0);
        // Zero means no limit, so the subscriber does not drop samples when its thread falls
        // behind. The options are set before the connect, since the mark only applies to
        // connections made afterwards.
        sub.set(zmq::sockopt::rcvhwm, 0);
        sub.set(zmq::sockopt::rcvtimeo, 1000);
        sub.set(zmq::sockopt::subscribe, "");
        sub.connect(endpoint);
    }
    // Hands the socket and the counters to the receiving thread; nothing else may touch them until
    // rate() has joined it. Call it once, and before the first sample is sent.
    void run(long expected)
    {
        thread = std::thread([this, expected] {
            zmq::message_t frame;
            while (received < expected) {
                // An empty result means a second went by without a message. This ends the count
                // when samples were lost, where the loop would otherwise wait forever.
                if (!sub.recv(frame)) {
                    return;
                }
                // A sample has several frames; reading them all before counting makes the figure
                // one of samples, not of frames.
                while (sub.get(zmq::sockopt::rcvmore)) {
                    (void)sub.recv(frame);
                }
                ++received;
                // Stamped at every message, so the idle second before a timeout is not charged to
                // the rate.
                last = Clock::now();
            }
        });
    }
    // The join comes first, as it makes the plain counters of the thread readable here. Only
    // received samples count: 90000 out of 100000, the last one 0.5 s after the start, give 180000
    // per second.
    double rate(Clock::time_point start)
    {
        thread.join();
        return received / std::chrono::duration<double>(last - start).count();
    }
    zmq::socket_t sub;
    std::thread thread;
    long received = 0;
    Clock::time_point last;
};

int freePort()
{
    zmq::context_t context(1);
    zmq::socket_t probe(context, zmq::socket_type::pub);
    probe.bind("tcp://127.0.0.1:*");
    const std::string endpoint = probe.get(zmq::sockopt::last_endpoint);
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

double nimbePublicationRate(long samples)
{
    const int port = freePort();
    zmq::context_t context(1);
    // The subscriber connects before anything listens there. ZeroMQ keeps retrying in the
    // background, so the connection is made once the publisher has bound its address.
    Counter counter(context, "tcp://127.0.0.1:" + std::to_string(port));
    auto nimbe = std::make_shared<KavuNimbe>();
    ps::KavuPublisherDelegator<SampleIntf, SampleImpl> publisher(
        Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + "/bench/topic"), ps::qos::QoS::DEFAULT,
        {{"kavu.ps.slowJoinerDelayMs", "300"}}, nimbe);
    // One entity serves for all samples, so the loop measures setting a value and publishing it,
    // not creating entities.
    auto sample = publisher.createDataEntity();
    counter.run(samples);
    const auto start = Clock::now();
    for (long i = 0; i < samples; ++i) {
        sample->setAlt(static_cast<double>(i));
        publisher.publish(*sample, std::chrono::milliseconds(1000));
    }
    // Waits for the subscriber, so the rate is that of samples delivered and not of publish calls
    // returned.
    return counter.rate(start);
}

double rawPublicationRate(long samples)
{
    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    // A PUB socket drops messages for a subscriber whose queue is full, and this loop sends
    // without pause. The mark is therefore raised far above the library's default of 1000, before
    // the bind so that it applies.
    pub.set(zmq::sockopt::sndhwm, 100000);
    pub.bind("tcp://127.0.0.1:*");
    Counter counter(context, pub.get(zmq::sockopt::last_endpoint));
    // A PUB socket discards what it sends before a subscription has reached it. The pause lets the
    // subscriber join; it is as long as the delay given to the publisher in nimbePublicationRate.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string f0 = util::createFrame0(util::topicNameHash("/bench/topic"));
    kavu::rr::KavuHeader header;
    header.set_topicid(1);
    header.set_typehash(SampleImpl::typeHash());
    benchrr::Sample sample;
    counter.run(samples);
    const auto start = Clock::now();
    for (long i = 0; i < samples; ++i) {
        // Header and sample are filled and serialized anew for every message, so the raw side pays
        // for protobuf as well as for the socket.
        header.set_sampleseq(static_cast<int>(i));
        header.set_timestamp(1.0);
        sample.set_alt(static_cast<double>(i));
        const std::string f1 = header.SerializeAsString();
        const std::string f2 = sample.SerializeAsString();
        pub.send(zmq::buffer(f0), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        pub.send(zmq::buffer(f1), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        pub.send(zmq::buffer(f2), zmq::send_flags::dontwait);
    }
    return counter.rate(start);
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_nimbe_rr [requests] [samples] [slow calls]\n"
            "  requests    round trips of each way of calling (default 10000, at least 200)\n"
            "  samples     samples published (default 100000; 0: no publication)\n"
            "  slow calls  calls made at one every 10 ms (default 200, at least 10)\n"
            "  The request/reply round trip and the publisher against raw ZeroMQ; the poller\n"
            "  spin is set with KAVU_POLLER_SPIN_US.\n")) {
        return 0;
    }
    log4cplus::Initializer initializer;
    skopa::bench::quietLogging();
    // Comes after quietLogging so that this level is the one that stays in force.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    // Small arguments are raised to the minimum: 50 requests become 200, and 3 slow calls become
    // 10.
    const int requests = argc > 1 ? std::max(200, std::stoi(argv[1])) : 10000;
    const long samples = argc > 2 ? std::stol(argv[2]) : 100000;
    const int slowRounds = argc > 3 ? std::max(10, std::stoi(argv[3])) : 200;

    auto serverNimbe = std::make_shared<KavuNimbe>();
    auto server =
        serverNimbe->createServer(Uri("kavu.rr://127.0.0.1:0/"), rr::qos::QoS::DEFAULT, {});
    auto& kavuServer = dynamic_cast<rr::KavuServer&>(*server);
    kavuServer.registerService("bench/Echo", std::make_shared<EchoService>(kavuServer));
    std::thread runner([&] { server->run(); });

    auto clientNimbe = std::make_shared<KavuNimbe>();
    {
        // The client lives in a block of its own, so it is closed before the server it talks to.
        BenchClient client(
            Uri("kavu.rr://127.0.0.1:" + std::to_string(kavuServer.boundPort()) + "/bench/Echo"),
            clientNimbe);
        // Ends as soon as the connection is made and after five seconds at the latest, which keeps
        // the connection set-up out of the figures.
        client.asyncConnect().wait_for(boost::chrono::seconds(5));
        nimbeFigures(client, 1000, 10, &BenchClient::call); // warm-up
        rawFigures(1000, 10);

        // The factor 4 only labels the output, 40000 for the default 10000; figures() is given the
        // plain request count. The label has to follow if the count used there changes.
        std::printf("request/reply round trip in one process, TCP on 127.0.0.1 (%s): %d one at "
                    "a time, %d with 16 in flight, %d one every 10 ms\n",
                    skopa::bench::configuration().c_str(), requests, requests * 4, slowRounds);
        const auto raw = rawFigures(requests, slowRounds);
        // bare and call use the same client and connection, so the gap between core and full is
        // the price of the continuation.
        const auto core = nimbeFigures(client, requests, slowRounds, &BenchClient::bare);
        const auto full = nimbeFigures(client, requests, slowRounds, &BenchClient::call);
        skopa::bench::printFigures("raw ZeroMQ DEALER/ROUTER", raw);
        skopa::bench::printFigures("middleware round trip", core);
        skopa::bench::printFigures("request/reply client", full);
        skopa::bench::printRatios("middleware round trip / raw", core, raw);
        skopa::bench::printRatios("request/reply client / raw", full, raw);
    }
    // Closing comes before the join because the runner thread is inside server->run().
    server->close();
    runner.join();

    // Publication is measured after the request/reply server has been closed and its thread
    // joined, so the two parts do not compete for the processor. Zero or a negative count skips
    // it.
    if (samples > 0) {
        const double nimbeRate = nimbePublicationRate(samples);
        const double rawRate = rawPublicationRate(samples);
        std::printf("publication, %ld samples to a SUB socket over TCP on 127.0.0.1\n", samples);
        std::printf(
            "  publisher %9.0f samples/s | raw zmq %9.0f samples/s | ratio %.2f (aim >= 0.5)\n",
            nimbeRate, rawRate, nimbeRate / rawRate);
    }
    return 0;
}
