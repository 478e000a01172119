// The time a request's caller still waits for it, as it travels to its server, and the rule
// by which a server knows that its caller has stopped waiting.
//
// Why a request whose caller was told "timeout" never reaches its service, although no host
// reads another's clock:
//
// The caller's count starts as its call is entered in its client (at c, on the client's
// monotonic clock) and it is told "timeout" once c + T has passed (T its time-out; the blocking
// caller's own wait ends at c + T itself). The call's `due` time is read just before c, so
// due <= c + T.
//
// 1. The request carries `remaining` = due - l, written at the moment l it leaves the client
//    for the network (not at the call: a request held while the client waits for a connection,
//    or behind a full queue, has spent that time already). The server reads it at r, and could
//    hand it to no service from r + remaining on. On one time line, r = l + f: f is the time the
//    request spent after leaving, in ZeroMQ's queues, the kernels, the network and the server's
//    own queue until its loop read it. So that count ends at due + f, later than the caller's
//    by f, and f is known to neither side: a stopped or busy server, or a link that takes no
//    bytes, makes it seconds. Counted alone, the time left would let such a server start calls
//    whose callers have given up. It is what the server counts only when it has nothing better.
// 2. What closes that gap is the order of events, not a clock: an event of the server that the
//    client has seen happened before the client saw it. If the server's clock showed s at such
//    an event and the client's showed a when it saw it, then whenever the client's clock shows
//    x >= a the server's shows at least s + (x - a): as much time has passed there since s as
//    has passed here since a, and more. When the caller's count ends (due), the server's clock
//    shows at least s + (due - a). A server that hands no request to a service from there on,
//    by its own clock, never serves a call after its caller has given up, however long the
//    request was under way; and s + (due - a) is a difference of readings in an order each side
//    saw, so the clocks may be set as far apart as they like. Two such events are used:
//    - The server accepting the connection, which the client sees as the connection's
//      handshake completing (its clock: h). The request carries `connectedfor` = l - h beside
//      `remaining`; the server stops at acceptedAt + connectedfor + remaining
//      (connectionDeadline). acceptedAt must be a reading of the server's clock taken before
//      h: not when the server reads the accept's event from its socket monitor (a busy loop
//      reads it late, even after the connection's first request), but the start of its last
//      read of the monitor to its end before that one. That read did not find the event, so
//      ZeroMQ posted it later; its I/O thread (a context has one) posts it before it sends
//      the server's greeting, which the client's handshake waits for. This holds from a
//      connection's first request on. It is early by as long as the server had not read its
//      monitor before the accept: the server reads it at least every 100 ms however idle
//      (AcceptReference::ACCEPT_REFERENCE_MICROS), and within a batch of requests every
//      millisecond; a service that holds the loop makes it later. The requests of a connection
//      made meanwhile lose that much of their time at the server, never more than it: early is
//      the safe side.
//    - A reply of the server: each carries the server's clock as it was sent (`servertime`,
//      s, with the number of the server's clock, `serverclock`), read by the client at a. The
//      client keeps the smallest a - s of its server's replies (the one that travelled fastest)
//      and sends serverdeadline = due - (a - s) (ServerClockEstimate). A server honours it on
//      its own clock only. This holds on connections older than the accept's reference.
//    The server stops at the earliest of what it has; r + remaining only when it has neither.
//
// What is assumed: both clocks count time at about the same rate. Each reference is aged by
// RATE_ALLOWANCE_PPM of the time it spans, and one that would span more than MAX_REFERENCE_AGE
// is not used. What is left to 1 alone: a connection older than that whose client has read no
// reply of the server within it, and requests a peer sends without these fields. A context
// with more than one I/O thread may send the greeting from another before the accept's event
// is posted: a few instructions' race, no longer ordered.
//
// No wall clock is read for any of this, on either side: DeadlineClock is steady.
#ifndef NIMBE_RR_DEADLINE_HPP
#define NIMBE_RR_DEADLINE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace vexa::nimbe::rr
{

/// The clock of every deadline, on both sides: monotonic, never set.
using DeadlineClock = std::chrono::steady_clock;
static_assert(DeadlineClock::is_steady, "deadlines count on a monotonic clock");

/// Two clocks are taken to count time at the same rate within this (in millionths): ten times a
/// free-running crystal's usual error.
constexpr std::int64_t RATE_ALLOWANCE_PPM = 100;
/// A reference that would span more than this is not used: its allowance (60 ms at this span)
/// would cut the caller's time short by as much.
constexpr std::chrono::minutes MAX_REFERENCE_AGE{10};
/// MAX_REFERENCE_AGE in microseconds.
constexpr std::int64_t MAX_REFERENCE_MICROS =
    std::chrono::duration_cast<std::chrono::microseconds>(MAX_REFERENCE_AGE).count();

/// Microseconds of \p t since its clock's epoch.
inline std::int64_t deadlineMicros(DeadlineClock::time_point t) noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

/// When a call made at \p now whose caller waits \p timeoutMs milliseconds is due; none for a
/// negative wait or one that ends beyond what the clock counts (as good as never).
inline std::optional<DeadlineClock::time_point> dueAfter(DeadlineClock::time_point now,
                                                         std::int64_t timeoutMs) noexcept
{
    using Ticks = DeadlineClock::duration;
    constexpr auto ticksPerMs =
        std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
    const auto at = now.time_since_epoch().count();
    constexpr auto max = std::numeric_limits<Ticks::rep>::max();
    if (timeoutMs < 0 || at < 0 || timeoutMs > (max - at) / ticksPerMs) {
        return std::nullopt;
    }
    return now + Ticks(static_cast<Ticks::rep>(timeoutMs) * ticksPerMs);
}

/// The microseconds from \p from to \p to; 0 when \p to is not later.
inline std::int64_t microsBetween(DeadlineClock::time_point from,
                                  DeadlineClock::time_point to) noexcept
{
    return to <= from ? 0 : deadlineMicros(to) - deadlineMicros(from);
}

/// \p a + \p b, at the bounds of int64 when it would go beyond them.
inline std::int64_t saturatedSum(std::int64_t a, std::int64_t b) noexcept
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (b > 0 && a > max - b) {
        return max;
    }
    if (b < 0 && a < min - b) {
        return min;
    }
    return a + b;
}

/// The allowance for two clocks' rates over \p micros: RATE_ALLOWANCE_PPM of it, rounded up.
inline std::int64_t rateAllowance(std::int64_t micros) noexcept
{
    if (micros <= 0) {
        return 0;
    }
    return micros / 1000000 * RATE_ALLOWANCE_PPM +
           (micros % 1000000 * RATE_ALLOWANCE_PPM + 999999) / 1000000;
}

/// The deadline, on the server's clock, of a request that left \p connectedFor microseconds
/// after its connection's handshake with \p remaining left, on a connection the server accepted
/// at \p acceptedAt: none when the span is beyond MAX_REFERENCE_AGE or the figures are no
/// request's.
inline std::optional<std::int64_t> connectionDeadline(std::int64_t acceptedAt,
                                                      std::int64_t connectedFor,
                                                      std::int64_t remaining) noexcept
{
    if (connectedFor < 0 || remaining < 0 || connectedFor > MAX_REFERENCE_MICROS ||
        remaining > MAX_REFERENCE_MICROS - connectedFor) {
        return std::nullopt;
    }
    const std::int64_t span = connectedFor + remaining;
    return saturatedSum(acceptedAt, span - rateAllowance(span));
}

/// What a server knows of one request as it reads it, on its own clock (microseconds).
struct RequestTimes
{
    /// When it was read.
    std::int64_t readAt = 0;
    /// The time left it carries.
    std::optional<std::int64_t> remaining;
    /// The deadline it carries on this server's clock (serverclock its own).
    std::optional<std::int64_t> onOwnClock;
    /// The deadline by the accept of its connection (connectionDeadline).
    std::optional<std::int64_t> byConnection;
};

/// The instant, on the server's own clock, from which a request may no longer be handed to its
/// service: the earliest of the deadlines that its caller's end bounds (byConnection,
/// onOwnClock); with neither, its time left counted from its read. None when it carries no
/// time, and is served as any.
inline std::optional<std::int64_t> serverDeadline(const RequestTimes& times) noexcept
{
    std::optional<std::int64_t> deadline;
    for (const std::optional<std::int64_t>& bound : {times.byConnection, times.onOwnClock}) {
        if (bound && (!deadline || *bound < *deadline)) {
            deadline = bound;
        }
    }
    if (!deadline && times.remaining) {
        deadline = saturatedSum(times.readAt, *times.remaining < 0 ? 0 : *times.remaining);
    }
    return deadline;
}

/// How long ago, in microseconds, \p deadline came at \p now; none before it. The caller of a
/// blocking call is told "timeout" at its due time itself: a request is not handed at its
/// deadline any more.
inline std::optional<std::int64_t> deadlinePassedBy(std::int64_t deadline, std::int64_t now) noexcept
{
    if (now < deadline) {
        return std::nullopt;
    }
    // A deadline from far in the past (a peer's nonsense) must not overflow.
    if (deadline < 0 && now > std::numeric_limits<std::int64_t>::max() + deadline) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return now - deadline;
}

/// What a client knows of its server's clock from the replies it read: the smallest difference
/// between its own clock as it read a reply and the server's stamp in it. Replies are noted on
/// the middleware's poller thread, deadlines asked for on the callers' threads: guarded by a
/// mutex of its own.
class ServerClockEstimate
{
public:
    /// A deadline on a server's clock.
    struct OnServer
    {
        std::uint64_t clock = 0; ///< the clock's number (`serverclock`)
        std::int64_t deadline = 0;
    };

    /// A reply stamped \p serverTime by the server of clock \p clock was read at \p readAt (on
    /// DeadlineClock, microseconds). A stamp of another clock (a server that started again, or
    /// another host) replaces what was known.
    void note(std::uint64_t clock, std::int64_t serverTime, std::int64_t readAt) noexcept
    {
        const std::int64_t offset = saturatedSum(readAt, -serverTime);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The one kept stays while, aged, it is the closer, for a while: a server whose replies
        // all came slower since would otherwise leave none once it is too old.
        if (m_known && m_clock == clock && readAt >= m_takenAt &&
            readAt - m_takenAt < MAX_REFERENCE_MICROS / 10 &&
            saturatedSum(m_offset, rateAllowance(readAt - m_takenAt)) < offset) {
            return;
        }
        m_known = true;
        m_clock = clock;
        m_offset = offset;
        m_takenAt = readAt;
    }

    /// The deadline on the server's clock of a call due at \p due (DeadlineClock,
    /// microseconds): none before a reply was read, or when the reference would span more than
    /// MAX_REFERENCE_AGE by then.
    std::optional<OnServer> deadlineFor(std::int64_t due) const noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_known) {
            return std::nullopt;
        }
        const std::int64_t span = saturatedSum(due, -m_takenAt);
        if (span > MAX_REFERENCE_MICROS) {
            return std::nullopt;
        }
        // The difference can only have grown by the rates' difference until the deadline.
        const std::int64_t offset = saturatedSum(m_offset, rateAllowance(span));
        return OnServer{m_clock, saturatedSum(due, -offset)};
    }

private:
    mutable std::mutex m_mutex;
    bool m_known = false;
    std::uint64_t m_clock = 0;
    // The client's clock minus the server's, as the kept reply showed it (the true difference
    // plus that reply's time under way), and when it was read.
    std::int64_t m_offset = 0;
    std::int64_t m_takenAt = 0;
};

/// The wire form of the header fields above: each a 64-bit field of fixed width (proto wire
/// type 1) whose number is below 16, so one byte of key and eight of value, little-endian.
/// Fixed, so that a field appended to a serialised header (protobuf takes the last of a field
/// that appears twice) can be written anew in place.
namespace wire
{

constexpr int REMAINING = 7;
constexpr int SERVER_CLOCK = 8;
constexpr int SERVER_TIME = 9;
constexpr int SERVER_DEADLINE = 10;
constexpr int CONNECTED_FOR = 11;
/// The bytes one field takes.
constexpr std::size_t FIELD_BYTES = 9;
/// The bytes of the fields written as a request leaves (appendLeaving).
constexpr std::size_t LEAVING_BYTES = 2 * FIELD_BYTES;

constexpr char keyOf(int field) noexcept
{
    return static_cast<char>((field << 3) | 1);
}

/// Writes field \p field of value \p value at \p to (FIELD_BYTES bytes).
inline void writeField(char* to, int field, std::uint64_t value) noexcept
{
    to[0] = keyOf(field);
    for (std::size_t i = 0; i < 8; ++i) {
        to[1 + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

/// Appends field \p field of value \p value to the serialised header \p header.
inline void appendField(std::string& header, int field, std::uint64_t value)
{
    char bytes[FIELD_BYTES];
    writeField(bytes, field, value);
    header.append(bytes, FIELD_BYTES);
}

/// The fields written anew as a request leaves (writeLeaving), at \p to: LEAVING_BYTES bytes
/// right after a serialised header, in a frame sized for both: `connectedfor` (none known yet:
/// -1) and then the time left, \p remaining, the last.
inline void putLeaving(char* to, std::int64_t remaining) noexcept
{
    writeField(to, CONNECTED_FOR, static_cast<std::uint64_t>(std::int64_t(-1)));
    writeField(to + FIELD_BYTES, REMAINING, static_cast<std::uint64_t>(remaining));
}

/// Appends the fields of putLeaving to the serialised request header \p header.
inline void appendLeaving(std::string& header, std::int64_t remaining)
{
    char bytes[LEAVING_BYTES];
    putLeaving(bytes, remaining);
    header.append(bytes, LEAVING_BYTES);
}

/// Writes the fields of putLeaving anew in the serialised request header of \p size bytes at
/// \p header: \p connectedFor and \p remaining. \returns false, writing nothing, when the header
/// does not end with them.
inline bool writeLeaving(void* header, std::size_t size, std::int64_t connectedFor,
                         std::int64_t remaining) noexcept
{
    char* bytes = static_cast<char*>(header);
    if (size < LEAVING_BYTES || bytes[size - LEAVING_BYTES] != keyOf(CONNECTED_FOR) ||
        bytes[size - FIELD_BYTES] != keyOf(REMAINING)) {
        return false;
    }
    writeField(bytes + size - LEAVING_BYTES, CONNECTED_FOR,
               static_cast<std::uint64_t>(connectedFor));
    writeField(bytes + size - FIELD_BYTES, REMAINING, static_cast<std::uint64_t>(remaining));
    return true;
}

} // namespace wire

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_DEADLINE_HPP
