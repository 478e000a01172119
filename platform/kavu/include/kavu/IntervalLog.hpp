// Warnings about events that a peer can cause at any rate, written in a bounded number of lines.
#ifndef KAVU_INTERVALLOG_HPP
#define KAVU_INTERVALLOG_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::nimbe::util
{

/// Counts events of a few kinds per peer and writes at most one line per kind, peer and
/// interval: a peer's first event of a kind at once, the ones that follow within the interval
/// together once it is over, with their number. Past a bound of peers, the events of the peers
/// not yet counted are counted together as those of "other peers", so that any number of peers
/// costs a bounded amount of memory and of lines. One thread (a poller's).
class IntervalLog
{
public:
    using Clock = std::chrono::steady_clock;
    /// Writes one line: \p count events of its kind of \p peer (empty: of other peers) since
    /// the last line about them; \p last tells of the last of them.
    using Writer =
        std::function<void(const std::string& peer, std::uint64_t count, const std::string& last)>;

    /// \p writers: one per kind of event, kinds numbered from 0 in this order.
    IntervalLog(Clock::duration interval, std::size_t peerBound, std::vector<Writer> writers);

    /// One event of kind \p kind of \p peer, at \p now; \p last tells of it.
    void note(std::size_t kind, const std::string& peer, std::string_view last,
              Clock::time_point now);

    /// Writes the counts whose interval is over at \p now, or, with \p all, every count left.
    void flush(Clock::time_point now, bool all);

    /// Whether counts wait to be written.
    bool pending() const { return m_due != Clock::time_point::max(); }

    /// How long a loop that would otherwise wait \p wait (negative: without a limit) may wait
    /// from \p now before counts are due.
    std::chrono::milliseconds waitAtMost(Clock::time_point now,
                                         std::chrono::milliseconds wait) const;

private:
    struct Count
    {
        std::uint64_t count = 0;
        Clock::time_point lastLine; // the epoch: no line yet
        std::string last;
    };
    // The count of \p kind and \p peer, the others' once the bound is taken.
    Count& countOf(std::size_t kind, const std::string& peer, Clock::time_point now,
                   const std::string*& name);
    void write(std::size_t kind, const std::string& peer, Count& count, Clock::time_point now);
    // Forgets the peers whose last line is an interval old and that have nothing to write.
    void forgetQuiet(Clock::time_point now);

    const Clock::duration m_interval;
    const std::size_t m_peerBound;
    const std::vector<Writer> m_writers;
    // Per kind, the counts of the peers.
    std::vector<std::unordered_map<std::string, Count>> m_counts;
    // Per kind, the count of the peers beyond the bound.
    std::vector<Count> m_others;
    // When the first count left to write is due; max(): none is.
    Clock::time_point m_due = Clock::time_point::max();
    Clock::time_point m_forgotAt;
};

} // namespace vexa::nimbe::util

#endif // KAVU_INTERVALLOG_HPP
