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
    m_waiting = false;
    m_takenAt = now;
    m_silence = std::chrono::milliseconds(0);
}

bool ConnectionLiveness::silent(const TcpProgress& progress, Clock::time_point now,
                                std::chrono::milliseconds timeout)
{
    // Bytes waited at the last look, and the peer has taken more since.
    if (m_waiting && progress.bytesAcked > m_bytesAcked) {
        m_takenAt = now;
    }
    m_waiting = progress.bytesNotSent > 0;
    m_bytesAcked = progress.bytesAcked;
    const auto sinceTaken = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_takenAt);
    m_silence = std::min(progress.sinceDataReceived, sinceTaken);
    return m_silence > timeout;
}

bool ConnectionLiveness::silent(Clock::time_point now, std::chrono::milliseconds timeout)
{
    if (!watching()) {
        return false;
    }
    const auto progress = readTcpProgress(m_fd);
    return progress && silent(*progress, now, timeout);
}

} // namespace vexa::nimbe::util
