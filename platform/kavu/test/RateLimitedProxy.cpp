#include "RateLimitedProxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "skopa/testsupport/ChildProcess.hpp"

namespace kavutest
{

namespace
{

using Clock = std::chrono::steady_clock;

// What the forwarder buffers per direction, and the socket buffers it asks for: small, so that
// the link, not the forwarder, holds what is under way.
constexpr std::size_t BUFFER_BYTES = 64 * 1024;
constexpr int SOCKET_BUFFER_BYTES = 64 * 1024;
// The bucket holds at most this much; a write waits for at least WRITE_BYTES of tokens (or for
// all that is buffered, when less), so that the forwarder wakes a few hundred times a second.
constexpr double BURST_BYTES = 32 * 1024;
constexpr std::size_t WRITE_BYTES = 8 * 1024;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("RateLimitedProxy: " + what + ": " + std::strerror(errno));
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void tune(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER_BYTES, sizeof(SOCKET_BUFFER_BYTES));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER_BYTES, sizeof(SOCKET_BUFFER_BYTES));
}

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// One direction of a connection: read from one socket, written at the rate to the other.
struct Direction
{
    std::vector<char> buffer = std::vector<char>(BUFFER_BYTES);
    std::size_t begin = 0;
    std::size_t end = 0;
    bool sourceEnded = false;
    bool shutDown = false; // the end was passed on
    double tokens = 0;
    Clock::time_point refilled = Clock::now();

    std::size_t pending() const { return end - begin; }
    bool hasRoom() const { return !sourceEnded && end < buffer.size(); }

    void refill(Clock::time_point now, double rate)
    {
        tokens = std::min(BURST_BYTES,
                          tokens + rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
    }
    // The tokens a write waits for.
    double wanted() const { return static_cast<double>(std::min(pending(), WRITE_BYTES)); }
};

struct Connection
{
    int initiator = -1;
    int target = -1;
    Direction up;   // initiator -> target
    Direction down; // target -> initiator
    bool broken = false;
};

// Reads what fits into \p d from \p fd; false when the connection is broken.
bool fill(int fd, Direction& d)
{
    const ssize_t n = ::read(fd, d.buffer.data() + d.end, d.buffer.size() - d.end);
    if (n > 0) {
        d.end += static_cast<std::size_t>(n);
    } else if (n == 0) {
        d.sourceEnded = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
    }
    return true;
}

// Writes as much of \p d to \p fd as its tokens allow; false when the connection is broken.
bool drain(int fd, Direction& d, Clock::time_point now, double rate,
           std::atomic<std::uint64_t>& counter)
{
    d.refill(now, rate);
    if (d.pending() > 0 && d.tokens >= d.wanted()) {
        const std::size_t allowed =
            std::min(d.pending(), static_cast<std::size_t>(std::floor(d.tokens)));
        const ssize_t n = ::send(fd, d.buffer.data() + d.begin, allowed, MSG_NOSIGNAL);
        if (n > 0) {
            d.begin += static_cast<std::size_t>(n);
            d.tokens -= static_cast<double>(n);
            counter += static_cast<std::uint64_t>(n);
            // What is left moves to the front, making room to read behind it.
            std::copy(d.buffer.begin() + static_cast<std::ptrdiff_t>(d.begin),
                      d.buffer.begin() + static_cast<std::ptrdiff_t>(d.end), d.buffer.begin());
            d.end -= d.begin;
            d.begin = 0;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    if (d.sourceEnded && d.pending() == 0 && !d.shutDown) {
        ::shutdown(fd, SHUT_WR);
        d.shutDown = true;
    }
    return true;
}

} // namespace

RateLimitedProxy::RateLimitedProxy(int targetPort, double bitsPerSecond)
    : m_targetPort(targetPort), m_bytesPerSecond(bitsPerSecond / 8)
{
    m_port = skopa::testsupport::freeTcpPort();
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        fail("socket");
    }
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Accepted sockets take their buffer sizes from the listening one, before the handshake.
    tune(m_listenFd);
    sockaddr_in addr = loopback(m_port);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 64) != 0) {
        const int saved = errno;
        ::close(m_listenFd);
        errno = saved;
        fail("listen on " + std::to_string(m_port));
    }
    setNonBlocking(m_listenFd);
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stopFd < 0) {
        ::close(m_listenFd);
        fail("eventfd");
    }
    m_thread = std::thread([this] { run(); });
}

RateLimitedProxy::~RateLimitedProxy()
{
    std::uint64_t one = 1;
    (void)::write(m_stopFd, &one, sizeof(one));
    m_thread.join();
    ::close(m_stopFd);
    ::close(m_listenFd);
}

void RateLimitedProxy::run()
{
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    std::vector<Connection*> owners; // per entry of fds from 2 on, two entries per connection
    for (;;) {
        fds.clear();
        owners.clear();
        fds.push_back({m_stopFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        auto now = Clock::now();
        double waitMs = -1; // until a bucket holds what its write waits for
        auto watch = [&](Direction& d, short& readEvents, short& writeEvents) {
            if (d.hasRoom()) {
                readEvents |= POLLIN;
            }
            if (d.pending() > 0) {
                d.refill(now, m_bytesPerSecond);
                if (d.tokens >= d.wanted()) {
                    writeEvents |= POLLOUT;
                } else {
                    const double ms = (d.wanted() - d.tokens) / m_bytesPerSecond * 1000;
                    waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
                }
            }
        };
        for (auto& c : connections) {
            short initiatorEvents = 0;
            short targetEvents = 0;
            watch(c.up, initiatorEvents, targetEvents);
            watch(c.down, targetEvents, initiatorEvents);
            fds.push_back({c.initiator, initiatorEvents, 0});
            fds.push_back({c.target, targetEvents, 0});
            owners.push_back(&c);
        }
        const int timeout = waitMs < 0 ? -1 : static_cast<int>(std::ceil(waitMs));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int accepted = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) {
                    break;
                }
                const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr = loopback(m_targetPort);
                if (target >= 0) {
                    tune(target);
                }
                // A blocking connect on loopback: refused or made at once.
                if (target < 0 ||
                    ::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                    if (target >= 0) {
                        ::close(target);
                    }
                    ::close(accepted);
                    continue;
                }
                setNonBlocking(accepted);
                setNonBlocking(target);
                tune(accepted);
                Connection& c = connections.emplace_back();
                c.initiator = accepted;
                c.target = target;
            }
        }
        now = Clock::now();
        for (std::size_t i = 0; i < owners.size(); ++i) {
            Connection& c = *owners[i];
            const short initiatorEvents = fds[2 + 2 * i].revents;
            const short targetEvents = fds[2 + 2 * i + 1].revents;
            // A reset or failed side ends the connection at once.
            bool ok = !((initiatorEvents | targetEvents) & POLLERR);
            if (initiatorEvents & (POLLIN | POLLHUP | POLLERR)) {
                ok = ok && (!c.up.hasRoom() || fill(c.initiator, c.up));
            }
            if (targetEvents & (POLLIN | POLLHUP | POLLERR)) {
                ok = ok && (!c.down.hasRoom() || fill(c.target, c.down));
            }
            ok = ok && drain(c.target, c.up, now, m_bytesPerSecond, m_toTarget);
            ok = ok && drain(c.initiator, c.down, now, m_bytesPerSecond, m_toInitiators);
            const bool finished = c.up.shutDown && c.down.shutDown;
            if (!ok || finished) {
                c.broken = true;
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->broken) {
                // Closed with data unread: the other side is reset, as it would be by the peer.
                ::close(it->initiator);
                ::close(it->target);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : connections) {
        ::close(c.initiator);
        ::close(c.target);
    }
}

} // namespace kavutest
