// The request/reply server's warnings about what it drops or refuses of its clients without a
// service seeing it: malformed messages, requests past their time, requests refused for its
// bounds, and connections it shut down.
#ifndef KAVU_SERVERINPUTLOG_HPP
#define KAVU_SERVERINPUTLOG_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <log4cplus/logger.h>

#include "kavu/IntervalLog.hpp"

namespace vexa::nimbe::rr::detail
{

/// Warns about dropped input in at most one line per kind and interval (10 s) for the whole
/// server, whatever the number of connections: the first of a kind at once, the others of the
/// interval together once it is over, with their number and the last of them. A flood of bad
/// messages, or of refused requests of connections that come and go, costs a few lines. Server
/// loop only.
class ServerInputLog
{
public:
    using Clock = util::IntervalLog::Clock;

    /// \p bounds: the server's bounds that refusals are told against.
    struct Bounds
    {
        std::size_t requestLimit = 0;
        std::size_t requestBytes = 0;
        std::size_t serverBytes = 0;
    };

    ServerInputLog(log4cplus::Logger logger, const Bounds& bounds);

    /// A message of peer \p id was dropped as malformed; \p what tells how.
    void malformed(const std::string& id, const char* what);

    /// A request of peer \p id was dropped unanswered: it was past its time by \p byMicros
    /// microseconds.
    void late(const std::string& id, std::int64_t byMicros);

    /// A request of peer \p id was refused (OUT_OF_RESOURCES): then it had \p requests
    /// requests and \p bytes bytes in progress, and the server \p serverBytes.
    void refused(const std::string& id, std::size_t requests, std::size_t bytes,
                 std::size_t serverBytes);

    /// The server shut the connection of peer \p id down, for the reason \p why.
    void closed(const std::string& id, const std::string& why);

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
