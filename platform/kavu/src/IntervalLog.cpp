/*
 * Thins out repeated log events: for each kind and peer the first is written at once, and those
 * that follow within an interval are counted and written as one line with the last text. note()
 * counts and may write, and flush() writes what has come due. m_due tells flush() and waitAtMost()
 * when that is, so flush() must keep being called for held counts to appear. Peers beyond a bound
 * share one count per kind.
 */
#include "kavu/IntervalLog.hpp"

#include <algorithm>
#include <utility>

namespace vexa::nimbe::util
{

namespace
{
const std::string OTHERS;
}

IntervalLog::IntervalLog(Clock::duration interval, std::size_t peerBound,
                         std::vector<Writer> writers)
    : m_interval(interval), m_peerBound(std::max<std::size_t>(peerBound, 1)),
      m_writers(std::move(writers)), m_counts(m_writers.size()), m_others(m_writers.size())
{
}

IntervalLog::Count& IntervalLog::countOf(std::size_t kind, const std::string& peer,
                                         Clock::time_point now, const std::string*& name)
{
    auto& counts = m_counts[kind];
    auto it = counts.find(peer);
    if (it == counts.end()) {
        // Quiet peers are looked for at most once an interval: a flood from more peers than
        // the bound costs no more per event than one from a few.
        if (counts.size() >= m_peerBound && now - m_forgotAt >= m_interval) {
            forgetQuiet(now);
        }
        if (counts.size() >= m_peerBound) {
            name = &OTHERS;
            return m_others[kind];
        }
        it = counts.emplace(peer, Count()).first;
    }
    name = &it->first;
    return it->second;
}

void IntervalLog::note(std::size_t kind, const std::string& peer, std::string_view last,
                       Clock::time_point now)
{
    const std::string* name = nullptr;
    Count& count = countOf(kind, peer, now, name);
    ++count.count;
    count.last.assign(last.data(), last.size());
    // With an interval of 10 s, an event at 100 s is written at once; those at 103 and 107 s only
    // raise the count to 2, and m_due becomes 110 s, when flush() may write them.
    if (count.lastLine == Clock::time_point() || now - count.lastLine >= m_interval) {
        write(kind, *name, count, now);
        return;
    }
    m_due = std::min(m_due, count.lastLine + m_interval);
}

void IntervalLog::write(std::size_t kind, const std::string& peer, Count& count,
                        Clock::time_point now)
{
    if (count.count == 0) {
        return;
    }
    m_writers[kind](peer, count.count, count.last);
    count.count = 0;
    count.lastLine = now;
}

void IntervalLog::flush(Clock::time_point now, bool all)
{
    // m_due may be earlier than needed, since a line written by note() does not move it; the pass
    // then finds nothing and sets it right.
    if (!all && now < m_due) {
        return;
    }
    Clock::time_point next = Clock::time_point::max();
    auto visit = [&](std::size_t kind, const std::string& peer, Count& count) {
        if (count.count == 0) {
            return;
        }
        const auto due = count.lastLine + m_interval;
        if (all || now >= due) {
            write(kind, peer, count, now);
        } else {
            next = std::min(next, due);
        }
    };
    for (std::size_t kind = 0; kind < m_counts.size(); ++kind) {
        for (auto& [peer, count] : m_counts[kind]) {
            visit(kind, peer, count);
        }
        visit(kind, OTHERS, m_others[kind]);
    }
    m_due = next;
    forgetQuiet(now);
}

void IntervalLog::forgetQuiet(Clock::time_point now)
{
    m_forgotAt = now;
    for (auto& counts : m_counts) {
        for (auto it = counts.begin(); it != counts.end();) {
            // Only a peer with nothing unwritten and its last line an interval old goes: should it
            // return, its first event is written at once, just as if it had stayed.
            if (it->second.count == 0 && now - it->second.lastLine >= m_interval) {
                it = counts.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::chrono::milliseconds IntervalLog::waitAtMost(Clock::time_point now,
                                                  std::chrono::milliseconds wait) const
{
    if (m_due == Clock::time_point::max()) {
        return wait;
    }
    // Rounded up: a wait that ends early would find nothing due and wait again at once.
    const auto left = m_due <= now ? std::chrono::milliseconds(0)
                                   : std::chrono::ceil<std::chrono::milliseconds>(m_due - now);
    // A negative wait means no limit: with 2.3 ms left it gives 3 ms, as does a wait of 5, while a
    // wait of 1 stays 1.
    return wait.count() < 0 ? left : std::min(wait, left);
}

} // namespace vexa::nimbe::util
