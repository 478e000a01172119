// Samples per second from a publisher process to a subscriber in this process, over
// 127.0.0.1: raw ZeroMQ SUB, the queued subscriber (a reader thread taking data events) and the
// most-recent-value subscriber, all fed the same three-frame messages. Prints each rate and its
// ratio to raw ZeroMQ.
//
// Usage: bench_nimbe_sub [samples]            (default 200000)
//        bench_nimbe_sub --publish <port> <topic> <samples>   (the publisher process)
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <zmq.hpp>

#include "bench_sample.pb.h"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/ps/KavuDataEntity.hpp"
#include "nimbe/ps/KavuMrvSubscriber.hpp"
#include "nimbe/ps/KavuSubscriber.hpp"
#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/bench/Usage.hpp"

namespace util = vexa::nimbe::util;
namespace ps = vexa::nimbe::ps;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string TOPIC = "/BENCH_SUB_ALTAZ";
// Written into each header by frames() and returned by the entity's typeHash(), so both ends give
// the same value.
constexpr std::int32_t TYPE_HASH = 0x6b3a11ce;

// The type the subscribers are instantiated on. It exposes the sequence number alone, which is
// what the measuring loops need to tell warm-up samples (-1) from measured ones (0 and up).
class BenchSample
{
public:
    virtual ~BenchSample() = default;
    virtual std::int32_t getSeq() const = 0;
};

class BenchSampleImpl : public virtual BenchSample, public ps::KavuDataEntity<BenchSample>
{
public:
    static std::int32_t typeHash() { return TYPE_HASH; }
    std::int32_t getSeq() const override { return m_msg.seq(); }
    // The protobuf assignment copies the whole message, so the clone shares no state with this
    // object and may outlive it.
    std::unique_ptr<BenchSample> clone() const override
    {
        auto c = std::make_unique<BenchSampleImpl>();
        c->m_msg = m_msg;
        return c;
    }
    // The samples have no key: hasKey() is false, no two samples compare equal by key, and
    // cloneKey() hands back a default sample.
    bool keyEquals(const BenchSample& /*other*/) const override { return false; }
    std::unique_ptr<BenchSample> cloneKey() const override { return std::make_unique<BenchSampleImpl>(); }
    bool hasKey() const override { return false; }
    bool toByteArray(zmq::message_t& out) const override
    {
        // The buffer is sized to the exact encoded length first; SerializeToArray then fills it
        // and fails if it is too small.
        out.rebuild(m_msg.ByteSizeLong());
        return m_msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
    }
    bool toByteArray(std::string& out) const override { return m_msg.SerializeToString(&out); }
    bool fromByteArray(const std::string& bytes) override { return m_msg.ParseFromString(bytes); }
    bool fromByteArray(const void* data, std::size_t size) override
    {
        // ParseFromArray takes an int length, so a size above INT_MAX is refused before the cast
        // could turn it into a wrong or negative number.
        return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
               m_msg.ParseFromArray(data, static_cast<int>(size));
    }
    void copy(const BenchSample& /*other*/) override {}

private:
    skopa::bench::pb::BenchSample m_msg;
};

// Builds one message as topic hash, header and payload. The sequence number goes into both the
// header and the payload because runRaw() reads it from the header, while the subscriber runs read
// it from the decoded sample.
std::vector<std::string> frames(int seq)
{
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_timestamp(util::timestampToDouble(util::currentTimeMillis()));
    header.set_typehash(TYPE_HASH);
    header.set_topicid(static_cast<std::int32_t>(util::topicNameHash(TOPIC)));
    header.set_sampleseq(seq);
    skopa::bench::pb::BenchSample sample;
    sample.set_alt(0.7);
    sample.set_az(1.3);
    sample.set_seq(seq);
    return {util::createFrame0(util::topicNameHash(TOPIC)), header.SerializeAsString(),
            sample.SerializeAsString()};
}

int publisherMain(const std::string& port, int samples)
{
    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::pub);
    // With no linger, closing the socket discards whatever is still unsent, so the process can end
    // promptly after "quit".
    pub.set(zmq::sockopt::linger, 0);
    // Larger than the run: nothing is dropped on the publishing side.
    pub.set(zmq::sockopt::sndhwm, samples * 2 + 1000);
    pub.bind("tcp://127.0.0.1:" + port);
    // Printed after bind, and flushed by endl: the Publisher constructor waits for this word
    // before anyone connects to the port.
    std::cout << "READY" << std::endl;
    std::string line;
    // Commands come one per line from the parent. End of input leaves the loop as well, so the
    // process does not outlive a parent that closed the pipe.
    while (std::getline(std::cin, line)) {
        if (line == "warm") {
            // Sequence -1 marks a warm-up message; the receivers skip negative numbers when they
            // count.
            const auto f = frames(-1);
            pub.send(zmq::buffer(f[0]), zmq::send_flags::sndmore);
            pub.send(zmq::buffer(f[1]), zmq::send_flags::sndmore);
            pub.send(zmq::buffer(f[2]), zmq::send_flags::none);
        } else if (line == "go") {
            // Measured samples are numbered 0 to samples - 1; runMrv() relies on that last number
            // to know that the run is over.
            for (int i = 0; i < samples; ++i) {
                const auto f = frames(i);
                pub.send(zmq::buffer(f[0]), zmq::send_flags::sndmore);
                pub.send(zmq::buffer(f[1]), zmq::send_flags::sndmore);
                pub.send(zmq::buffer(f[2]), zmq::send_flags::none);
            }
            std::cout << "DONE" << std::endl;
        } else if (line == "quit") {
            break;
        }
    }
    return 0;
}

// Path of the running executable, so that the publisher is this same program started again.
// readlink does not terminate the string, hence the explicit length n; on failure the plain
// program name is used.
std::string self()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("bench_nimbe_sub");
}

/// A publisher process for one run.
struct Publisher
{
    explicit Publisher(int samples)
        : port(skopa::testsupport::freeTcpPort()),
          child(self(), {"--publish", std::to_string(port), TOPIC, std::to_string(samples)})
    {
        // A throw here means ~Publisher does not run, so no "quit" is sent; the members already
        // built are still destroyed.
        if (!child.waitFor("READY", 10s)) {
            throw std::runtime_error("publisher did not start");
        }
    }
    // "quit" ends the child's command loop, then up to 5 s are allowed for it to exit. The run
    // functions declare their Publisher first, so it is destroyed last, after the subscriber.
    ~Publisher() { child.writeLine("quit"); child.wait(5s); }
    std::string uri() const { return "kavu.ps://127.0.0.1:" + std::to_string(port) + TOPIC; }
    // Must stay declared before child: members are initialised in declaration order, and the
    // child's arguments contain the port.
    int port;
    skopa::testsupport::ChildProcess child;
};

// Callers pass the number of intervals, not of samples: 200000 arrivals timed from the first to
// the last span 199999 intervals.
double rate(long samples, Clock::duration elapsed)
{
    return static_cast<double>(samples) / std::chrono::duration<double>(elapsed).count();
}

// The baseline the other rates are divided by. Warm-up messages are requested until one arrives,
// then the run is started and timed from the first measured sample to the last.
double runRaw(int samples)
{
    Publisher publisher(samples);
    zmq::context_t context(1);
    zmq::socket_t sub(context, zmq::socket_type::sub);
    // Set ahead of connect because ZeroMQ applies the queue limit to connections made afterwards.
    sub.set(zmq::sockopt::rcvhwm, 100000);
    // ZeroMQ matches subscriptions as a prefix of the first frame, so the topic hash frame itself
    // serves as the filter.
    sub.set(zmq::sockopt::subscribe, util::createFrame0(util::topicNameHash(TOPIC)));
    sub.connect("tcp://127.0.0.1:" + std::to_string(publisher.port));
    // recv gives up after 100 ms instead of blocking. The warm-up loop can then ask for another
    // message, and the measuring loop can check its idle limit.
    sub.set(zmq::sockopt::rcvtimeo, 100);
    // Warm up until the connection carries samples.
    for (;;) {
        // A PUB socket drops messages while no subscription has reached it, so one warm-up message
        // may vanish; a new one is requested on each round.
        publisher.child.writeLine("warm");
        zmq::message_t m;
        if (sub.recv(m)) {
            // Takes the remaining frames of the warm-up message, so that the next recv starts at a
            // first frame.
            while (sub.get(zmq::sockopt::rcvmore)) {
                (void)sub.recv(m);
            }
            break;
        }
    }
    publisher.child.writeLine("go");
    long received = 0;
    Clock::time_point start;
    Clock::time_point last;
    auto idleSince = Clock::now();
    // Ends when all samples are in, or after 5 s without a measured one, so that lost samples
    // cannot hang the run.
    while (received < samples && Clock::now() - idleSince < 5s) {
        zmq::message_t f0;
        zmq::message_t f1;
        zmq::message_t f2;
        // Empty after the 100 ms timeout. ZeroMQ delivers multipart messages whole, so once the
        // first frame is here the other two can be taken without a test of their own.
        if (!sub.recv(f0)) {
            continue;
        }
        (void)sub.recv(f1);
        (void)sub.recv(f2);
        vexa::nimbe::kavu::rr::KavuHeader header;
        header.ParseFromArray(f1.data(), static_cast<int>(f1.size()));
        // Several warm-up messages may have been requested before the first got through; the late
        // ones arrive here and must not start the clock.
        if (header.sampleseq() < 0) {
            continue;
        }
        if (received == 0) {
            // Timing starts at the first arrival, which keeps the delay between "go" and the first
            // sample out of the rate.
            start = Clock::now();
        }
        ++received;
        last = idleSince = Clock::now();
    }
    return rate(received - 1, last - start);
}

double runQueued(int samples)
{
    Publisher publisher(samples);
    auto kavu = std::make_shared<vexa::nimbe::KavuNimbe>();
    // The queue depth is twice the run, for example 400000 for 200000 samples, so a slow reader
    // loop still has room for the whole run.
    ps::KavuSubscriberDelegator<BenchSample, BenchSampleImpl> sub(
        vexa::nimbe::Uri(publisher.uri()), {},
        {{"kavu.ps.queueDepth", std::to_string(samples * 2)}}, kavu);
    const auto all = ps::DataEventFilter<BenchSample>::all();
    for (;;) {
        publisher.child.writeLine("warm");
        std::vector<std::shared_ptr<ps::DataEvent<BenchSample>>> events;
        // Asks for at most one event and waits up to 100 ms; getting one shows that the connection
        // carries samples.
        if (sub.readDataEvents(all, events, 1, 100ms) == 1) {
            break;
        }
    }
    sub.read(0);
    publisher.child.writeLine("go");
    long received = 0;
    Clock::time_point start;
    Clock::time_point last;
    auto idleSince = Clock::now();
    std::vector<std::shared_ptr<ps::DataEvent<BenchSample>>> events;
    while (received < samples && Clock::now() - idleSince < 5s) {
        // The vector is reused between rounds; clearing it keeps an empty read from leaving
        // earlier events to be counted again.
        events.clear();
        // Takes up to 4096 events in one call, and the 100 ms limit brings control back to the
        // idle check when nothing arrives.
        sub.readDataEvents(all, events, 4096, 100ms);
        for (const auto& event : events) {
            // Order matters: getData() is used after hasValidData() has said that there is a
            // sample. Negative numbers are leftover warm-ups.
            if (!event->hasValidData() || event->getData()->getSeq() < 0) {
                continue;
            }
            if (received == 0) {
                start = Clock::now();
            }
            ++received;
            last = idleSince = Clock::now();
        }
    }
    return rate(received - 1, last - start);
}

// Same warm-up as runQueued(), but samples are counted in a listener while this thread waits. No
// queue depth is passed here, so the subscriber runs with its default.
double runQueuedListener(int samples)
{
    Publisher publisher(samples);
    auto kavu = std::make_shared<vexa::nimbe::KavuNimbe>();
    ps::KavuSubscriberDelegator<BenchSample, BenchSampleImpl> sub(
        vexa::nimbe::Uri(publisher.uri()), {}, {}, kavu);
    const auto all = ps::DataEventFilter<BenchSample>::all();
    for (;;) {
        publisher.child.writeLine("warm");
        std::vector<std::shared_ptr<ps::DataEvent<BenchSample>>> events;
        if (sub.readDataEvents(all, events, 1, 100ms) == 1) {
            break;
        }
    }
    sub.read(0);
    std::mutex mutex;
    std::condition_variable done;
    long received = 0;
    Clock::time_point start;
    Clock::time_point last;
    // Runs on the middleware's poller thread, as every asynchronous listener does.
    auto handle = sub.subscribeAsync(all, [&](ps::Subscriber<BenchSample>&, const ps::DataEvent<BenchSample>& event) {
        if (!event.hasValidData() || event.getData()->getSeq() < 0) {
            return;
        }
        // Read before taking the mutex, so that waiting for the lock does not shift the arrival
        // time.
        const auto now = Clock::now();
        // received, start and last are written on the listener's thread and read by the waiting
        // one; this mutex guards all three.
        std::lock_guard<std::mutex> lock(mutex);
        if (received == 0) {
            start = now;
        }
        ++received;
        last = now;
        if (received == samples) {
            done.notify_all();
        }
    });
    publisher.child.writeLine("go");
    {
        std::unique_lock<std::mutex> lock(mutex);
        long seen = -1;
        // Waits in rounds of up to 5 s and gives up after a round without progress. If 120000
        // samples are in after the first round and still 120000 after the second, seen equals
        // received and the loop ends. Starting seen at -1 guarantees a first round.
        while (received < samples && seen != received) {
            seen = received;
            done.wait_for(lock, 5s, [&] { return received == samples; });
        }
    }
    // Closed while the mutex is free: a listener call still in progress needs that mutex to
    // finish.
    handle->close();
    std::lock_guard<std::mutex> lock(mutex);
    return rate(received - 1, last - start);
}

// Counts how far the sequence number advances, not how many values are read, so samples
// overwritten between two reads are included. Seeing 10 first and 199999 last gives 199989
// samples.
double runMrv(int samples)
{
    Publisher publisher(samples);
    auto kavu = std::make_shared<vexa::nimbe::KavuNimbe>();
    ps::KavuMrvSubscriberDelegator<BenchSample, BenchSampleImpl> mrv(
        vexa::nimbe::Uri(publisher.uri()), {}, {}, kavu);
    for (;;) {
        publisher.child.writeLine("warm");
        // Gives the warm-up sample time to arrive before the value is looked at, and paces the
        // requests.
        std::this_thread::sleep_for(10ms);
        if (!mrv.readMostRecent(0ms).empty()) {
            break;
        }
    }
    publisher.child.writeLine("go");
    int first = -1;
    int latest = -1;
    Clock::time_point start;
    Clock::time_point last;
    auto idleSince = Clock::now();
    while (latest < samples - 1 && Clock::now() - idleSince < 5s) {
        const auto values = mrv.readMostRecent(0ms);
        // No value is treated like a warm-up sample: both give -1, which never exceeds latest.
        const int seq = values.empty() ? -1 : values[0]->getSeq();
        if (seq > latest) {
            if (first < 0) {
                first = seq;
                start = Clock::now();
            }
            latest = seq;
            last = idleSince = Clock::now();
        }
        // Limits polling to at most about 10000 reads a second, leaving processor time for the
        // threads that receive.
        std::this_thread::sleep_for(100us);
    }
    return rate(latest - first, last - start);
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_nimbe_sub [samples] [queued]   (default 200000)\n"
            "  Samples per second from a publisher process to raw ZeroMQ SUB, the queued\n"
            "  subscriber and the most-recent-value subscriber; \"queued\" measures the queued\n"
            "  subscriber alone. (bench_nimbe_sub --publish <port> <topic> <samples> is its\n"
            "  publisher process.)\n")) {
        return 0;
    }
    // Handled before logging is set up: the publisher process needs nothing but its port and
    // sample count. Five arguments are required because argv[4] is read.
    if (argc >= 5 && std::string(argv[1]) == "--publish") {
        return publisherMain(argv[2], std::stoi(argv[4]));
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator config;
    config.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const int samples = argc >= 2 ? std::stoi(argv[1]) : 200000;

    const std::string only = argc >= 3 ? argv[2] : "";
    // Prints the bare rate without a ratio, as the raw baseline is not run in this mode.
    if (only == "queued") {
        std::printf("queued %.0f\n", runQueued(samples));
        return 0;
    }
    // The runs follow one another, each with a publisher process of its own, so they do not
    // compete for the processor.
    const double raw = runRaw(samples);
    const double queued = runQueued(samples);
    const double listener = runQueuedListener(samples);
    const double mrv = runMrv(samples);
    std::printf("samples per run:                 %d (3 frames each, 127.0.0.1, publisher in another process)\n", samples);
    std::printf("raw ZeroMQ PUB/SUB:              %12.0f samples/s\n", raw);
    std::printf("queued subscriber (readDataEvents): %9.0f samples/s   ratio %.2f\n", queued, queued / raw);
    std::printf("queued subscriber (async listener): %9.0f samples/s   ratio %.2f\n", listener, listener / raw);
    std::printf("most-recent-value subscriber:    %12.0f samples/s   ratio %.2f\n", mrv, mrv / raw);
    return 0;
}
