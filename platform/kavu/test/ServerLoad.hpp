// Load for the request/reply server, for its tests and for measurements by hand: raw
// connections that keep calls in flight and read their replies at a rhythm of their own (or
// never), connections that come and go, and an ordinary client beside them, with how their
// calls ended.
#ifndef KAVU_TEST_SERVERLOAD_HPP
#define KAVU_TEST_SERVERLOAD_HPP

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "TestClient.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Qos.hpp"

namespace kavutest::load
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Microseconds of the system's monotonic clock, the same for every process of the host.
inline long long monotonicMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

/// How calls ended.
struct Outcomes
{
    std::mutex mutex;
    long calls = 0;
    long answered = 0;
    long refused = 0;
    long timeouts = 0;
    long other = 0;
    long withinOneSecond = 0;
    std::chrono::milliseconds worst{0};
    std::string firstRefusal;
    std::string firstOther;

    void ended(Clock::time_point start, vexa::nimbe::future<std::string>& call)
    {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::lock_guard<std::mutex> lock(mutex);
        try {
            (void)call.get();
            ++answered;
            withinOneSecond += took <= 1s ? 1 : 0;
            worst = std::max(worst, took);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            if (text.find("Code:5 ") == 0) {
                ++refused;
                if (firstRefusal.empty()) {
                    firstRefusal = text;
                }
            } else if (text == "timeout") {
                ++timeouts;
            } else {
                ++other;
                if (firstOther.empty()) {
                    firstOther = text;
                }
            }
        }
    }
    void write(const std::string& who)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::cout << who << ": " << calls << " calls, " << answered << " answered (" << withinOneSecond
                  << " within 1 s, worst " << worst.count() << " ms), " << refused << " refused, "
                  << timeouts << " timed out, " << other << " failed otherwise";
        if (!firstRefusal.empty()) {
            std::cout << "; first refusal: " << firstRefusal.substr(0, 160);
        }
        if (!firstOther.empty()) {
            std::cout << "; first other failure: " << firstOther.substr(0, 160);
        }
        std::cout << std::endl;
    }
};

/// The ordinary client: one call of a 10-byte reply every 100 ms, each with a time-out of 1 s,
/// on a middleware of its own, until stopped.
class OrdinaryClient
{
public:
    explicit OrdinaryClient(const std::string& uri)
        : m_client(vexa::nimbe::Uri(uri), {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(1s)},
                   {}, m_nimbe)
    {
        if (m_client.asyncConnect().wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) {
            throw std::runtime_error("the ordinary client did not connect");
        }
        m_thread = std::thread([this] { run(); });
    }
    ~OrdinaryClient() { stop(); }

    void stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
    }
    Outcomes& outcomes() { return m_outcomes; }

private:
    void run()
    {
        std::vector<vexa::nimbe::future<void>> ends;
        auto next = Clock::now();
        while (!m_stop) {
            const auto start = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m_outcomes.mutex);
                ++m_outcomes.calls;
            }
            ends.push_back(m_client.call("reply 10").then(
                boost::launch::sync,
                [this, start](vexa::nimbe::future<std::string> call) {
                    m_outcomes.ended(start, call);
                }));
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
        for (auto& end : ends) {
            end.wait();
        }
    }

    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    rrtest::TestClient m_client;
    Outcomes m_outcomes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// One client through a slow link: \p calls calls of \p replyBytes (answered after 500 ms) in
/// flight, and small calls of its own every 100 ms until those have ended, each with a time-out
/// of 120 s: how each ended, and when the small ones reached the service.
struct ShapedRun
{
    Outcomes large;
    Outcomes small;
    /// For each small call that was answered, the milliseconds from the call to the service.
    std::vector<long long> reached;

    /// Runs it on \p uri (through the link).
    void run(const std::string& uri, int calls, std::size_t replyBytes)
    {
        auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        rrtest::TestClient client(vexa::nimbe::Uri(uri),
                                  {std::make_shared<vexa::nimbe::rr::qos::ReplyTime>(120s)}, {},
                                  nimbe);
        if (client.asyncConnect().wait_for(boost::chrono::seconds(10)) !=
            boost::future_status::ready) {
            throw std::runtime_error("the client over the link did not connect");
        }
        std::vector<vexa::nimbe::future<void>> ends;
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            ++large.calls;
            ends.push_back(client.call("later 500 " + std::to_string(replyBytes))
                               .then(boost::launch::sync,
                                     [this, start](vexa::nimbe::future<std::string> call) {
                                         large.ended(start, call);
                                     }));
        }
        std::mutex reachedMutex;
        const auto allEnded = [this] {
            std::lock_guard<std::mutex> lock(large.mutex);
            return large.answered + large.refused + large.timeouts + large.other == large.calls;
        };
        while (!allEnded() && Clock::now() - start < 300s) {
            const long long sent = monotonicMicros();
            const auto sentAt = Clock::now();
            {
                std::lock_guard<std::mutex> lock(small.mutex);
                ++small.calls;
            }
            ends.push_back(client.call("stamp").then(
                boost::launch::sync,
                [this, &reachedMutex, sent, sentAt](vexa::nimbe::future<std::string> call) {
                    if (call.has_value()) {
                        std::lock_guard<std::mutex> lock(reachedMutex);
                        reached.push_back((std::stoll(call.get()) - sent) / 1000);
                        call = boost::make_ready_future<std::string>("");
                    }
                    small.ended(sentAt, call);
                }));
            std::this_thread::sleep_for(100ms);
        }
        for (auto& end : ends) {
            end.wait();
        }
        std::sort(reached.begin(), reached.end());
    }

    /// The slowest small call's way to the service, in milliseconds; 0 when none was answered.
    long long worstReached() const { return reached.empty() ? 0 : reached.back(); }

    void write()
    {
        large.write("LARGE");
        small.write("SMALL");
        if (!reached.empty()) {
            std::cout << "SMALL reached the service after: median " << reached[reached.size() / 2]
                      << " ms, worst " << reached.back() << " ms (" << reached.size() << " calls)"
                      << std::endl;
        }
    }
};

inline std::string requestHeader(int seq)
{
    vexa::nimbe::kavu::rr::KavuHeader header;
    header.set_sampleseq(seq);
    return header.SerializeAsString();
}

/// How a raw connection reads its replies.
struct Reading
{
    // Milliseconds between two reads of one whole reply; 0: as fast as they come; negative:
    // never.
    int everyMs = 0;
    // Read all that is there at each read instead of one reply.
    bool bursts = false;
    // Small buffers: its TCP takes about one reply ahead of its reads.
    bool smallBuffers = false;
};

/// Counts of the raw connections together.
struct RawCounts
{
    std::atomic<long> sent{0};
    std::atomic<long> replies{0};
    std::atomic<long> refused{0};
};

/// One raw DEALER connection that keeps \p inFlight requests of \p payload on their way and
/// reads as \p reading says, until \p stop.
inline void rawConnection(zmq::context_t& context, const std::string& address,
                          const std::string& service, int inFlight, const std::string& payload,
                          Reading reading, RawCounts& counts, const std::atomic<bool>& stop)
{
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndhwm, 0);
    socket.set(zmq::sockopt::maxmsgsize, int64_t{-1});
    if (reading.smallBuffers || reading.everyMs < 0) {
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 256 * 1024);
    }
    socket.connect(address);
    const std::string f0 = vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/" + service));
    int seq = 0;
    auto send = [&] {
        socket.send(zmq::buffer(f0), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(requestHeader(++seq)), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(payload), zmq::send_flags::none);
        ++counts.sent;
    };
    // One whole message, waiting at most \p ms; whether one came.
    auto readOne = [&](int ms) {
        socket.set(zmq::sockopt::rcvtimeo, ms);
        std::vector<zmq::message_t> frames;
        for (;;) {
            zmq::message_t frame;
            if (!socket.recv(frame)) {
                return false;
            }
            const bool more = socket.get(zmq::sockopt::rcvmore);
            frames.push_back(std::move(frame));
            if (!more) {
                break;
            }
        }
        if (frames.size() == 3 && frames[2].size() < 1000) {
            vexa::nimbe::kavu::rr::ReplyHeader header;
            if (header.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())) &&
                header.code() == vexa::nimbe::kavu::rr::OUT_OF_RESOURCES) {
                ++counts.refused;
                return true;
            }
        }
        ++counts.replies;
        return true;
    };
    for (int i = 0; i < inFlight; ++i) {
        send();
    }
    auto next = Clock::now();
    while (!stop) {
        if (reading.everyMs < 0) {
            // Never reads: asks again every 250 ms.
            std::this_thread::sleep_for(250ms);
            send();
            continue;
        }
        if (reading.everyMs == 0) {
            if (readOne(100)) {
                send();
            }
            continue;
        }
        next += std::chrono::milliseconds(reading.everyMs);
        std::this_thread::sleep_until(next);
        if (reading.bursts) {
            while (readOne(0)) {
                send();
            }
        } else if (readOne(reading.everyMs)) {
            send();
        }
    }
}

/// Churn: \p concurrent never-reading connections at a time to \p service, each asking for
/// replies of \p replyBytes all its life (\p requests at once, then one every millisecond) and
/// closed after 20-200 ms, until \p stop.
inline void churn(const std::string& address, const std::string& service, int concurrent,
                  int requests, std::size_t replyBytes, const std::atomic<bool>& stop,
                  std::atomic<long>& connections)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrent; ++t) {
        threads.emplace_back([&, t] {
            zmq::context_t context;
            std::mt19937 random(static_cast<unsigned>(t + 1));
            std::uniform_int_distribution<int> lifetime(20, 200);
            const std::string f0 = vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/" + service));
            const std::string payload = "reply " + std::to_string(replyBytes);
            while (!stop) {
                zmq::socket_t socket(context, zmq::socket_type::dealer);
                // As a plain DEALER of ZeroMQ's defaults, unless told otherwise.
                if (std::getenv("KAVU_LOAD_CHURN_LINGER0")) {
                    socket.set(zmq::sockopt::linger, 0);
                }
                if (std::getenv("KAVU_LOAD_CHURN_SMALL")) {
                    socket.set(zmq::sockopt::rcvhwm, 1);
                    socket.set(zmq::sockopt::rcvbuf, 65536);
                }
                socket.connect(address);
                // Requests all its life: \p requests at once, then one every millisecond.
                const auto end = Clock::now() + std::chrono::milliseconds(lifetime(random));
                for (int seq = 1; Clock::now() < end; ++seq) {
                    socket.send(zmq::buffer(f0), zmq::send_flags::sndmore);
                    socket.send(zmq::buffer(requestHeader(seq)), zmq::send_flags::sndmore);
                    socket.send(zmq::buffer(payload), zmq::send_flags::none);
                    if (seq >= requests) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                ++connections;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

} // namespace kavutest::load

#endif // KAVU_TEST_SERVERLOAD_HPP
