// The pointing-kernel simulator's control loop while it tracks an equatorial target, the whole
// process held on one core: how many control cycles (one conversion, a target and a position
// publication, each handed to the writer of its online-database mirror, which writes the newest
// value on its own thread and so not every one at this rate) and estimation cycles it sustains
// per second against the 20 a second it needs; how many samples raw ZeroMQ PUB sends per second with
// the same frames; and the latency from a position's publication to a subscriber in this
// process, against a raw PUB/SUB pair carrying the same frames. Simulated time advances 50 ms per
// cycle, so the loop runs as it does at its real rate, only as fast as the core allows.
//
// Usage: bench_vexapksim_control [seconds] [latency rounds]   (default 3, 2000)
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <fenno/smAdapter.hpp>

#include <chartix/event.hpp>

#include <zmq.hpp>

#include "activityDoControl.hpp"
#include "activityDoEstimation.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/ps/DataEventFilter.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "simulatorFixture.hpp"
#include "skopa/bench/Measure.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

using namespace std::chrono_literals;
using quorin::vexapk::ActivityDoControl;
using quorin::vexapk::ActivityDoEstimation;
using quorin::vexapk::DataContext;
using skopa::bench::Clock;
using vexapktest::AltAz;
using vexapktest::RaDec;

constexpr double NEEDED_PER_SECOND = 20.0; // one cycle every 50 ms

void OnOneCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        std::perror("sched_setaffinity");
    }
}

struct LoopFigures
{
    double cyclesPerSecond = 0;
    double publicationsPerSecond = 0;
    long cycles = 0;
    long tracking = 0;
};

// Control and estimation cycles back to back on this thread, simulated time 50 ms a cycle.
LoopFigures RunLoop(vexapktest::Simulator& sim, fenno::SMAdapter& sm, chartix::EventQueue& queue,
                    std::chrono::seconds duration)
{
    DataContext& data = sim.Data();
    const auto systemStart = std::chrono::system_clock::now();
    const auto steadyStart = std::chrono::steady_clock::now();
    std::chrono::milliseconds simulated{0};
    ActivityDoControl control("DoControl", sm, data);
    ActivityDoEstimation estimation("DoEstimation", sm, data,
                                    [&] { return steadyStart + simulated; });
    // Start on the target, so that every cycle is a tracking one.
    const auto target = RaDec(1.0, -0.4);
    const quorin::astrel::HorizonEquatorialConverter converter(data.GetSitePosition());
    data.SetCurrentAltAz(converter.EquatorialToHorizontal(target, systemStart));
    data.SetTargetRaDec(target);
    data.SetTargetRaDecValidity(true);
    control.Begin();

    LoopFigures figures;
    const auto start = Clock::now();
    const auto end = start + duration;
    while (Clock::now() < end) {
        simulated += 50ms;
        control.Cycle(systemStart + simulated, steadyStart + simulated);
        if (estimation.Cycle() == DataContext::TRACKING) {
            ++figures.tracking;
        }
        ++figures.cycles;
        while (queue.pop()) {
            // The estimates' events, which no state machine takes here.
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.cyclesPerSecond = figures.cycles / seconds;
    figures.publicationsPerSecond = 2 * figures.cycles / seconds;
    (void)sm;
    return figures;
}

// The frames of one sample as the simulator's publisher sends them.
std::vector<std::string> CaptureFrames(zmq::context_t& ctx, vexapktest::Simulator& sim,
                                       const std::string& tcp)
{
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::rcvtimeo, 100);
    sub.connect(tcp);
    for (int i = 0; i < 100; ++i) {
        sim.Data().SetCurrentAltAz(AltAz(0.5, 1.0));
        try {
            return skopa::bench::frames(sub);
        } catch (const std::runtime_error&) {
            // not joined yet
        }
    }
    throw std::runtime_error("no sample from the simulator's publisher");
}

double RawPublishRate(zmq::context_t& ctx, const std::vector<std::string>& frames,
                      std::chrono::seconds duration)
{
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    pub.set(zmq::sockopt::sndhwm, 0);
    pub.bind("tcp://127.0.0.1:*");
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::rcvhwm, 0);
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        sub.set(zmq::sockopt::rcvtimeo, 100);
        while (!done) {
            try {
                skopa::bench::frames(sub);
            } catch (const std::runtime_error&) {
            }
        }
    });
    long sent = 0;
    const auto start = Clock::now();
    const auto end = start + duration;
    while (Clock::now() < end) {
        skopa::bench::send(pub, frames);
        ++sent;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    drain.join();
    return sent / seconds;
}

/// One reader thread that tells the sender when the sample it waits for has come.
class Arrivals
{
public:
    void Arrived(long seq)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = seq;
        }
        m_wake.notify_one();
    }
    void WaitFor(long seq)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_wake.wait_for(lock, 5s, [&] { return m_last >= seq; })) {
            throw std::runtime_error("a sample did not arrive");
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    long m_last = -1;
};

skopa::bench::Latency SimulatorLatency(vexapktest::Simulator& sim, int rounds)
{
    auto& factory = vexa::nimbe::loadNimbeForUri("kavu.ps://");
    auto subscriber =
        factory.getSubscriber<braskinsif::AltAzTopic>(vexa::nimbe::Uri(sim.CurrentTopic()));
    Arrivals arrivals;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<std::shared_ptr<vexa::nimbe::ps::DataEvent<braskinsif::AltAzTopic>>> events;
        while (!done) {
            events.clear();
            // One at a time: a read returns once it has its count of events (or at its time-out).
            subscriber->readDataEvents(vexa::nimbe::ps::DataEventFilter<braskinsif::AltAzTopic>(),
                                       events, 1, 50ms);
            for (const auto& e : events) {
                arrivals.Arrived(static_cast<long>(e->getData()->getAz()));
            }
        }
    });
    long seq = 0;
    // Until the subscription has joined, samples go nowhere.
    for (bool joined = false; !joined;) {
        sim.Data().SetCurrentAltAz(AltAz(0.5, static_cast<double>(++seq)));
        try {
            arrivals.WaitFor(seq);
            joined = true;
        } catch (const std::runtime_error&) {
        }
    }
    const auto figures = skopa::bench::measure(rounds, [&] {
        sim.Data().SetCurrentAltAz(AltAz(0.5, static_cast<double>(++seq)));
        arrivals.WaitFor(seq);
    });
    done = true;
    reader.join();
    return figures;
}

skopa::bench::Latency RawLatency(zmq::context_t& ctx, const std::vector<std::string>& frames,
                                 int rounds)
{
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    pub.bind("tcp://127.0.0.1:*");
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::rcvtimeo, 100);
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    Arrivals arrivals;
    std::atomic<bool> done{false};
    std::atomic<long> seq{0};
    std::thread reader([&] {
        while (!done) {
            try {
                skopa::bench::frames(sub);
                arrivals.Arrived(seq.load());
            } catch (const std::runtime_error&) {
            }
        }
    });
    for (bool joined = false; !joined;) {
        ++seq;
        skopa::bench::send(pub, frames);
        try {
            arrivals.WaitFor(seq);
            joined = true;
        } catch (const std::runtime_error&) {
        }
    }
    const auto figures = skopa::bench::measure(rounds, [&] {
        ++seq;
        skopa::bench::send(pub, frames);
        arrivals.WaitFor(seq);
    });
    done = true;
    reader.join();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_vexapksim_control [seconds] [latency rounds]   (default 3, 2000)\n"
            "  Control and estimation cycles per second of the pointing-kernel simulator on\n"
            "  one core, and the latency of a published position, against raw ZeroMQ.\n")) {
        return 0;
    }
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    try {
        OnOneCore();
        vexapktest::Simulator sim(true);
        skopa::bench::quietLogging();

        boost::asio::io_context io;
        chartix::EventQueue queue;
        chartix::Context context;
        fenno::SMAdapter sm(io, context, queue);
        const LoopFigures loop = RunLoop(sim, sm, queue, duration);

        zmq::context_t ctx;
        const std::string tcp =
            "tcp://127.0.0.1:" + sim.CurrentTopic().substr(sim.CurrentTopic().rfind(':') + 1,
                                                           sim.CurrentTopic().rfind('/') -
                                                               sim.CurrentTopic().rfind(':') - 1);
        const auto frames = CaptureFrames(ctx, sim, tcp);
        const double raw = RawPublishRate(ctx, frames, duration);
        const auto simLatency = SimulatorLatency(sim, rounds);
        const auto rawLatency = RawLatency(ctx, frames, rounds);

        std::printf("vexapksim control loop on one core, tracking (%ld of %ld cycles):\n",
                    loop.tracking, loop.cycles);
        std::printf("  control+estimation cycles/s  %10.0f  (needs %.0f: headroom x%.0f)\n",
                    loop.cyclesPerSecond, NEEDED_PER_SECOND,
                    loop.cyclesPerSecond / NEEDED_PER_SECOND);
        std::printf("  conversions/s                %10.0f\n", loop.cyclesPerSecond);
        std::printf("  publications/s               %10.0f\n", loop.publicationsPerSecond);
        std::printf("  raw ZeroMQ PUB sends/s       %10.0f\n", raw);
        std::printf("  ratio publications raw/vexapksim: %.1f\n", raw / loop.publicationsPerSecond);
        std::printf("position sample, publication to subscriber (%d rounds):\n", rounds);
        std::printf("  vexapksim  p50 %8.1f us  p99 %8.1f us\n", simLatency.p50, simLatency.p99);
        std::printf("  raw ZeroMQ p50 %8.1f us  p99 %8.1f us\n", rawLatency.p50, rawLatency.p99);
        std::printf("  ratio vexapksim/raw: p50 %.1f  p99 %.1f\n", simLatency.p50 / rawLatency.p50,
                    simLatency.p99 / rawLatency.p99);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_vexapksim_control: %s\n", e.what());
        return 1;
    }
}
