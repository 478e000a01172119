// A TCP forwarder on 127.0.0.1 that carries every connection made to it on to a target port at
// a bounded rate in each direction, as a slower link between two hosts would.
#ifndef KAVU_TEST_RATELIMITEDPROXY_HPP
#define KAVU_TEST_RATELIMITEDPROXY_HPP

#include <atomic>
#include <cstdint>
#include <thread>

namespace kavutest
{

/// Listens on a free port of 127.0.0.1; each connection accepted there is joined to a new
/// connection to \p targetPort of 127.0.0.1. Bytes go either way at most at the given rate (a
/// token bucket per direction and connection, with a burst of a few kilobytes), and the
/// forwarder holds little of them itself: its own socket buffers are small, so that the
/// sending side waits as it would for a slow link. A connection closed or reset on one side is
/// closed on the other. Runs on a thread of its own until destroyed.
class RateLimitedProxy
{
public:
    RateLimitedProxy(int targetPort, double bitsPerSecond);
    ~RateLimitedProxy();
    RateLimitedProxy(const RateLimitedProxy&) = delete;
    RateLimitedProxy& operator=(const RateLimitedProxy&) = delete;

    /// The port it listens on.
    int port() const noexcept { return m_port; }
    /// Bytes carried from the target to the connections' initiators so far, all connections.
    std::uint64_t bytesToInitiators() const noexcept { return m_toInitiators.load(); }
    /// Bytes carried to the target so far, all connections.
    std::uint64_t bytesToTarget() const noexcept { return m_toTarget.load(); }

private:
    void run();

    const int m_targetPort;
    const double m_bytesPerSecond;
    int m_port = 0;
    int m_listenFd = -1;
    int m_stopFd = -1;
    std::atomic<std::uint64_t> m_toInitiators{0};
    std::atomic<std::uint64_t> m_toTarget{0};
    std::thread m_thread;
};

} // namespace kavutest

#endif // KAVU_TEST_RATELIMITEDPROXY_HPP
