// Test support: calls made over and over from several threads while something else happens (a
// program stops), each with what it ended with and how long it took.
#ifndef SKOPA_TESTSUPPORT_CALLSMEANWHILE_HPP
#define SKOPA_TESTSUPPORT_CALLSMEANWHILE_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace skopa::testsupport
{

/// Runs \p threads callers, each calling `call(caller)` again and again, 50 ms apart, from
/// construction until Stop: caller i uses its own client, made before. Each call's outcome is
/// its reply, or the text (what()) of the exception that ended it.
class CallsMeanwhile
{
public:
    struct Call
    {
        std::string outcome;
        bool replied; // the outcome is the reply, not a failure
        std::chrono::steady_clock::time_point start;
        std::chrono::milliseconds took;
    };

    CallsMeanwhile(std::size_t threads, std::function<std::string(std::size_t)> call)
        : m_call(std::move(call))
    {
        for (std::size_t i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, i] { Run(i); });
        }
    }
    CallsMeanwhile(const CallsMeanwhile&) = delete;
    CallsMeanwhile& operator=(const CallsMeanwhile&) = delete;
    ~CallsMeanwhile() { Stop(); }

    /// Lets the calls under way end, makes no more, and returns every call made.
    std::vector<Call> Stop()
    {
        m_stop = true;
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    void Run(std::size_t caller)
    {
        while (!m_stop) {
            const auto start = std::chrono::steady_clock::now();
            std::string outcome;
            bool replied = false;
            try {
                outcome = m_call(caller);
                replied = true;
            } catch (const std::exception& e) {
                outcome = e.what();
            } catch (...) {
                outcome = "unknown exception";
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_calls.push_back({outcome, replied, start, took});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::function<std::string(std::size_t)> m_call;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::vector<std::thread> m_threads;
};

/// Whether the program answered \p call: it replied, or failed as \p refused says of a failure
/// (the program's own refusal).
inline bool Served(const CallsMeanwhile::Call& call,
                   const std::function<bool(const std::string&)>& refused)
{
    return call.replied || refused(call.outcome);
}

/// When the last of \p calls that the program answered (Served) ended; the epoch when none.
inline std::chrono::steady_clock::time_point
LastServed(const std::vector<CallsMeanwhile::Call>& calls,
           const std::function<bool(const std::string&)>& refused)
{
    std::chrono::steady_clock::time_point last{};
    for (const auto& call : calls) {
        if (Served(call, refused)) {
            last = std::max(last, call.start + call.took);
        }
    }
    return last;
}

/// The calls among \p calls made while the program still served (started before LastServed)
/// that did not end at once: that took \p bound or longer, or ended otherwise than Served or
/// with "Client disconnected" (the program gone). One line each ("<outcome> after <n> ms"), for
/// a test's message. The calls made later are left out: a client that has lost its connection
/// lets a new call wait for a reconnection.
inline std::vector<std::string>
NotEndedAtOnce(const std::vector<CallsMeanwhile::Call>& calls, std::chrono::milliseconds bound,
               const std::function<bool(const std::string&)>& refused)
{
    const auto until = LastServed(calls, refused);
    std::vector<std::string> late;
    for (const auto& call : calls) {
        const bool ended =
            Served(call, refused) || call.outcome.find("Client disconnected") != std::string::npos;
        if (call.start < until && (call.took >= bound || !ended)) {
            late.push_back(call.outcome + " after " + std::to_string(call.took.count()) + " ms");
        }
    }
    return late;
}

/// What became of a program's stop while callers called it (StopWhileCalling).
struct StopSeen
{
    std::optional<int> exitCode;          ///< nothing when it did not end in time
    std::chrono::milliseconds took;       ///< from the stop to the end seen
    std::vector<std::string> notAtOnce;   ///< NotEndedAtOnce of the calls made
    std::chrono::milliseconds servedLast; ///< from the last call answered to the end seen
    std::size_t calls;                    ///< calls made
};

/// Lets \p callers call (`call(caller)`, as CallsMeanwhile) while \p stop stops the program,
/// and waits for its end with \p waitForEnd (its exit code, nothing when it did not end).
/// \p refused tells a failure that is the program's own refusal (its stopping failure); a call
/// is at once when it ends within \p bound.
inline StopSeen StopWhileCalling(std::size_t callers, std::function<std::string(std::size_t)> call,
                                 const std::function<void()>& stop,
                                 const std::function<std::optional<int>()>& waitForEnd,
                                 const std::function<bool(const std::string&)>& refused,
                                 std::chrono::milliseconds bound)
{
    CallsMeanwhile calls(callers, std::move(call));
    const auto start = std::chrono::steady_clock::now();
    stop();
    StopSeen seen;
    seen.exitCode = waitForEnd();
    const auto ended = std::chrono::steady_clock::now();
    const auto made = calls.Stop();
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d);
    };
    seen.took = ms(ended - start);
    seen.notAtOnce = NotEndedAtOnce(made, bound, refused);
    seen.servedLast = ms(ended - LastServed(made, refused));
    seen.calls = made.size();
    return seen;
}

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_CALLSMEANWHILE_HPP
