// Benchmark: the asynchronous request/reply client (1 and 16 requests in flight) and the
// publisher, each against raw ZeroMQ doing the same exchange on the same machine in the same
// run. Prints the figures and the ratios.
//   bench_nimbe_rr [requests] [samples]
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

namespace
{

using namespace vexa::nimbe;
using Clock = std::chrono::steady_clock;

// ---- request/reply -------------------------------------------------------------------------

class BenchAsync
{
public:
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
    ~BenchClient() override { close(); }

    /// The reply's future itself, without the continuation (the core's share of the cost).
    future<benchrr::Reply> bare(const std::string& text)
    {
        benchrr::Request request;
        request.mutable_call()->set_text(text);
        return sendRequest(request, nullptr);
    }

    future<std::string> call(const std::string& text)
    {
        benchrr::Request request;
        request.mutable_call()->set_text(text);
        return sendRequest(request, nullptr).then(m_executor, [](future<benchrr::Reply> f) {
            return f.get().data().retval();
        });
    }
};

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
        reply.mutable_data()->set_retval(request.call().text());
        m_server.sendReply(socket, id, f0, f1, reply.SerializeAsString());
    }

private:
    rr::KavuServer& m_server;
};

struct Latencies
{
    double p50Us = 0;
    double p99Us = 0;
    double perSecond = 0;
};

Latencies summarise(std::vector<double>& samplesUs, Clock::duration total)
{
    std::sort(samplesUs.begin(), samplesUs.end());
    Latencies out;
    out.p50Us = samplesUs[samplesUs.size() / 2];
    out.p99Us = samplesUs[samplesUs.size() * 99 / 100];
    out.perSecond = samplesUs.size() / std::chrono::duration<double>(total).count();
    return out;
}

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

template <typename R>
Latencies nimbeRoundTrips(BenchClient& client, int requests, std::size_t inFlight,
                          future<R> (BenchClient::*method)(const std::string&))
{
    std::vector<double> samples;
    samples.reserve(requests);
    std::deque<std::pair<Clock::time_point, future<R>>> window;
    int sent = 0;
    const auto start = Clock::now();
    while (static_cast<int>(samples.size()) < requests) {
        while (window.size() < inFlight && sent < requests) {
            // The start is taken before the call, in a statement of its own: the order in which
            // the arguments of one call are evaluated is unspecified, and the send must count.
            const auto sentAt = Clock::now();
            window.emplace_back(sentAt, (client.*method)("payload-of-a-command"));
            ++sent;
        }
        window.front().second.get();
        samples.push_back(microseconds(Clock::now() - window.front().first));
        window.pop_front();
    }
    return summarise(samples, Clock::now() - start);
}

// Raw ZeroMQ: a DEALER and a ROUTER that echoes, over TCP on loopback, with the same frames.
Latencies rawRoundTrips(int requests, std::size_t inFlight)
{
    zmq::context_t context(1);
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    std::thread echo([&] {
        for (;;) {
            std::vector<zmq::message_t> frames;
            do {
                frames.emplace_back();
                (void)router.recv(frames.back());
            } while (router.get(zmq::sockopt::rcvmore));
            if (frames.size() == 2) {
                return;
            }
            for (std::size_t i = 0; i < frames.size(); ++i) {
                router.send(frames[i], i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                             : zmq::send_flags::none);
            }
        }
    });
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
    benchrr::Request request;
    request.mutable_header();
    request.mutable_call()->set_text("payload-of-a-command");
    const std::string f0 = util::createFrame0(util::topicNameHash("/bench/Echo"));
    kavu::rr::KavuHeader header;
    header.set_sampleseq(1);
    const std::string f1 = header.SerializeAsString();
    const std::string f2 = request.SerializeAsString();
    auto sendOne = [&] {
        dealer.send(zmq::buffer(f0), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(f1), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(f2), zmq::send_flags::none);
    };
    auto receiveOne = [&] {
        zmq::message_t frame;
        do {
            (void)dealer.recv(frame);
        } while (dealer.get(zmq::sockopt::rcvmore));
    };
    std::vector<double> samples;
    samples.reserve(requests);
    std::deque<Clock::time_point> window;
    int sent = 0;
    const auto start = Clock::now();
    while (static_cast<int>(samples.size()) < requests) {
        while (window.size() < inFlight && sent < requests) {
            window.push_back(Clock::now());
            sendOne();
            ++sent;
        }
        receiveOne();
        samples.push_back(microseconds(Clock::now() - window.front()));
        window.pop_front();
    }
    const auto total = Clock::now() - start;
    dealer.send(zmq::buffer(f0), zmq::send_flags::none);
    echo.join();
    return summarise(samples, total);
}

// ---- publication ---------------------------------------------------------------------------

class SampleIntf
{
public:
    virtual ~SampleIntf() = default;
    virtual void setAlt(double alt) = 0;
};

class SampleImpl : public virtual SampleIntf, public ps::KavuDataEntity<SampleIntf>
{
public:
    static std::int32_t typeHash() { return 0x0bec4a11; }
    void setAlt(double alt) override { m_kavuObj.set_alt(alt); }
    std::unique_ptr<SampleIntf> clone() const override
    {
        auto copy = std::make_unique<SampleImpl>();
        copy->m_kavuObj = m_kavuObj;
        return copy;
    }
    bool keyEquals(const SampleIntf&) const override { return false; }
    std::unique_ptr<SampleIntf> cloneKey() const override { return std::make_unique<SampleImpl>(); }
    bool hasKey() const override { return false; }
    bool toByteArray(zmq::message_t& out) const override
    {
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
        sub.set(zmq::sockopt::rcvhwm, 0);
        sub.set(zmq::sockopt::rcvtimeo, 1000);
        sub.set(zmq::sockopt::subscribe, "");
        sub.connect(endpoint);
    }
    void run(long expected)
    {
        thread = std::thread([this, expected] {
            zmq::message_t frame;
            while (received < expected) {
                if (!sub.recv(frame)) {
                    return;
                }
                while (sub.get(zmq::sockopt::rcvmore)) {
                    (void)sub.recv(frame);
                }
                ++received;
                last = Clock::now();
            }
        });
    }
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
    Counter counter(context, "tcp://127.0.0.1:" + std::to_string(port));
    auto nimbe = std::make_shared<KavuNimbe>();
    ps::KavuPublisherDelegator<SampleIntf, SampleImpl> publisher(
        Uri("kavu.ps://127.0.0.1:" + std::to_string(port) + "/bench/topic"), ps::qos::QoS::DEFAULT,
        {{"kavu.ps.slowJoinerDelayMs", "300"}}, nimbe);
    auto sample = publisher.createDataEntity();
    counter.run(samples);
    const auto start = Clock::now();
    for (long i = 0; i < samples; ++i) {
        sample->setAlt(static_cast<double>(i));
        publisher.publish(*sample, std::chrono::milliseconds(1000));
    }
    return counter.rate(start);
}

double rawPublicationRate(long samples)
{
    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    pub.set(zmq::sockopt::sndhwm, 100000);
    pub.bind("tcp://127.0.0.1:*");
    Counter counter(context, pub.get(zmq::sockopt::last_endpoint));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string f0 = util::createFrame0(util::topicNameHash("/bench/topic"));
    kavu::rr::KavuHeader header;
    header.set_topicid(1);
    header.set_typehash(SampleImpl::typeHash());
    benchrr::Sample sample;
    counter.run(samples);
    const auto start = Clock::now();
    for (long i = 0; i < samples; ++i) {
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
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    const int requests = argc > 1 ? std::stoi(argv[1]) : 20000;
    const long samples = argc > 2 ? std::stol(argv[2]) : 100000;

    auto serverNimbe = std::make_shared<KavuNimbe>();
    auto server =
        serverNimbe->createServer(Uri("kavu.rr://127.0.0.1:0/"), rr::qos::QoS::DEFAULT, {});
    auto& kavuServer = dynamic_cast<rr::KavuServer&>(*server);
    kavuServer.registerService("bench/Echo", std::make_shared<EchoService>(kavuServer));
    std::thread runner([&] { server->run(); });

    auto clientNimbe = std::make_shared<KavuNimbe>();
    {
        BenchClient client(
            Uri("kavu.rr://127.0.0.1:" + std::to_string(kavuServer.boundPort()) + "/bench/Echo"),
            clientNimbe);
        client.asyncConnect().wait_for(boost::chrono::seconds(5));
        nimbeRoundTrips(client, 1000, 1, &BenchClient::call); // warm-up
        rawRoundTrips(1000, 1);

        std::printf("request/reply round trip, %d requests, TCP on 127.0.0.1\n", requests);
        for (std::size_t inFlight : {std::size_t(1), std::size_t(16)}) {
            const Latencies nimbe = nimbeRoundTrips(client, requests, inFlight, &BenchClient::call);
            const Latencies core = nimbeRoundTrips(client, requests, inFlight, &BenchClient::bare);
            const Latencies raw = rawRoundTrips(requests, inFlight);
            std::printf(
                "  %2zu in flight: client p50 %7.1f us p99 %7.1f us %9.0f req/s | raw zmq p50 "
                "%7.1f us p99 %7.1f us %9.0f req/s | p50 ratio %.2f (aim <= 2), rate ratio %.2f\n",
                inFlight, nimbe.p50Us, nimbe.p99Us, nimbe.perSecond, raw.p50Us, raw.p99Us,
                raw.perSecond, nimbe.p50Us / raw.p50Us, nimbe.perSecond / raw.perSecond);
            std::printf(
                "      without the continuation hop: p50 %7.1f us %9.0f req/s | p50 ratio %.2f\n",
                core.p50Us, core.perSecond, core.p50Us / raw.p50Us);
        }
    }
    server->close();
    runner.join();

    const double nimbeRate = nimbePublicationRate(samples);
    const double rawRate = rawPublicationRate(samples);
    std::printf("publication, %ld samples to a SUB socket over TCP on 127.0.0.1\n", samples);
    std::printf("  publisher %9.0f samples/s | raw zmq %9.0f samples/s | ratio %.2f (aim >= 0.5)\n",
                nimbeRate, rawRate, nimbeRate / rawRate);
    return 0;
}
