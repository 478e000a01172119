// The request/reply server's warnings about what it drops or refuses of its peers without a
// service seeing it: malformed messages, requests whose deadline has passed, requests refused
// for its bounds and replies dropped for a connection that could not be found.
#ifndef KAVU_SERVERINPUTLOG_HPP
#define KAVU_SERVERINPUTLOG_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <log4cplus/logger.h>

#include "kavu/IntervalLog.hpp"

namespace vexa::nimbe::rr::detail
{

/// Warns about dropped input in at most one line per kind, peer and interval (10 s), each with
/// the number dropped since the line before; a flood of bad messages costs a few lines. Poller
/// thread only.
class ServerInputLog
{
public:
    using Clock = util::IntervalLog::Clock;

    /// \p bounds: the server's bounds that refusals and dropped replies are told against.
    struct Bounds
    {
        std::size_t requestLimit = 0;
        std::size_t requestBytes = 0;
        std::size_t replyBytes = 0;
        std::size_t serverBytes = 0;
    };

    ServerInputLog(log4cplus::Logger logger, const Bounds& bounds);

    /// A message of peer \p id was dropped as malformed; \p what tells how.
    void malformed(const std::string& id, const char* what);

    /// A request of peer \p id was dropped, its deadline passed by \p byMicros microseconds:
    /// its caller has been told that the call timed out (ServerClock::passedBy).
    void late(const std::string& id, std::int64_t byMicros);

    /// A request of peer \p id was refused (OUT_OF_RESOURCES): then it had \p requests
    /// requests and \p bytes bytes in progress.
    void refused(const std::string& id, std::size_t requests, std::size_t bytes);

    /// A reply to peer \p id was dropped: its connection was not found while \p bytes of
    /// replies waited for it.
    void dropped(const std::string& id, std::size_t bytes);

    /// Writes the counts that are due, or, with \p all, every count left.
    void flush(bool all)
    {
        if (all || m_lines.pending()) {
            m_lines.flush(Clock::now(), all);
        }
    }

    /// How long a loop that would otherwise wait \p wait (negative: without a limit) may wait
    /// before counts are due.
    std::chrono::milliseconds waitAtMost(std::chrono::milliseconds wait) const
    {
        return m_lines.pending() ? m_lines.waitAtMost(Clock::now(), wait) : wait;
    }

private:
    util::IntervalLog m_lines;
};

} // namespace vexa::nimbe::rr::detail

#endif // KAVU_SERVERINPUTLOG_HPP
