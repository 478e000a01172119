// What the benchmarks share: latency figures of a call made one at a time, the rate of calls
// kept some in flight, the CPU time they cost, the frames of one ZeroMQ message, and quiet
// logging.
#ifndef SKOPA_BENCH_MEASURE_HPP
#define SKOPA_BENCH_MEASURE_HPP

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/logger.h>

#include <zmq.hpp>

namespace skopa::bench
{

using Clock = std::chrono::steady_clock;

/// Percentiles and mean of a series of round trips, in microseconds.
struct Latency
{
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
    int calls = 0; ///< calls made, warm-up included
};

/// The figures of the round trips in `micros` (sorted here), of `calls` calls in all.
inline Latency summarise(std::vector<double>& micros, int calls)
{
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) {
        sum += m;
    }
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], sum / micros.size(),
            calls};
}

/// The time `call` takes, in microseconds. The clock is read before the call starts and after
/// it returns, in separate statements.
template <typename Call> double timed(Call& call)
{
    const auto start = Clock::now();
    call();
    const auto end = Clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count();
}

/// Calls `call` `rounds` times, one at a time, after a warm-up of a tenth as many (at least
/// 100), and returns the figures of the measured calls.
template <typename Call> Latency measure(int rounds, Call&& call)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    const int warmup = std::max(100, rounds / 10);
    for (int i = 0; i < warmup + rounds; ++i) {
        const double took = timed(call);
        if (i >= warmup) {
            micros.push_back(took);
        }
    }
    return summarise(micros, warmup + rounds);
}

/// Calls `call` `rounds` times, each at the start of its own `period` (a low request rate: the
/// threads on the way park between calls), and returns the figures of every call.
template <typename Call> Latency measurePaced(int rounds, Clock::duration period, Call&& call)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    auto next = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        micros.push_back(timed(call));
    }
    return summarise(micros, rounds);
}

/// Calls per second with `depth` in flight: `issue` starts one and returns what `complete`
/// waits on for the oldest.
template <typename Issue, typename Complete>
double rate(int rounds, int depth, Issue&& issue, Complete&& complete)
{
    using Pending = decltype(issue());
    std::deque<Pending> inFlight;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (static_cast<int>(inFlight.size()) == depth) {
            complete(inFlight.front());
            inFlight.pop_front();
        }
        inFlight.push_back(issue());
    }
    while (!inFlight.empty()) {
        complete(inFlight.front());
        inFlight.pop_front();
    }
    return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

/// CPU seconds (user and system) used so far by this process, its ended threads included.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// CPU seconds used so far by the running threads of process `pid`: the scheduler's own run
/// time of each thread, exact where the process's clock-tick figures would round to 10 ms.
inline double cpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
            unsigned long long nanos = 0;
            if (in >> nanos) {
                total += nanos / 1e9;
            }
        }
        closedir(dir);
    }
    return total;
}

/// The CPU time of a measurement: this process and the peer processes it talks to.
struct CpuMeter
{
    std::vector<pid_t> peers;

    double now() const
    {
        double total = cpuSeconds();
        for (pid_t pid : peers) {
            total += cpuSeconds(pid);
        }
        return total;
    }
};

/// What every round-trip benchmark prints for one way of making a call.
struct Figures
{
    Latency one;           ///< one call in flight
    double cpuOne = 0;     ///< CPU seconds per 10,000 calls, one in flight
    double sixteen = 0;    ///< calls per second with 16 in flight
    double cpuSixteen = 0; ///< CPU seconds per 10,000 calls, 16 in flight
    Latency slow;          ///< one call every 10 ms
    double cpuSlow = 0;    ///< CPU seconds per 10,000 calls, one every 10 ms
};

/// The figures of one way of calling: `call` makes a call and waits for it; `issue` starts one
/// and returns what `complete` waits on. `rounds` calls one at a time, four times as many with
/// 16 in flight, `slowRounds` one every 10 ms; the CPU time of each phase is taken with `cpu`.
template <typename Call, typename Issue, typename Complete>
Figures figures(const CpuMeter& cpu, int rounds, int slowRounds, Call&& call, Issue&& issue,
                Complete&& complete)
{
    auto per10k = [](double seconds, int calls) { return seconds * 10000.0 / calls; };
    Figures f;
    double before = cpu.now();
    f.one = measure(rounds, call);
    f.cpuOne = per10k(cpu.now() - before, f.one.calls);
    before = cpu.now();
    f.sixteen = rate(rounds * 4, 16, issue, complete);
    f.cpuSixteen = per10k(cpu.now() - before, rounds * 4);
    before = cpu.now();
    f.slow = measurePaced(slowRounds, std::chrono::milliseconds(10), call);
    f.cpuSlow = per10k(cpu.now() - before, slowRounds);
    return f;
}

/// How this run is set: the poller spin (KAVU_POLLER_SPIN_US) and the cores it may use.
inline std::string configuration()
{
    const char* spin = std::getenv("KAVU_POLLER_SPIN_US");
    const std::string spinText = spin && *spin && std::string(spin) != "0"
                                     ? std::string("poller spin ") + spin + " us"
                                     : std::string("poller spin off");
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof(set), &set) == 0
                          ? CPU_COUNT(&set)
                          : static_cast<int>(std::thread::hardware_concurrency());
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    return spinText + ", " + std::to_string(cores) + " of " + std::to_string(all) + " cores";
}

/// One line of figures, under a name.
inline void printFigures(const char* name, const Figures& f)
{
    std::printf("  %-30s p50 %7.1f us | 16 in flight %7.0f/s | CPU s/10k: %5.2f (1) %5.2f (16)"
                " | every 10 ms: p50 %7.1f us, CPU s/10k %5.2f\n",
                name, f.one.p50, f.sixteen, f.cpuOne, f.cpuSixteen, f.slow.p50, f.cpuSlow);
}

/// The figures of `f` as ratios to those of `raw` (raw ZeroMQ in the same run).
inline void printRatios(const char* name, const Figures& f, const Figures& raw)
{
    std::printf("  %-30s p50 x%.2f | 16 in flight x%.2f | CPU x%.2f (1) x%.2f (16)"
                " | every 10 ms: p50 x%.2f, CPU x%.2f\n",
                name, f.one.p50 / raw.one.p50, f.sixteen / raw.sixteen, f.cpuOne / raw.cpuOne,
                f.cpuSixteen / raw.cpuSixteen, f.slow.p50 / raw.slow.p50, f.cpuSlow / raw.cpuSlow);
}

/// The frames of the next message on `socket`. \throws std::runtime_error when the socket's
/// receive time-out passes first.
inline std::vector<std::string> frames(zmq::socket_t& socket)
{
    std::vector<std::string> out;
    zmq::message_t frame;
    do {
        if (!socket.recv(frame)) {
            throw std::runtime_error("no message within the receive time-out");
        }
        out.push_back(frame.to_string());
    } while (socket.get(zmq::sockopt::rcvmore));
    return out;
}

/// Sends `parts` as one message on `socket`.
inline void send(zmq::socket_t& socket, const std::vector<std::string>& parts)
{
    for (std::size_t f = 0; f < parts.size(); ++f) {
        socket.send(zmq::buffer(parts[f]),
                    f + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

/// Log lines of WARN and above on the console, so that a benchmark prints its figures alone.
inline void quietLogging()
{
    log4cplus::BasicConfigurator config(log4cplus::Logger::getDefaultHierarchy(), true);
    config.configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
}

} // namespace skopa::bench

#endif // SKOPA_BENCH_MEASURE_HPP
