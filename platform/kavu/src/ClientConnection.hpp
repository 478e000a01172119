// A client's connection to its server, as the middleware's poller keeps it: its socket and
// monitor, the requests it holds and the budget of what it lends to ZeroMQ.
#ifndef KAVU_CLIENTCONNECTION_HPP
#define KAVU_CLIENTCONNECTION_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "SendLane.hpp"
#include "kavu/ConnectionLiveness.hpp"
#include "kavu/EventLoop.hpp"
#include "kavu/KavuNimbeObject.hpp"

namespace vexa::nimbe::kavu
{

/// Wakes the poller from any thread, ZeroMQ's own included, for as long as anyone holds it,
/// when room was made in a connection's queue: it shares the poller's waker, so that it may
/// outlive the poller.
class RoomWaker
{
public:
    explicit RoomWaker(std::shared_ptr<util::LoopWaker> waker) : m_waker(std::move(waker)) {}

    /// Room was made in a connection's queue.
    void roomMade()
    {
        m_roomMade.store(true);
        m_waker->wake();
    }
    /// Poller: whether room was made since it last asked.
    bool takeRoomMade() { return m_roomMade.exchange(false); }

private:
    const std::shared_ptr<util::LoopWaker> m_waker;
    std::atomic<bool> m_roomMade{false};
};

/// The large requests a client's connection holds in ZeroMQ's queue: their bytes, given back by
/// ZeroMQ's thread as it lets each go (to the kernel, or dropped with the connection).
class SendBudget
{
public:
    explicit SendBudget(std::shared_ptr<RoomWaker> waker) : m_waker(std::move(waker)) {}

    /// Poller: whether a large request of \p size may be handed to the connection now; when not,
    /// the poller is woken once there is room.
    bool admits(std::size_t size);
    void charge(std::size_t size) { m_bytes.fetch_add(size); }
    void release(std::size_t size);

private:
    bool fits(std::size_t size) const;

    std::atomic<std::size_t> m_bytes{0};
    std::atomic<bool> m_waiting{false};
    const std::shared_ptr<RoomWaker> m_waker;
};

/// What the client connections of one poller share: their settings, and what they tell the
/// poller (its items to rebuild, its next retry, a round that moved a message).
struct ConnectionHost
{
    zmq::context_t& context;
    // The prefix of the monitors' inproc addresses, and the number of monitors made so far.
    std::string monitorPrefix;
    std::uint64_t monitors = 0;
    long maxMessageSize;
    long zmtpHeartbeatMs;
    long reconnectIntervalMs;
    long connectTimeoutMs;
    // Requests one client may hold ("kavu.sendQueueCapacity").
    std::size_t heldCapacity;
    std::shared_ptr<RoomWaker> waker;
    util::EventLoop& loop;
    // The poller's sockets to poll, or the events asked of them, have changed.
    bool& itemsDirty;
    // The earliest retry of the connections (max when none is due).
    std::chrono::steady_clock::time_point& nextRetry;
    // The next look at the connections' progress (max while none is watched).
    std::chrono::steady_clock::time_point& nextLivenessLook;
    // When a connected server is taken for gone (a time-out of 0: never, without heartbeats),
    // how often connections are looked at, the ZMTP heartbeat's own time-out and the time-out
    // the server is asked to keep a silent connection for.
    util::LivenessRule liveness{};
    std::chrono::milliseconds livenessPeriod{250};
    long zmtpTimeoutMs = 0;
    long zmtpTtlMs = 0;

    void retryBy(std::chrono::steady_clock::time_point at)
    {
        if (at < nextRetry) {
            nextRetry = at;
        }
    }
};

/// One client's connection to its server. The socket object stays the client's for good (it
/// reads its replies on it); each connection is made anew inside it, with a monitor that tells
/// the poller of the handshake, the disconnection and an attempt that failed. Requests that
/// find no connected server, or a full socket, are held here in the order they came, where a
/// call that fails still withdraws them. Poller thread only; but once it has its sender's lane
/// (adopt), the callers of its client send requests on its socket themselves while it lets
/// them (see SendLane): then its socket is used only under the lane's mutex (SocketLock).
class ClientConnection
{
public:
    ClientConnection(ConnectionHost& host, std::string identity, std::string address);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    /// Holds its socket for the poller's thread for as long as it lives: the lane's mutex (when
    /// it has a lane) is taken by the outermost one, which on leaving opens the lane when
    /// requests may go straight to the socket, and closes it otherwise. Nests.
    class SocketLock
    {
    public:
        explicit SocketLock(ClientConnection& connection);
        ~SocketLock();
        SocketLock(const SocketLock&) = delete;
        SocketLock& operator=(const SocketLock&) = delete;

    private:
        ClientConnection& m_connection;
        SendLane* m_lane;
    };

    /// Requests of its sender may come straight from their callers through \p lane from now
    /// on, once it lets them: a connected server, nothing held. Before its socket's item is
    /// built (with socketGuard()); not inside a SocketLock.
    void adopt(std::shared_ptr<SendLane> lane);
    /// The mutex its socket is used under by other threads as well (null without a lane).
    std::mutex* socketGuard() const noexcept { return m_lane ? &m_lane->mutex() : nullptr; }
    /// Whether a request sent straight to its socket left input to read since it last asked.
    bool sentDirectly() noexcept { return m_lane && m_lane->takeUsed(); }
    /// A message was read from its socket.
    void messageRead() noexcept
    {
        if (m_lane) {
            m_lane->answered();
        }
    }

    const std::shared_ptr<zmq::socket_t>& socket() const noexcept { return m_socket; }
    zmq::socket_t* monitor() const noexcept { return m_monitor.get(); }
    bool connected() const noexcept { return m_connected; }
    const std::string& address() const noexcept { return m_address; }
    /// Its held requests wait for room in the socket, which is polled for it then.
    bool waitsForRoom() const noexcept
    {
        return m_connected && !m_held.empty() && !m_waitsForBudget;
    }
    /// Whether its socket was used since its state was last read (see SocketPoller).
    bool& socketUsed() noexcept { return m_socketUsed; }

    /// A new connection in place of the one it had, with whatever waits in it, so that its
    /// sockets are free for the new one: false (logged once, tried again later) when ZeroMQ
    /// cannot make its sockets.
    bool open();
    /// Its next attempt, when it is not connected and its retry is due by \p now.
    void retryIfDue(std::chrono::steady_clock::time_point now);
    /// The attempt failed: the next one comes after the reconnect interval.
    void retryLater();

    /// The monitor's next event, when one is there.
    std::optional<std::uint16_t> nextMonitorEvent();
    /// The handshake with its server is done: what waited for it leaves.
    void serverConnected();
    /// Whether its connected server has been silent for longer than the liveness time-out by
    /// \p now, by what the kernel tells of the connection (see ConnectionLiveness).
    bool serverSilent(std::chrono::steady_clock::time_point now);
    /// Whether its connection is watched for progress.
    bool watched() const noexcept { return m_liveness.watching(); }
    /// How long its server had been silent at the last look.
    std::chrono::milliseconds silence() const noexcept { return m_liveness.silence(); }

    /// A request for its server: false when it was dropped or lost at once, true when it left
    /// or is held. A heartbeat stays here: ZMTP heartbeats watch the connection.
    bool request(zmq::message_t* frames, std::size_t count, std::shared_ptr<SendTicket>* ticket);
    /// What it holds leaves, for as long as the socket takes it.
    void releaseHeld();
    /// Its held requests leave if they waited for the large ones in its queue to go.
    void releaseBudgeted();
    /// Forgets the held requests whose calls have failed.
    void dropWithdrawn();

    /// Its client is gone: its held requests are abandoned and its sockets closed.
    void close();
    /// The poller ends: its sockets close, before the context.
    void closeSockets() noexcept;

private:
    // What became of one request offered to its connected server's socket.
    enum class Leave
    {
        Sent,
        Dropped, // withdrawn, or lost to a failed send (logged)
        Refused, // the socket is full; the request is still pending
    };
    // A request that waits for a connected server.
    struct Held
    {
        std::array<zmq::message_t, KavuSender::MAX_FRAMES> frames;
        std::size_t count = 0;
        std::shared_ptr<SendTicket> ticket;
    };

    Leave leave(zmq::message_t* frames, std::size_t count, SendTicket* claim);
    bool sendToServer(zmq::message_t* frames, std::size_t count,
                      std::shared_ptr<SendTicket>* ticket);
    void hold(zmq::message_t* frames, std::size_t count, std::shared_ptr<SendTicket>* ticket);
    void reconnect();
    void closeMonitor();
    // Under the lane's mutex: the socket to the lane while requests may go straight to it.
    void updateLane() noexcept;

    ConnectionHost& m_host;
    const std::string m_identity;
    // Where its socket connects.
    const std::string m_address;
    std::shared_ptr<zmq::socket_t> m_socket;
    std::unique_ptr<zmq::socket_t> m_monitor;
    // Whether its server is connected (handshake done, no disconnection since), and since when
    // (as the poller learnt of the handshake).
    bool m_connected = false;
    std::chrono::steady_clock::time_point m_connectedAt;
    std::deque<Held> m_held;
    bool m_socketUsed = true;
    // The large requests in its connection's queue; made with each connection.
    std::shared_ptr<SendBudget> m_budget;
    // Its held requests wait for the large ones in its connection to leave (not for room in
    // the socket, which is polled for then).
    bool m_waitsForBudget = false;
    // Its connection could not be made (logged once, until it can again).
    bool m_socketFailed = false;
    // Its TCP connection, once made, watched for bytes moving.
    util::ConnectionLiveness m_liveness;
    // Not connected: when its next attempt to reach the server is due.
    std::chrono::steady_clock::time_point m_retryAt = std::chrono::steady_clock::time_point::max();
    // Its sender's lane, once adopted, and the SocketLocks alive.
    std::shared_ptr<SendLane> m_lane;
    int m_lockDepth = 0;
};

} // namespace vexa::nimbe::kavu

#endif // KAVU_CLIENTCONNECTION_HPP
