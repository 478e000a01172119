// What the benchmarks share: latency figures of a call made one at a time, the rate of calls
// kept some in flight, the frames of one ZeroMQ message, and quiet logging.
#ifndef SKOPA_BENCH_MEASURE_HPP
#define SKOPA_BENCH_MEASURE_HPP

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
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
};

/// Calls `call` `rounds` times, one at a time, after a warm-up of a tenth as many (at least
/// 100), and returns the figures of the measured calls. The clock is read before the call
/// starts and after it returns, in separate statements.
template <typename Call> Latency measure(int rounds, Call&& call)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    const int warmup = std::max(100, rounds / 10);
    for (int i = 0; i < warmup + rounds; ++i) {
        const auto start = Clock::now();
        call();
        const auto end = Clock::now();
        if (i >= warmup) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) {
        sum += m;
    }
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], sum / micros.size()};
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
