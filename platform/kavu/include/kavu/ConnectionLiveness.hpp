// Whether a client's server still answers, from what the kernel tells of the TCP connection.
#ifndef KAVU_CONNECTIONLIVENESS_HPP
#define KAVU_CONNECTIONLIVENESS_HPP

#include <chrono>
#include <optional>

namespace vexa::nimbe::util
{

/// The time since data last arrived on the TCP connection on \p fd (TCP_INFO); nothing when
/// \p fd is no TCP socket.
std::optional<std::chrono::milliseconds> sinceDataReceived(int fd);

/// Watches one connection of a client to its server. ZMTP heartbeats count whole messages
/// only: the answer to a ping waits behind a reply still arriving, however long that reply
/// takes over a slow link. Here a connection is alive while bytes arrive on it: the peer is
/// taken for gone only when nothing at all has arrived from it for longer than the time-out.
/// The client's pings, sent far more often than the time-out, make a live peer answer in time
/// when nothing else comes; a stopped or vanished one sends nothing, whatever its kernel still
/// acknowledges. Acknowledgements do not count: a stopped peer's kernel takes bytes too.
class ConnectionLiveness
{
public:
    /// A connection was made on \p fd: it is watched from now on.
    void watch(int fd)
    {
        m_fd = fd;
        m_silence = std::chrono::milliseconds(0);
    }
    /// The connection went: nothing is watched until the next.
    void forget() { m_fd = -1; }
    bool watching() const { return m_fd >= 0; }

    /// Looks at the watched connection: whether nothing has arrived on it for longer than
    /// \p timeout. False while nothing is watched or the kernel tells nothing of it.
    bool silent(std::chrono::milliseconds timeout);
    /// How long nothing had arrived at the last look.
    std::chrono::milliseconds silence() const { return m_silence; }

private:
    int m_fd = -1;
    std::chrono::milliseconds m_silence{0};
};

} // namespace vexa::nimbe::util

#endif // KAVU_CONNECTIONLIVENESS_HPP
