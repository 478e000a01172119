// The request/reply server's monotonic clock as its peers see it: the deadline it decides for
// each request as it reads it, and the stamp of its clock in each reply (see
// nimbe/rr/Deadline.hpp for why a caller told "timeout" is never served after).
#ifndef KAVU_SERVERCLOCK_HPP
#define KAVU_SERVERCLOCK_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::kavu::rr
{
class KavuHeader;
}

namespace vexa::nimbe::rr::detail
{

/// One server's clock: DeadlineClock, with a number drawn as the server starts that tells its
/// stamps from those of a server before it or on another host. Server loop only.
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

    /// A request of header frame \p headerFrame, parsed as \p header, was read at \p readAt, on a
    /// connection accepted at \p acceptedAt (AcceptReference; none when the server cannot tell
    /// that the accept was this connection's): the instant from which it is handed to no
    /// service is appended to both, on this clock (serverDeadline). \returns that instant; none
    /// for a request that carries no time (then nothing is appended).
    std::optional<std::int64_t> decide(std::string& headerFrame,
                                       vexa::nimbe::kavu::rr::KavuHeader& header,
                                       std::int64_t readAt,
                                       std::optional<std::int64_t> acceptedAt) const;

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
};

/// When the connections of a server were accepted at the latest, as its socket monitor tells:
/// the reference of the deadlines of their requests (nimbe/rr/Deadline.hpp). A connection counts
/// as accepted at the start of the last read of the monitor to its end before the read that told
/// its accept. Not when the event was read: a loop busy elsewhere reads it late, as late as after
/// the connection's first request, and a time after the client's handshake would let a deadline
/// end after its caller's. Server loop only.
class AcceptReference
{
public:
    /// How often the server reads its socket monitor to its end at least, even with nothing
    /// to read (microseconds): an accept's reference is never older than that, and less, so
    /// that the first requests of a connection lose little of their time to it.
    static constexpr std::int64_t ACCEPT_REFERENCE_MICROS = 100000;

    /// The socket monitor was read to its end by a read that began at \p startedAt: an accept
    /// told by a later read came after that.
    void drained(std::int64_t startedAt) noexcept { m_acceptedAfter = startedAt; }
    /// When a connection whose accept the monitor tells now was accepted at the latest.
    std::int64_t latest() const noexcept { return m_acceptedAfter; }
    /// How long, at \p now, until the monitor is to be read to its end again (whole
    /// milliseconds, rounded up; 0: now).
    std::chrono::milliseconds untilRead(std::int64_t now) const noexcept
    {
        const std::int64_t left = m_acceptedAfter + ACCEPT_REFERENCE_MICROS - now;
        return std::chrono::milliseconds(left <= 0 ? 0 : (left + 999) / 1000);
    }

private:
    // The start of the last read of the monitor to its end; before any, its making (the
    // server's, before its socket is bound).
    std::int64_t m_acceptedAfter = ServerClock::now();
};

} // namespace vexa::nimbe::rr::detail

#endif // KAVU_SERVERCLOCK_HPP
