// Whether a client's server still answers, from what the kernel tells of the TCP connection.
#ifndef KAVU_CONNECTIONLIVENESS_HPP
#define KAVU_CONNECTIONLIVENESS_HPP

#include <chrono>
#include <cstdint>
#include <optional>

namespace vexa::nimbe::util
{

/// What the kernel tells of a TCP connection's traffic (TCP_INFO).
struct TcpProgress
{
    /// Time since data last arrived from the peer.
    std::chrono::milliseconds sinceDataReceived{0};
    /// Time since the peer's host last acknowledged anything (keepalive probes included).
    std::chrono::milliseconds sinceAckReceived{0};
    /// Probes of ours (keepalive or window probes) that the peer's host has not answered yet.
    unsigned unansweredProbes = 0;
    /// Times the oldest bytes of ours not acknowledged yet have been sent again.
    unsigned retransmits = 0;
    /// Bytes of ours that the peer has acknowledged since the connection was made.
    std::uint64_t bytesAcked = 0;
    /// Bytes of ours in the socket not sent yet: they wait for the link or the peer.
    std::uint64_t bytesNotSent = 0;
};

/// The progress of the TCP connection on \p fd; nothing when \p fd is no TCP socket.
std::optional<TcpProgress> readTcpProgress(int fd);

/// How long a peer may be silent before it is taken for gone.
struct LivenessRule
{
    /// Silence after which the peer is taken for gone.
    std::chrono::milliseconds timeout{0};
    /// The silence allowed instead to a peer whose kernel took requests of ours within it (more
    /// bytes than our pings): a live server whose loop is held up stops reading its connection
    /// once it holds as many of its requests as it takes, and answers no ping until it reads
    /// again. Not shorter than \p timeout.
    std::chrono::milliseconds busyTimeout{0};
    /// A look that comes this long after the one before shows that we were held up ourselves
    /// (a stopped process, a paused machine, a loop that was busy): the peer's silence is
    /// counted from then on, as it could not answer pings we did not send.
    std::chrono::milliseconds lookGap = std::chrono::milliseconds::max();
};

/// Watches one connection of a client to its server. ZMTP heartbeats count whole messages
/// only: the answer to a ping waits behind a reply still arriving, and a ping behind a request
/// still leaving, however long either takes over a slow link. Here a connection is alive while
/// bytes move on it: the peer is taken for gone only when, for longer than the time-out,
///  - nothing has arrived from it, and
///  - it has taken none of the bytes that waited for it: bytes of ours waited in the socket
///    at one look, and by the next it had acknowledged more.
/// Acknowledgements alone are no sign of life (a stopped peer's kernel takes what it has room
/// for, the pings included); they count only while a request is held up by the link, whose
/// pings then wait behind it. A stopped peer's kernel stops taking once its buffer is full.
/// The client's pings, sent far more often than the time-out, make a live peer answer in time
/// when nothing else moves. A peer whose kernel took requests of ours lately may be silent for
/// longer (LivenessRule::busyTimeout); and time during which we were held up ourselves does not
/// count (LivenessRule::lookGap).
class ConnectionLiveness
{
public:
    using Clock = std::chrono::steady_clock;

    /// A connection was made on \p fd at \p now: it is watched from then on.
    void watch(int fd, Clock::time_point now);
    /// The handshake on the watched connection is done: the bytes the peer took of ours count
    /// from here on, those of the handshake not among them.
    void handshakeDone();
    /// The connection went: nothing is watched until the next.
    void forget() { m_fd = -1; }
    bool watching() const { return m_fd >= 0; }

    /// The rule, given what the kernel tells at \p now: whether the peer has been silent for
    /// longer than \p timeout. Looks are made in order; each one's progress is remembered.
    bool silent(const TcpProgress& progress, Clock::time_point now,
                std::chrono::milliseconds timeout)
    {
        return silent(progress, now, LivenessRule{timeout, timeout});
    }
    /// As above, by \p rule.
    bool silent(const TcpProgress& progress, Clock::time_point now, const LivenessRule& rule);
    /// Looks at the watched connection: the rule's verdict on what the kernel tells of it;
    /// false while nothing is watched or the kernel tells nothing.
    bool silent(Clock::time_point now, std::chrono::milliseconds timeout)
    {
        return silent(now, LivenessRule{timeout, timeout});
    }
    bool silent(Clock::time_point now, const LivenessRule& rule);
    /// How long the peer had been silent at the last look.
    std::chrono::milliseconds silence() const { return m_silence; }

private:
    int m_fd = -1;
    std::uint64_t m_bytesAcked = 0;
    bool m_looked = false; // the connection was looked at since it was watched
    bool m_waiting = false; // bytes of ours waited at the last look
    Clock::time_point m_takenAt{}; // when the peer last took bytes that waited for it
    Clock::time_point m_requestsTakenAt{}; // when its kernel last took requests of ours
    Clock::time_point m_lastLook{};
    Clock::time_point m_resumedAt{}; // since when we have been looking without a gap
    std::chrono::milliseconds m_silence{0};
};

} // namespace vexa::nimbe::util

#endif // KAVU_CONNECTIONLIVENESS_HPP
