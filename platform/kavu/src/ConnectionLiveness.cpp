#include "kavu/ConnectionLiveness.hpp"

// The kernel's own struct tcp_info.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vexa::nimbe::util
{

std::optional<std::chrono::milliseconds> sinceDataReceived(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof(info.tcpi_last_data_recv)) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

bool ConnectionLiveness::silent(std::chrono::milliseconds timeout)
{
    if (!watching()) {
        return false;
    }
    const auto since = sinceDataReceived(m_fd);
    if (!since) {
        return false;
    }
    m_silence = *since;
    return m_silence > timeout;
}

} // namespace vexa::nimbe::util
