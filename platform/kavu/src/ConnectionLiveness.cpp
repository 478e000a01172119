#include "kavu/ConnectionLiveness.hpp"

// The kernel's own struct tcp_info, which has more fields than the C library's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace vexa::nimbe::util
{

namespace
{

// What our ZMTP pings add to the bytes the peer acknowledges between two looks: a PING command
// is 9 bytes, and a look comes more often than a ping (two, should a look come late).
constexpr std::uint64_t PINGS_BETWEEN_LOOKS_BYTES = 2 * 9;

// Whether the kernel filled in \p field.
template <typename F> bool told(socklen_t length, std::size_t offset, const F&)
{
    return length >= offset + sizeof(F);
}

} // namespace

std::optional<TcpProgress> readTcpProgress(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        !told(length, offsetof(tcp_info, tcpi_last_data_recv), info.tcpi_last_data_recv)) {
        return std::nullopt;
    }
    TcpProgress progress;
    progress.sinceDataReceived = std::chrono::milliseconds(info.tcpi_last_data_recv);
    progress.sinceAckReceived = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    progress.unansweredProbes = info.tcpi_probes;
    progress.retransmits = info.tcpi_retransmits;
    // An older kernel tells less: then only what arrives counts.
    if (told(length, offsetof(tcp_info, tcpi_bytes_acked), info.tcpi_bytes_acked) &&
        told(length, offsetof(tcp_info, tcpi_notsent_bytes), info.tcpi_notsent_bytes)) {
        progress.bytesAcked = info.tcpi_bytes_acked;
        progress.bytesNotSent = info.tcpi_notsent_bytes;
    }
    return progress;
}

void ConnectionLiveness::watch(int fd, Clock::time_point now)
{
    m_fd = fd;
    m_bytesAcked = 0;
    m_looked = false;
    m_waiting = false;
    m_takenAt = now;
    m_requestsTakenAt = Clock::time_point{};
    m_lastLook = now;
    m_resumedAt = now;
    m_silence = std::chrono::milliseconds(0);
}

void ConnectionLiveness::handshakeDone()
{
    if (!watching()) {
        return;
    }
    if (const auto progress = readTcpProgress(m_fd)) {
        m_bytesAcked = progress->bytesAcked;
        m_looked = true;
    }
}

bool ConnectionLiveness::silent(const TcpProgress& progress, Clock::time_point now,
                                const LivenessRule& rule)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (duration_cast<milliseconds>(now - m_lastLook) > rule.lookGap) {
        // We were held up: nothing the peer did or did not meanwhile tells of it.
        m_resumedAt = now;
    }
    m_lastLook = now;
    const std::uint64_t taken =
        progress.bytesAcked > m_bytesAcked ? progress.bytesAcked - m_bytesAcked : 0;
    // Bytes waited at the last look, and the peer has taken more since.
    if (m_waiting && taken > 0) {
        m_takenAt = now;
    }
    // More than our pings: requests of ours reached its kernel.
    if (m_looked && taken > PINGS_BETWEEN_LOOKS_BYTES) {
        m_requestsTakenAt = now;
    }
    m_looked = true;
    m_waiting = progress.bytesNotSent > 0;
    m_bytesAcked = progress.bytesAcked;
    const auto sinceResumed = duration_cast<milliseconds>(now - m_resumedAt);
    const auto dataSilence = std::min(progress.sinceDataReceived, sinceResumed);
    const auto sinceTaken = duration_cast<milliseconds>(now - m_takenAt);
    m_silence = std::min(dataSilence, sinceTaken);
    if (m_silence <= rule.timeout) {
        return false;
    }
    // A server at work on requests of ours is given longer: for as long as both its last bytes
    // and the last requests it took are within the longer time-out.
    const auto sinceRequestsTaken = duration_cast<milliseconds>(now - m_requestsTakenAt);
    return std::max(dataSilence, sinceRequestsTaken) > rule.busyTimeout;
}

bool ConnectionLiveness::silent(Clock::time_point now, const LivenessRule& rule)
{
    if (!watching()) {
        return false;
    }
    const auto progress = readTcpProgress(m_fd);
    return progress && silent(*progress, now, rule);
}

} // namespace vexa::nimbe::util
