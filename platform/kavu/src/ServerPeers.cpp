#include "ServerPeers.hpp"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu/ConnectionLiveness.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/ServerInputLog.hpp"

namespace vexa::nimbe::rr::server {

namespace {

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavuServer");
    return instance;
}

// A connection with replies waiting for it whose TCP has taken none of our bytes for this
// long does not take its replies.
constexpr std::chrono::milliseconds STALL_TIME(500);
// How often those are looked for while the server holds more than its requests' part.
constexpr std::chrono::milliseconds STALL_LOOK_INTERVAL(100);

} // namespace

bool Connection::operator==(const Connection& other) const
{
    return fd == other.fd && localLength == other.localLength &&
           remoteLength == other.remoteLength &&
           std::memcmp(&local, &other.local, localLength) == 0 &&
           std::memcmp(&remote, &other.remote, remoteLength) == 0;
}

Connection connectionOn(int fd)
{
    Connection connection;
    if (fd < 0) {
        return connection;
    }
    connection.localLength = sizeof(connection.local);
    connection.remoteLength = sizeof(connection.remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&connection.local),
                      &connection.localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&connection.remote),
                      &connection.remoteLength) != 0 ||
        connection.localLength > sizeof(connection.local) ||
        connection.remoteLength > sizeof(connection.remote)) {
        return Connection();
    }
    connection.fd = fd;
    return connection;
}

ServerPeers::ServerPeers(const Bounds& bounds, detail::ServerInputLog& log)
    : m_bounds(bounds), m_log(log), m_totals(std::make_shared<Totals>())
{
    // A client that reads is held back only by a burst of large replies, for as long as the
    // network takes to carry them; one that does not is held back at about this much (and one
    // reply), so that many such connections together hold a small part of the budget.
    m_totals->replyShare =
        std::max<std::size_t>(1, std::min(m_bounds.replyBytes, m_bounds.serverBytes / 64));
}

const std::shared_ptr<Peer>& ServerPeers::peerOf(const std::string& id, int fd)
{
    auto it = m_peers.find(id);
    if (it == m_peers.end()) {
        if (m_peers.size() >= m_sweepAt) {
            sweep();
        }
        it = m_peers.emplace(id, std::make_shared<Peer>(m_totals)).first;
    }
    Peer& peer = *it->second;
    const bool ownId = !id.empty() && id.front() != '\0';
    // A routing id comes on one connection at a time; another descriptor, or the descriptor of
    // a closed one in use by a connection again, is a new connection of a client that names
    // itself. What is still read from a closed one, which has no ends any more or whose
    // descriptor went to another connection, is not. An id that ZeroMQ made for a connection
    // (it starts with a zero byte, which no client's own may) is never that of another one.
    if (fd >= 0 && (fd != peer.connection.fd || peer.closed) && (ownId || !peer.closed)) {
        Connection connection = connectionOn(fd);
        if (connection.fd >= 0 && !(connection == peer.connection)) {
            peer.connection = connection;
            peer.closed = false;
        } else if (!peer.closed) {
            peer.connection = connection;
            // A connection of its own that is no longer there has gone.
            peer.closed = !ownId && connection.fd < 0;
            if (peer.closed) {
                peer.dropWaiting();
            }
        }
        if (peer.connection.fd >= 0) {
            m_byFd[peer.connection.fd] = id;
        }
    }
    return it->second;
}

bool ServerPeers::isNewConnection(const std::string& id, int fd) const
{
    if (fd < 0) {
        return false;
    }
    const auto it = m_peers.find(id);
    return it == m_peers.end() || it->second->connection.fd != fd || it->second->closed;
}

Peer* ServerPeers::find(const std::string& id)
{
    auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second.get();
}

void ServerPeers::connectionGone(int fd)
{
    const auto known = m_byFd.find(fd);
    if (known == m_byFd.end()) {
        return;
    }
    const auto it = m_peers.find(known->second);
    if (it != m_peers.end()) {
        Peer& peer = *it->second;
        // The connection on it from before the event: one that came later on the descriptor
        // is recorded only after the events before it were taken (isNewConnection).
        if (peer.connection.fd == fd) {
            peer.closed = true;
            peer.dropWaiting();
        }
    }
    m_byFd.erase(known);
}

void ServerPeers::sweep()
{
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        Peer& peer = *it->second;
        if (peer.charges.empty() && peer.waiting.empty() && !peer.inRound &&
            peer.queuedBytes.load(std::memory_order_relaxed) == 0) {
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
    // Swept again once as many have come again: the cost per peer stays constant.
    m_sweepAt = std::max<std::size_t>(64, 2 * m_peers.size());
}

bool ServerPeers::shutDown(Peer& peer)
{
    if (peer.connection.fd >= 0 && connectionOn(peer.connection.fd) == peer.connection &&
        ::shutdown(peer.connection.fd, SHUT_RDWR) == 0) {
        // Shut down only: the descriptor stays ZeroMQ's, which closes it once its engine has
        // seen the end, and then frees all it held for the peer (the loop's next look at the
        // socket runs that). The client sees the connection go and fails its calls, those that
        // wait in the server too.
        peer.closed = true;
        peer.dropWaiting();
        return true;
    }
    return false;
}

std::size_t ServerPeers::heldBytes()
{
    std::size_t freeing = 0;
    for (auto it = m_closing.begin(); it != m_closing.end();) {
        const std::size_t queued = (*it)->queuedBytes.load(std::memory_order_relaxed);
        if (queued == 0) {
            it = m_closing.erase(it);
        } else {
            freeing += queued;
            ++it;
        }
    }
    const std::size_t held = m_totals->bytes();
    return held > freeing ? held - freeing : 0;
}

std::string ServerPeers::refusal(const Peer& peer, std::size_t bytes)
{
    // Cheap while the server is well within its budget: the sum is two counters.
    if (m_totals->bytes() + bytes <= requestRoom()) {
        return std::string();
    }
    std::size_t held = heldBytes();
    if (held + bytes <= requestRoom()) {
        return std::string();
    }
    const std::size_t budget = m_bounds.serverBytes;
    const std::size_t requests = peer.chargedBytes + peer.waitingBytes;
    const bool reads = peer.repliesTaken.load(std::memory_order_relaxed);
    // A new connection leaves room for its first reply as well: one that will never read
    // holds that much at least.
    const std::size_t limit =
        reads ? budget : budget - budget / 8 - std::min(m_totals->replyShare, budget / 8);
    // Its own replies on their way do not keep a client that takes them from calling.
    auto others = [&] {
        const std::size_t own = peer.heldBack.load(std::memory_order_relaxed)
                                    ? 0
                                    : peer.queuedBytes.load(std::memory_order_relaxed);
        return held > own ? held - own : 0;
    };
    bool refused = requests + bytes > budget / 16;
    if (!refused && others() + bytes > limit) {
        held = lookForStalled(limit - std::min(bytes, limit));
        refused = others() + bytes > limit;
    }
    if (refused) {
        return "Server busy: " + std::to_string(held) + " bytes are in progress, " +
               std::to_string(requests) + " of them this client's requests";
    }
    return std::string();
}

void ServerPeers::makeRoom(std::size_t bytes)
{
    if (m_totals->bytes() + bytes <= m_bounds.serverBytes) {
        return;
    }
    (void)lookForStalled(m_bounds.serverBytes - std::min(bytes, m_bounds.serverBytes));
}

std::chrono::milliseconds ServerPeers::watchStalled()
{
    const std::size_t total = m_totals->bytes();
    if (total > m_bounds.serverBytes / 4) {
        m_trimOnceLow = true;
    } else if (m_trimOnceLow && total <= m_bounds.serverBytes / 16) {
        // What the heap kept of the large blocks freed since goes back to the system: the
        // process's memory comes back once what it held is gone.
        m_trimOnceLow = false;
        (void)::malloc_trim(0);
    }
    if (total <= requestRoom()) {
        return std::chrono::milliseconds(-1);
    }
    if (lookForStalled(requestRoom()) <= requestRoom()) {
        return std::chrono::milliseconds(-1);
    }
    const auto left = m_stallLookAt - Clock::now();
    return left <= Clock::duration::zero() ? std::chrono::milliseconds(0)
                                           : std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::size_t ServerPeers::lookForStalled(std::size_t target)
{
    // Each look goes through every peer with replies waiting: one at most per interval,
    // however many requests and replies come meanwhile.
    const auto now = Clock::now();
    if (now < m_stallLookAt) {
        return heldBytes();
    }
    m_stallLookAt = now + STALL_LOOK_INTERVAL;
    return closeStalled(target);
}

bool ServerPeers::stalled(Peer& peer, Clock::time_point now)
{
    if (peer.closed || peer.queuedBytes.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    if (const auto progress = util::readTcpProgress(peer.connection.fd)) {
        if (progress->bytesAcked != peer.bytesAcked) {
            peer.bytesAcked = progress->bytesAcked;
            peer.progressAt = now;
        }
    }
    return now - peer.progressAt >= STALL_TIME;
}

std::size_t ServerPeers::closeStalled(std::size_t target)
{
    std::size_t held = heldBytes();
    if (held <= target) {
        return held;
    }
    const auto now = Clock::now();
    std::vector<std::pair<std::size_t, const std::string*>> stalledPeers;
    for (auto& [peerId, candidate] : m_peers) {
        if (stalled(*candidate, now)) {
            stalledPeers.emplace_back(candidate->queuedBytes.load(std::memory_order_relaxed),
                                      &peerId);
        }
    }
    std::sort(stalledPeers.begin(), stalledPeers.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [queued, peerId] : stalledPeers) {
        if (held <= target) {
            break;
        }
        const std::shared_ptr<Peer>& peer = m_peers.at(*peerId);
        if (!shutDown(*peer)) {
            continue;
        }
        LOG4CPLUS_WARN(logger(), "KavuServer: connection of peer "
                                     << util::hexStr(*peerId) << " closed: " << queued
                                     << " bytes of replies wait for it and it has taken none of "
                                        "them for "
                                     << STALL_TIME.count() << " ms, while the server holds "
                                     << held << " bytes (bound " << m_bounds.serverBytes << ")");
        m_closing.push_back(peer);
        held = held > queued ? held - queued : 0;
    }
    return held;
}

void ServerPeers::overReplyBound(Peer& peer, const std::string& id, std::size_t queued)
{
    if (shutDown(peer)) {
        LOG4CPLUS_WARN(logger(), "KavuServer: connection of peer "
                                     << util::hexStr(id) << " closed: " << queued
                                     << " bytes of replies wait for it to read them (bound "
                                     << m_bounds.replyBytes << ")");
        const auto it = m_peers.find(id);
        if (it != m_peers.end()) {
            m_closing.push_back(it->second);
        }
        return;
    }
    // The connection has gone, or its descriptor is not known (or in use by another one by
    // now): it is looked for again on the peer's next message.
    peer.connection = Connection();
    m_log.dropped(id, queued);
}

void ServerPeers::noteRefused(const Peer& peer, const std::string& id)
{
    m_log.refused(id, peer.requests(), peer.bytesInProgress());
}

} // namespace vexa::nimbe::rr::server
