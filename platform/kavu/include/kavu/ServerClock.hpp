// The request/reply server's monotonic clock as its peers see it: the deadline it decides for
// each request as it reads it, and the stamp of its clock in each reply (see
// nimbe/rr/Deadline.hpp for why a caller told "timeout" is never served after).
#ifndef KAVU_SERVERCLOCK_HPP
#define KAVU_SERVERCLOCK_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::kavu::rr
{
class KavuHeader;
}

namespace vexa::nimbe::rr::detail
{

/// One server's clock: DeadlineClock, with a number drawn as the server starts that tells its
/// stamps from those of a server before it or on another host, and when each of its
/// connections was accepted. Server loop only.
class ServerClock
{
public:
    ServerClock();
    /// A clock of the number \p id (tests).
    explicit ServerClock(std::uint64_t id) : m_id(id) {}

    /// Its number (`serverclock`).
    std::uint64_t id() const noexcept { return m_id; }
    /// Now, in microseconds.
    static std::int64_t now() noexcept { return deadlineMicros(DeadlineClock::now()); }

    /// How often the server reads its socket monitor to its end at least, even with nothing
    /// to read (microseconds): an accept's reference (below) is never older than that, and
    /// less, so that the first requests of a connection lose little of their time to it.
    static constexpr std::int64_t ACCEPT_REFERENCE_MICROS = 100000;

    /// The server's socket monitor was read to its end by a read that began at \p startedAt:
    /// an accept told by a later read came after that.
    void monitorDrained(std::int64_t startedAt) noexcept { m_acceptedAfter = startedAt; }
    /// How long, at \p now, until the monitor is to be read to its end again (whole
    /// milliseconds, rounded up; 0: now).
    std::chrono::milliseconds untilMonitorRead(std::int64_t now) const noexcept
    {
        const std::int64_t left = m_acceptedAfter + ACCEPT_REFERENCE_MICROS - now;
        return std::chrono::milliseconds(left <= 0 ? 0 : (left + 999) / 1000);
    }
    /// The connection on descriptor \p fd was accepted, as the socket monitor tells: it counts
    /// as accepted at the start of the last read of the monitor to its end, before which its
    /// accept had not been told. Not when the event was read: a loop busy elsewhere reads it
    /// late, as late as after the connection's first request, and a time after the client's
    /// handshake would let a deadline end after its caller's (Deadline.hpp).
    void accepted(int fd) { accepted(fd, m_acceptedAfter); }
    /// ... accepted no later than at \p at (tests).
    void accepted(int fd, std::int64_t at) { m_accepted[fd] = Accepted{at, std::string()}; }
    /// The connection on descriptor \p fd has gone.
    void gone(int fd) { m_accepted.erase(fd); }
    /// Whether the accept of the connection on descriptor \p fd that a request of peer \p id
    /// came on may still wait in the socket monitor: none is known on \p fd, or that known is
    /// another peer's (the descriptor's connection before). The server reads its monitor first.
    bool acceptUnread(int fd, const std::string& id) const;

    /// A request of peer \p id, of header frame \p headerFrame, parsed as \p header, came on
    /// the connection on descriptor \p fd (-1: not known) and was read at \p readAt: the
    /// instant from which it is handed to no service is appended to both, on this clock
    /// (serverDeadline). A request that carries no time gets none.
    void decide(std::string& headerFrame, vexa::nimbe::kavu::rr::KavuHeader& header,
                std::int64_t readAt, int fd, const std::string& id);

    /// The deadline of the request of \p header (decide) on this clock; none when it has none
    /// here.
    std::optional<std::int64_t> deadlineOf(const vexa::nimbe::kavu::rr::KavuHeader& header) const;

    /// How long ago, in microseconds, the deadline of the request of \p header (decide) came at
    /// \p now; none before it, or when it has none on this clock.
    std::optional<std::int64_t> passedBy(const vexa::nimbe::kavu::rr::KavuHeader& header,
                                         std::int64_t now) const;

    /// Whether the request header frame \p headerFrame carries a deadline this clock decided
    /// for it (decide): its client counts its time.
    bool decidedIn(const std::string& headerFrame) const noexcept;

    /// The header frame of a reply to a request of header frame \p requestHeader: that frame,
    /// with this clock's number and its time now appended (`serverclock`, `servertime`) when
    /// this clock decided a deadline for it (its client takes its reference from them);
    /// otherwise that frame unchanged.
    zmq::message_t replyHeader(const std::string& requestHeader) const;

private:
    const std::uint64_t m_id;
    // The start of the last read of the monitor to its end; before any, the clock's making
    // (the server's, before its socket is bound).
    std::int64_t m_acceptedAfter = now();
    // The accept of the connection on each descriptor, and the peer first seen on it.
    struct Accepted
    {
        std::int64_t at = 0;
        std::string id;
    };
    std::unordered_map<int, Accepted> m_accepted;
};

} // namespace vexa::nimbe::rr::detail

#endif // KAVU_SERVERCLOCK_HPP
