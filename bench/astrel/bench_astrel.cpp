// Equatorial-to-horizontal conversions per second: through libastrel's converter (calendar
// date, 1982 sidereal time, rotation, all behind the process-wide lock) and through ERFA called
// directly for the same conversion (no lock), on 1 and on 8 threads.
#include "quorin/astrel/posastro"

#include <erfa.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>
#include "skopa/bench/Usage.hpp"

namespace
{

using namespace quorin::astrel;
using Clock = std::chrono::steady_clock;

struct Input
{
    double ra;
    double dec;
    TimePoint time;
};

const PositionOnEarth kSite(Radians(1.2250752253745527), Radians(-0.42916442029356683), 3050.0);

std::vector<Input> MakeInputs()
{
    std::vector<Input> in;
    const std::int64_t start = 1'718'939'865'000'000'000LL;
    for (int i = 0; i < 4096; ++i) {
        const double ra = std::fmod(i * 0.618033988749895, 1.0) * 6.283185307179586;
        const double dec = std::asin(std::fmod(i * 0.414213562373095, 2.0) - 1.0);
        in.push_back({ra, dec, TimePoint(std::chrono::nanoseconds(start + i * 50'000'000LL))});
    }
    return in;
}

// One conversion through libastrel; returns something to keep the result alive.
double ViaAstrel(const HorizonEquatorialConverter& conv, const Input& x)
{
    const HorizonPositionYent h =
        conv.EquatorialToHorizontal(EquatorialPosition(Radians(x.ra), Radians(x.dec)), x.time);
    return h.GetAlt().Get() + h.GetAz().Get();
}

// The same conversion with ERFA alone: date from the nanosecond count, mean sidereal time,
// hour angle, rotation, azimuth turned to south-based.
double ViaErfa(const Input& x)
{
    const double days = static_cast<double>(x.time.time_since_epoch().count()) / 8.64e13;
    const double gmst = eraGmst82(2440587.5, days);
    const double lst = gmst - kSite.GetLongitude().Get();
    double az = 0.0;
    double el = 0.0;
    eraHd2ae(lst - x.ra, x.dec, kSite.GetLatitude().Get(), &az, &el);
    return el + eraAnp(3.141592653589793 - az);
}

// Runs \p work on \p threads threads for about \p seconds; returns conversions per second.
double Rate(int threads, double seconds, const std::function<double(std::size_t)>& work)
{
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0};
    std::atomic<double> sink{0.0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            std::uint64_t n = 0;
            double acc = 0.0;
            std::size_t i = static_cast<std::size_t>(t) * 97;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 256; ++k) {
                    acc += work(i++);
                }
                n += 256;
            }
            total += n;
            sink = sink + acc;
        });
    }
    const auto begin = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& th : pool) {
        th.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    if (sink.load() == 42.0) {
        std::puts(""); // keeps the results observable
    }
    return static_cast<double>(total.load()) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    if (skopa::bench::AnswerHelp(
            argc, argv,
            "usage: bench_astrel\n"
            "  Equatorial-to-horizontal conversions per second through libastrel and through\n"
            "  ERFA called directly, on 1 and on 8 threads. No arguments.\n")) {
        return 0;
    }
    const std::vector<Input> inputs = MakeInputs();
    const std::size_t mask = inputs.size() - 1;
    const HorizonEquatorialConverter conv(kSite);
    const auto astrel = [&](std::size_t i) { return ViaAstrel(conv, inputs[i & mask]); };
    const auto erfa = [&](std::size_t i) { return ViaErfa(inputs[i & mask]); };

    // Both paths must compute the same thing before their speed means anything.
    double worst = 0.0;
    for (const Input& x : inputs) {
        worst = std::fmax(
            worst, std::fabs(std::remainder(ViaAstrel(conv, x) - ViaErfa(x), 6.283185307179586)));
    }
    std::printf("agreement: largest difference %.3g rad over %zu inputs\n", worst, inputs.size());

    // Short alternating slices, best of each: the machine is shared, and the best slice is the
    // one least disturbed by other work.
    constexpr int kSlices = 5;
    constexpr double kSliceSeconds = 0.25;
    std::printf("%-8s %18s %18s %10s\n", "threads", "libastrel conv/s", "ERFA conv/s", "ratio");
    for (int threads : {1, 8}) {
        double a = 0.0;
        double e = 0.0;
        for (int s = 0; s < kSlices; ++s) {
            a = std::fmax(a, Rate(threads, kSliceSeconds, astrel));
            e = std::fmax(e, Rate(threads, kSliceSeconds, erfa));
        }
        std::printf("%-8d %18.0f %18.0f %9.2fx\n", threads, a, e, e / a);
    }
    std::printf("ratio = ERFA rate / libastrel rate (1.00x: no overhead)\n");
    return 0;
}
