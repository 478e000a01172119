// A private redis-server in a child process, for the tests of the programs and tools on a Redis
// store.
#ifndef SKOPA_TESTSUPPORT_REDISSERVER_HPP
#define SKOPA_TESTSUPPORT_REDISSERVER_HPP

#include <memory>
#include <string>

#include "skopa/testsupport/ChildProcess.hpp"
#include "skopa/testsupport/Files.hpp"

namespace skopa::testsupport
{

/// A connected loopback TCP socket to \p port (closed on exec), or -1.
int ConnectLoopback(int port);

/// A loopback TCP socket listening on \p port, closed on exec: a listening socket that a child
/// process kept would take the connections meant for this one.
/// \throws std::runtime_error when the port cannot be listened on.
int ListenLoopback(int port);

/// Whether a redis-server can be started here.
bool RedisInstalled();

/// A private redis-server on a free loopback port, its data kept in a folder of its own; it can
/// be killed and started again, and stopped (SIGSTOP). Ended with this object in any case.
class RedisServer
{
public:
    RedisServer();
    /// Whether it answered a PING within 10 s of its start.
    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    /// "DORSK_TIREL_REDIS=127.0.0.1:<port>".
    std::string StoreSetting() const;
    /// Sends the inline command \p command ("SET key value") and returns the first line of its
    /// reply ("+OK"), "" when there was none.
    std::string Command(const std::string& command) const;
    /// Starts it (again, after Kill) on the same port and folder; whether it answers within 10 s.
    bool Start();
    /// Kills it and waits for its end.
    void Kill();
    /// Stops it (SIGSTOP): the system still accepts connections, the server answers nothing.
    void Pause();

private:
    TempFolder m_folder;
    int m_port;
    std::unique_ptr<ChildProcess> m_server;
    bool m_ready = false;
};

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_REDISSERVER_HPP
