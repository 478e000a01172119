// End-to-end preset latency through both simulators, each a real program in a child process:
// from an instrument's Preset call to skopasim until its "OK" (skopasim has printed the preset,
// forwarded it to vexapksim and had its answer), and from the call until the first sample of
// the new target on vexapksim's target topic (the next control cycle, every 50 ms). Presets
// alternate between two targets about 20 degrees apart, so that each new target is told from
// the last by its value. Beside them, a raw ZeroMQ DEALER/ROUTER round trip of the same size
// on the same machine and in the same run. Uses the fixed ports 12083, 12781 and 12782.
//   bench_skopasim_preset [presets]   (default 300)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "simulatorFixture.hpp"
#include "skopa/bench/Usage.hpp"

namespace
{

using namespace skopasimtest;
using Clock = std::chrono::steady_clock;

struct Percentiles
{
    double p50;
    double p99;
};

Percentiles Of(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// One DEALER request of three frames (topic, header, payload of the preset's size) answered by a
// ROUTER thread with the same frames: the transport under every hop of the road.
Percentiles RawRoundTrip(int rounds, std::size_t payloadSize)
{
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::rcvtimeo, 200);
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    std::atomic<bool> done{false};
    std::thread echo([&] {
        while (!done) {
            zmq::multipart_t in;
            if (in.recv(router)) {
                in.send(router);
            }
        }
    });
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
    const std::string topic(8, 't');
    const std::string header(16, 'h');
    const std::string payload(payloadSize, 'p');
    std::vector<double> micros;
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const auto start = Clock::now();
        zmq::multipart_t request;
        request.addstr(topic);
        request.addstr(header);
        request.addstr(payload);
        request.send(dealer);
        zmq::multipart_t reply;
        reply.recv(dealer);
        if (i >= rounds / 10) {
            micros.push_back(Micros(Clock::now() - start));
        }
    }
    done = true;
    echo.join();
    return Of(micros);
}

// Whether a sample is the new target rather than the last one: the two targets stand about 20
// degrees apart, a target tracked for a while moves by far less than a degree.
bool IsNewTarget(const Position& sample, const Position& last)
{
    return std::abs(sample.alt - last.alt) + std::abs(std::sin(sample.az - last.az)) > 0.1;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_skopasim_preset [presets]   (default 300, at least 20)\n"
            "  End-to-end preset latency through both simulators, against a raw ZeroMQ round\n"
            "  trip. Uses the fixed ports 12083, 12781 and 12782.\n")) {
        return 0;
    }
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator logConfig(log4cplus::Logger::getDefaultHierarchy(), true);
    logConfig.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const int presets = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
    try {
        Simulator sim;
        PointingKernel kernel(sim.Db());
        PositionRecorder target(12781);
        // vexapksim publishes once it has a target: the recorder joins before the first preset,
        // and the warm-up presets cover a late join.
        auto commands = sim.Commands(10s);
        // Both stay above the horizon at the site at any time: next to the south celestial
        // pole, and 20 degrees from it.
        const auto pole = PresetArgs(braskinsif::PRESET, 2.5, -1.5690509975429023, "pole");
        const auto near = PresetArgs(braskinsif::PRESET, 2.5, -1.2217304763960306, "near");
        Position last{Clock::now(), 10, 10};
        std::vector<double> toOk;
        std::vector<double> toSample;
        const int warmup = 10;
        for (int i = 0; i < warmup + presets; ++i) {
            const auto start = Clock::now();
            if (commands->Preset(i % 2 == 0 ? pole : near) != "OK") {
                std::fprintf(stderr, "preset %d not answered OK\n", i);
                return 1;
            }
            const auto ok = Clock::now();
            std::optional<Position> first;
            const bool came = Eventually(
                [&] {
                    for (const auto& sample : target.Samples()) {
                        if (sample.at > start && IsNewTarget(sample, last)) {
                            first = sample;
                            return true;
                        }
                    }
                    return false;
                },
                5s);
            if (!came) {
                std::fprintf(stderr, "no sample of the target of preset %d\n", i);
                return 1;
            }
            last = *first;
            if (i >= warmup) {
                toOk.push_back(Micros(ok - start));
                toSample.push_back(Micros(first->at - start));
            }
        }
        sim.Exit();
        kernel.Exit();

        const Percentiles okFigures = Of(toOk);
        const Percentiles sampleFigures = Of(toSample);
        const Percentiles raw = RawRoundTrip(2000, 256);
        std::printf("Preset through skopasim and vexapksim, %d presets\n", presets);
        std::printf("  call to \"OK\":                    p50 %9.1f us  p99 %9.1f us\n",
                    okFigures.p50, okFigures.p99);
        std::printf("  call to first new target sample: p50 %9.1f us  p99 %9.1f us"
                    "  (control cycle 50 ms)\n",
                    sampleFigures.p50, sampleFigures.p99);
        std::printf("  raw ZeroMQ DEALER/ROUTER round trip: p50 %9.1f us  p99 %9.1f us\n", raw.p50,
                    raw.p99);
        std::printf("  ratio \"OK\"/raw: p50 %.1f  p99 %.1f (two request/reply hops and two state"
                    " machines)\n",
                    okFigures.p50 / raw.p50, okFigures.p99 / raw.p99);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_skopasim_preset: %s\n", e.what());
        return 1;
    }
}
