// Test support: a store that answers slowly, made of a TCP relay in front of a server.
#ifndef SKOPA_TESTSUPPORT_SLOWRELAY_HPP
#define SKOPA_TESTSUPPORT_SLOWRELAY_HPP

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace skopa::testsupport
{

/// Relays TCP connections from a free loopback port to a server on loopback port `serverPort`,
/// holding every reply back: what the server sends reaches the client `delay` after it came, in
/// order, while requests go through at once. A server that takes 2 s for every reply, as over a
/// slow link. Runs on a thread of its own until it is destroyed, which closes every connection.
class SlowRelay
{
public:
    SlowRelay(int serverPort, std::chrono::milliseconds delay);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    int port() const { return m_port; }
    /// "DORSK_TIREL_REDIS=127.0.0.1:<port>": a program's Redis store through the relay.
    std::string StoreSetting() const;
    /// Replies held back so far (chunks that the server sent).
    int Delayed() const { return m_delayed.load(); }
    /// Holds the replies that come from now on back by `delay` (0: passes them on at once).
    void SetDelay(std::chrono::milliseconds delay) { m_delayMs = delay.count(); }

private:
    void Run();

    int m_serverPort;
    std::atomic<std::chrono::milliseconds::rep> m_delayMs;
    int m_port;
    int m_listen;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_delayed{0};
    std::thread m_thread;
};

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_SLOWRELAY_HPP
