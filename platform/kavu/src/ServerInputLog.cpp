/*
 * Turns malformed, late, refused and undeliverable messages of a server's peers into counted
 * warnings, so that a flood of them does not become a flood of log lines. Each event method
 * formats its detail as text and notes it in m_lines under its kind and the peer's id. The writer
 * given for that kind at construction then logs the count with the detail of the last event; the
 * earlier ones are only counted.
 */
#include "kavu/ServerInputLog.hpp"

#include <log4cplus/loggingmacros.h>

#include "kavu/KavuUtil.hpp"

namespace vexa::nimbe::rr::detail
{

namespace
{

// Peers counted one by one; beyond them, together.
constexpr std::size_t PEER_BOUND = 1024;
constexpr std::chrono::seconds INTERVAL(10);

// The order must match that of the writers in the constructor: LATE is 1, and the second writer
// speaks of deadlines. Out of step, an event would be logged in another kind's words.
enum Kind : std::size_t
{
    MALFORMED,
    LATE,
    REFUSED,
    DROPPED
};

// An empty id names no single peer: it stands for those counted together beyond PEER_BOUND.
std::string peerName(const std::string& id)
{
    return id.empty() ? std::string("other peers") : "peer " + util::hexStr(id);
}

} // namespace

// The writers hold copies of the logger and of the bounds, so they outlive the arguments, and the
// bounds they print are those of construction.
ServerInputLog::ServerInputLog(log4cplus::Logger logger, const Bounds& bounds)
    : m_lines(INTERVAL, PEER_BOUND,
              {[logger](const std::string& id, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count << " malformed messages of "
                                                         << peerName(id)
                                                         << " dropped since the last warning, "
                                                            "the last: "
                                                         << last);
               },
               [logger](const std::string& id, std::uint64_t count, const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count << " requests of "
                                                         << peerName(id)
                                                         << " dropped since the last warning, "
                                                            "their deadlines had passed (the "
                                                            "last's by "
                                                         << last << " by this host's clock)");
               },
               [logger, bounds](const std::string& id, std::uint64_t count,
                                const std::string& last) {
                   // The last detail must read on after "it had": refused builds it as, say, "3
                   // requests and 4096 bytes".
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count << " requests of "
                                                         << peerName(id)
                                                         << " refused since the last warning: at "
                                                            "the last it had "
                                                         << last << " in progress (bounds "
                                                         << bounds.requestLimit << " requests, "
                                                         << bounds.requestBytes
                                                         << " bytes; all clients together "
                                                         << bounds.serverBytes << " bytes)");
               },
               [logger, bounds](const std::string& id, std::uint64_t count,
                                const std::string& last) {
                   LOG4CPLUS_WARN(logger, "KavuServer: " << count << " replies to "
                                                         << peerName(id)
                                                         << " dropped since the last warning: at "
                                                            "the last "
                                                         << last
                                                         << " bytes of replies waited for it to "
                                                            "read them (bound "
                                                         << bounds.replyBytes
                                                         << ") and its connection was not found");
               }})
{
}

void ServerInputLog::malformed(const std::string& id, const char* what)
{
    m_lines.note(MALFORMED, id, what, Clock::now());
}

void ServerInputLog::refused(const std::string& id, std::size_t requests, std::size_t bytes)
{
    m_lines.note(REFUSED, id,
                 std::to_string(requests) + " requests and " + std::to_string(bytes) + " bytes",
                 Clock::now());
}

void ServerInputLog::dropped(const std::string& id, std::size_t bytes)
{
    // A bare number, as the writer's text supplies the unit and the bound.
    m_lines.note(DROPPED, id, std::to_string(bytes), Clock::now());
}

void ServerInputLog::late(const std::string& id, std::int64_t byMicros)
{
    // Whole milliseconds, the rest cut off: 2999 microseconds late gives "2 ms", and 999 gives "0
    // ms" though the deadline had passed.
    m_lines.note(LATE, id, std::to_string(byMicros / 1000) + " ms", Clock::now());
}

} // namespace vexa::nimbe::rr::detail
