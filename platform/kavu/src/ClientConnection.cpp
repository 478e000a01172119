#include "ClientConnection.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <log4cplus/loggingmacros.h>

#include "PollerLog.hpp"
#include "WholeMessage.hpp"
#include "kavu/LentFrame.hpp"
#include "kavu/SocketMonitor.hpp"

namespace vexa::nimbe::kavu
{

namespace
{

// What may wait in ZeroMQ's own queue of a client's connection, out of reach of a call that
// fails: this many requests, of which those from LARGE_REQUEST_BYTES on take at most
// LARGE_REQUESTS_IN_SOCKET bytes together (one always goes). The rest waits in the connection's
// held queue, where a failed call withdraws it. The count is not made smaller: ZeroMQ hands room
// back to the sender every half of it, with a wake-up of the poller each time.
constexpr int CONNECTION_SEND_QUEUE = 1000;
constexpr std::size_t LARGE_REQUESTS_IN_SOCKET = 1024 * 1024;

// What a large request's last frame, lent to ZeroMQ, charges to its connection's budget until
// ZeroMQ lets it go.
struct BudgetCharge
{
    std::shared_ptr<SendBudget> budget;

    void charge(std::size_t size) { budget->charge(size); }
    void returned(std::size_t size) noexcept { budget->release(size); }
};
using LentRequest = util::LentFrame<BudgetCharge>;

} // namespace

bool SendBudget::admits(std::size_t size)
{
    if (fits(size)) {
        return true;
    }
    m_waiting.store(true);
    // Room made meanwhile found no one waiting: look again.
    if (fits(size)) {
        m_waiting.store(false);
        return true;
    }
    return false;
}

void SendBudget::release(std::size_t size)
{
    m_bytes.fetch_sub(size);
    if (m_waiting.exchange(false)) {
        m_waker->roomMade();
    }
}

bool SendBudget::fits(std::size_t size) const
{
    const std::size_t bytes = m_bytes.load();
    return bytes == 0 || bytes + size <= LARGE_REQUESTS_IN_SOCKET;
}

ClientConnection::ClientConnection(ConnectionHost& host, std::string identity, std::string address)
    : m_host(host), m_identity(std::move(identity)), m_address(std::move(address)),
      m_socket(std::make_shared<zmq::socket_t>())
{
}

ClientConnection::~ClientConnection()
{
    if (m_lane) {
        const std::lock_guard<std::mutex> lock(m_lane->mutex());
        m_lane->open(nullptr);
    }
}

ClientConnection::SocketLock::SocketLock(ClientConnection& connection)
    : m_connection(connection), m_lane(connection.m_lane.get())
{
    if (m_connection.m_lockDepth++ == 0 && m_lane) {
        m_lane->mutex().lock();
    }
}

ClientConnection::SocketLock::~SocketLock()
{
    if (--m_connection.m_lockDepth == 0 && m_lane) {
        m_connection.updateLane();
        m_lane->mutex().unlock();
    }
}

void ClientConnection::adopt(std::shared_ptr<SendLane> lane)
{
    if (m_lockDepth == 0 && lane != m_lane) {
        if (m_lane) {
            const std::lock_guard<std::mutex> lock(m_lane->mutex());
            m_lane->open(nullptr);
        }
        m_lane = std::move(lane);
        m_host.itemsDirty = true; // its socket is polled under the lane's mutex
    }
}

void ClientConnection::updateLane() noexcept
{
    // Straight to the socket only what the poller would send at once: with its server
    // connected, nothing held before it, the socket not full, no large request waiting.
    const bool open = m_connected && m_held.empty() && !m_waitsForBudget && *m_socket;
    m_lane->open(open ? m_socket.get() : nullptr, m_connectedAt);
}

void ClientConnection::closeMonitor()
{
    if (m_monitor) {
        if (*m_socket) {
            zmq_socket_monitor(m_socket->handle(), nullptr, 0);
        }
        m_monitor->close();
    }
}

// A DEALER with its monitor, connecting, in the socket object the client reads.
bool ClientConnection::open()
{
    const SocketLock lock(*this);
    closeMonitor();
    m_monitor.reset();
    m_socket->close();
    m_connected = false;
    m_liveness.forget();
    m_budget.reset();
    m_waitsForBudget = false;
    m_socketUsed = true;
    m_host.itemsDirty = true;
    if (m_lane) {
        m_lane->restart();
    }
    try {
        zmq::socket_t socket(m_host.context, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(m_host.maxMessageSize));
        // Little waits in the connection's own queue: the rest is held here, where a call that
        // fails withdraws its request (see leave).
        socket.set(zmq::sockopt::sndhwm, CONNECTION_SEND_QUEUE);
        socket.set(zmq::sockopt::rcvhwm, 100000);
        // One connection per socket: when it goes, what waits in the socket must not reach the
        // next server. The socket would try again only after about 25 days: until the poller
        // replaces it, it keeps its queue, whose requests go nowhere and whose replies, those
        // that came before the connection went, can still be read. (Without reconnection at
        // all, or with a queue made only for a live connection, ZeroMQ drops the replies not
        // yet read.) An attempt that fails before it connects is made again on the same socket
        // (reconnect), which has taken nothing to send by then.
        socket.set(zmq::sockopt::reconnect_ivl, std::numeric_limits<int>::max());
        socket.set(zmq::sockopt::connect_timeout, static_cast<int>(m_host.connectTimeoutMs));
        if (m_host.zmtpHeartbeatMs > 0) {
            socket.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(m_host.zmtpHeartbeatMs));
            socket.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(m_host.zmtpTimeoutMs));
            socket.set(zmq::sockopt::heartbeat_ttl, static_cast<int>(m_host.zmtpTtlMs));
        }
        const std::string monitorAddress =
            m_host.monitorPrefix + std::to_string(++m_host.monitors);
        if (zmq_socket_monitor(socket.handle(), monitorAddress.c_str(),
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                   ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
            throw zmq::error_t();
        }
        auto monitor = std::make_unique<zmq::socket_t>(m_host.context, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        monitor->connect(monitorAddress);
        socket.connect(m_address);
        m_monitor = std::move(monitor);
        *m_socket = std::move(socket);
    } catch (const zmq::error_t& e) {
        // Out of sockets or descriptors, most likely: the client waits as if its server were
        // away, and the next attempt comes after the reconnect interval.
        if (!m_socketFailed) {
            m_socketFailed = true;
            LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: no connection for client "
                                                << m_identity << " to " << m_address
                                                << " (its socket cannot be made: " << e.what()
                                                << "); trying again every "
                                                << m_host.reconnectIntervalMs << " ms");
        }
        retryLater();
        return false;
    }
    if (m_socketFailed) {
        m_socketFailed = false;
        LOG4CPLUS_INFO(pollerLogger(), "KavuNimbe: client " << m_identity << " has its socket again");
    }
    m_budget = std::make_shared<SendBudget>(m_host.waker);
    // Should the attempt end without a word (an address that does not resolve gives none), the
    // next one comes anyway.
    m_retryAt = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(m_host.connectTimeoutMs + m_host.reconnectIntervalMs);
    m_host.retryBy(m_retryAt);
    return true;
}

// Another attempt of a client that has not reached its server, on the socket it has.
void ClientConnection::reconnect()
{
    if (!*m_socket || !m_monitor) {
        (void)open();
        return;
    }
    // The socket has connected nowhere since it was made: it holds nothing to send, and a new
    // attempt on it costs no socket.
    try {
        m_socket->disconnect(m_address);
        m_socket->connect(m_address);
    } catch (const zmq::error_t&) {
        // The attempt could not be ended or made again on it: a new socket then.
        (void)open();
        return;
    }
    m_retryAt = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(m_host.connectTimeoutMs + m_host.reconnectIntervalMs);
    m_host.retryBy(m_retryAt);
}

void ClientConnection::retryLater()
{
    m_retryAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_host.reconnectIntervalMs);
    m_host.retryBy(m_retryAt);
}

void ClientConnection::retryIfDue(std::chrono::steady_clock::time_point now)
{
    const SocketLock lock(*this);
    if (m_connected) {
        return;
    }
    if (m_retryAt <= now) {
        reconnect();
    }
    m_host.retryBy(m_retryAt);
}

std::optional<std::uint16_t> ClientConnection::nextMonitorEvent()
{
    // None when the last connection could not be made: it has no monitor until the next.
    while (m_monitor) {
        const auto event = util::readMonitorEvent(*m_monitor);
        if (!event) {
            return std::nullopt;
        }
        if (event->number == 0) {
            continue;
        }
        if (event->number == ZMQ_EVENT_CONNECTED || event->number == ZMQ_EVENT_DISCONNECTED) {
            m_liveness.forget();
        }
        if (event->number == ZMQ_EVENT_CONNECTED) {
            // The value is the descriptor of the TCP connection just made: watched from now
            // on, when servers are watched at all.
            if (m_host.liveness.timeout.count() > 0 && event->value >= 0) {
                const auto now = std::chrono::steady_clock::now();
                m_liveness.watch(event->value, now);
                m_host.nextLivenessLook =
                    std::min(m_host.nextLivenessLook, now + m_host.livenessPeriod);
            }
            continue;
        }
        return event->number;
    }
    return std::nullopt;
}

bool ClientConnection::serverSilent(std::chrono::steady_clock::time_point now)
{
    // Before the handshake the attempt's own deadline bounds it. A descriptor that ZeroMQ has
    // closed, whose DISCONNECTED is not read yet, may stand for another file by now: the
    // verdict on it is then that of a connection gone anyway.
    return m_connected && m_liveness.watching() &&
           m_liveness.silent(now, m_host.liveness);
}

void ClientConnection::serverConnected()
{
    const SocketLock lock(*this);
    m_connected = true;
    // After the server accepted the connection: its requests' deadlines count from here.
    m_connectedAt = std::chrono::steady_clock::now();
    m_liveness.handshakeDone();
    m_retryAt = std::chrono::steady_clock::time_point::max();
    m_host.itemsDirty = true;
    // What waited for the server leaves before anything the client sends on hearing of it.
    releaseHeld();
}

bool ClientConnection::request(zmq::message_t* frames, std::size_t count,
                               std::shared_ptr<SendTicket>* ticket)
{
    const SocketLock lock(*this);
    if (count == 2 && frames[1].size() == 0) {
        // A heartbeat: the connection itself is watched by ZMTP heartbeats, so it stays here.
        return false;
    }
    if (!m_connected || !m_held.empty()) {
        // No server to take it, or behind the requests that wait already: one sender's
        // requests leave in order.
        hold(frames, count, ticket);
        return true;
    }
    return sendToServer(frames, count, ticket);
}

ClientConnection::Leave ClientConnection::leave(zmq::message_t* frames, std::size_t count,
                                                SendTicket* claim)
{
    if (claim && !claim->beginSend()) {
        return Leave::Dropped; // its call has failed: it must not reach the server any more
    }
    zmq::message_t& last = frames[count - 1];
    const std::size_t size = last.size();
    const bool large = m_budget && count == KavuSender::MAX_FRAMES && size >= LARGE_REQUEST_BYTES;
    if (large && !m_budget->admits(size)) {
        // The large requests in the connection's queue leave first: until then this one stays
        // where its call can still withdraw it.
        if (!m_waitsForBudget) {
            m_waitsForBudget = true;
            m_host.itemsDirty = true;
        }
        if (claim) {
            claim->refused();
            return claim->settledUnsent() ? Leave::Dropped : Leave::Refused;
        }
        return Leave::Refused;
    }
    if (m_waitsForBudget) {
        m_waitsForBudget = false;
        m_host.itemsDirty = true;
    }
    if (claim && count > 1) {
        // What it spent held here, or waiting for the budget, is spent: written again at each try.
        claim->stampLeaving(frames[1], m_connectedAt);
    }
    // Not lent when ZeroMQ cannot make the frame: it goes as it is, uncounted.
    LentRequest* lent = large ? LentRequest::lend(last, BudgetCharge{m_budget}, size) : nullptr;
    m_socketUsed = true;
    const SendResult result = sendWhole(*m_socket, frames, count);
    if (result == SendResult::Sent && m_lane) {
        m_lane->left(); // its reply is to come
    }
    if (lent && result == SendResult::WouldBlock) {
        // Not taken: the frame is the request's again.
        lent->takeBack(last);
    }
    if (!claim) {
        return result == SendResult::Sent       ? Leave::Sent
               : result == SendResult::Failed ? Leave::Dropped
                                              : Leave::Refused;
    }
    switch (result) {
    case SendResult::Sent:
        claim->sent();
        return Leave::Sent;
    case SendResult::Failed:
        claim->refused();
        claim->lost(); // its call fails: nothing else will answer it
        return Leave::Dropped;
    case SendResult::WouldBlock:
        break;
    }
    claim->refused();
    // Withdrawn while the send was tried: it is dropped.
    return claim->settledUnsent() ? Leave::Dropped : Leave::Refused;
}

bool ClientConnection::sendToServer(zmq::message_t* frames, std::size_t count,
                                    std::shared_ptr<SendTicket>* ticket)
{
    switch (leave(frames, count, ticket ? ticket->get() : nullptr)) {
    case Leave::Sent:
        return true;
    case Leave::Dropped:
        return false;
    case Leave::Refused:
        break;
    }
    hold(frames, count, ticket);
    return true;
}

void ClientConnection::hold(zmq::message_t* frames, std::size_t count,
                            std::shared_ptr<SendTicket>* ticket)
{
    if (ticket && *ticket && (*ticket)->settledUnsent()) {
        return;
    }
    if (m_held.size() >= m_host.heldCapacity) {
        // A client's pending requests are fewer (its sender counts them): the rest have failed.
        dropWithdrawn();
    }
    if (m_held.size() >= m_host.heldCapacity) {
        LOG4CPLUS_WARN(pollerLogger(), "KavuNimbe: " << m_held.size() << " requests of "
                                                     << m_identity
                                                     << " wait for a server already, request dropped");
        if (ticket && *ticket) {
            (*ticket)->lost();
        }
        return;
    }
    if (m_held.empty()) {
        m_host.itemsDirty = true; // once connected, its socket is polled for room
    }
    Held& held = m_held.emplace_back();
    for (std::size_t i = 0; i < count; ++i) {
        held.frames[i].move(frames[i]);
    }
    held.count = count;
    if (ticket) {
        held.ticket = std::move(*ticket);
    }
}

void ClientConnection::releaseHeld()
{
    const SocketLock lock(*this);
    if (!m_connected) {
        return;
    }
    while (!m_held.empty() && *m_socket) {
        Held& held = m_held.front();
        const Leave left = leave(held.frames.data(), held.count, held.ticket.get());
        if (left == Leave::Refused) {
            break; // the socket is full: the rest waits for room
        }
        m_held.pop_front();
        if (left == Leave::Sent) {
            m_host.loop.worked();
        }
    }
    if (m_held.empty()) {
        m_host.itemsDirty = true;
    }
}

void ClientConnection::releaseBudgeted()
{
    const SocketLock lock(*this);
    if (m_waitsForBudget) {
        releaseHeld();
    }
}

void ClientConnection::dropWithdrawn()
{
    const SocketLock lock(*this);
    if (m_held.empty()) {
        return;
    }
    m_held.erase(
        std::remove_if(m_held.begin(), m_held.end(),
                       [](const Held& held) { return held.ticket && held.ticket->settledUnsent(); }),
        m_held.end());
    if (m_held.empty()) {
        m_host.itemsDirty = true;
    }
}

void ClientConnection::close()
{
    const SocketLock lock(*this);
    // Its entity has closed, or is gone: what waits is failed by its close, if at all.
    for (Held& held : m_held) {
        if (held.ticket) {
            held.ticket->abandon();
        }
    }
    m_held.clear();
    m_host.itemsDirty = true;
    closeMonitor();
    // The entity may still hold a share; closing here keeps every socket operation on the
    // poller thread, and a closed socket_t is safe to destroy anywhere.
    m_socket->close();
}

void ClientConnection::closeSockets() noexcept
{
    const SocketLock lock(*this);
    if (m_monitor) {
        m_monitor->close();
    }
    m_socket->close();
}

} // namespace vexa::nimbe::kavu
