#include "ServerPeers.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu/KavuUtil.hpp"

namespace vexa::nimbe::rr::server {

namespace {

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavuServer");
    return instance;
}

// Events of one kind about one peer are written in at most one line per interval.
constexpr std::chrono::seconds WARNING_INTERVAL(10);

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
            const auto now = Clock::now();
            for (Event event : {Event::Refused, Event::Dropped}) {
                writeWarning(peer, it->first, event, now);
            }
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
    const std::size_t held = m_totals->bytes.load(std::memory_order_relaxed);
    return held > freeing ? held - freeing : 0;
}

bool ServerPeers::overBudget(const Peer& peer)
{
    return peer.bytesInProgress() >= m_bounds.serverBytes / 8 &&
           m_totals->bytes.load(std::memory_order_relaxed) >= m_bounds.serverBytes &&
           heldBytes() >= m_bounds.serverBytes;
}

bool ServerPeers::makeRoom(Peer& peer, std::size_t bytes)
{
    // Cheap while the server is well within its budget: the sum is one counter.
    if (m_totals->bytes.load(std::memory_order_relaxed) + bytes <= m_bounds.serverBytes) {
        return true;
    }
    std::size_t held = heldBytes();
    std::vector<const Peer*> tried;
    while (held + bytes > m_bounds.serverBytes) {
        const std::string* largestId = nullptr;
        Peer* largest = nullptr;
        std::size_t most = 0;
        for (auto& [peerId, candidate] : m_peers) {
            const std::size_t queued = candidate->queuedBytes.load(std::memory_order_relaxed);
            if (!candidate->closed && queued > most &&
                std::find(tried.begin(), tried.end(), candidate.get()) == tried.end()) {
                largest = candidate.get();
                largestId = &peerId;
                most = queued;
            }
        }
        if (!largest) {
            // What the server holds is in service: the reply goes out.
            return true;
        }
        tried.push_back(largest);
        if (!shutDown(*largest)) {
            continue;
        }
        LOG4CPLUS_WARN(logger(), "KavuServer: connection of peer "
                                     << util::hexStr(*largestId) << " closed: " << most
                                     << " bytes of replies wait for it to read them, the most of "
                                        "any, while the server holds "
                                     << held << " bytes (bound " << m_bounds.serverBytes << ")");
        m_closing.push_back(m_peers.at(*largestId));
        if (largest == &peer) {
            return false;
        }
        held = held > most ? held - most : 0;
    }
    return true;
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
    note(peer, id, Event::Dropped, peer.charges.size(), queued);
}

void ServerPeers::note(Peer& peer, const std::string& id, Event event, std::size_t requests,
                       std::size_t bytes)
{
    Tally& tally = event == Event::Refused ? peer.refused : peer.dropped;
    ++tally.count;
    tally.requests = requests;
    tally.bytes = bytes;
    const auto now = Clock::now();
    if (tally.lastLine == Clock::time_point() || now - tally.lastLine >= WARNING_INTERVAL) {
        writeWarning(peer, id, event, now);
        return;
    }
    const auto due = tally.lastLine + WARNING_INTERVAL;
    if (!peer.listed) {
        peer.listed = true;
        m_warned.push_back(id);
    }
    if (m_warningsDue == Clock::time_point() || due < m_warningsDue) {
        m_warningsDue = due;
    }
}

void ServerPeers::writeWarning(Peer& peer, const std::string& id, Event event,
                               Clock::time_point now)
{
    Tally& tally = event == Event::Refused ? peer.refused : peer.dropped;
    if (tally.count == 0) {
        return;
    }
    if (event == Event::Refused) {
        LOG4CPLUS_WARN(logger(), "KavuServer: " << tally.count << " requests of peer "
                                                << util::hexStr(id)
                                                << " refused since the last warning: at the last "
                                                   "it had "
                                                << tally.requests << " requests and " << tally.bytes
                                                << " bytes in progress (bounds "
                                                << m_bounds.requestLimit << " requests, "
                                                << m_bounds.requestBytes
                                                << " bytes; all clients together "
                                                << m_bounds.serverBytes << " bytes)");
    } else {
        LOG4CPLUS_WARN(logger(), "KavuServer: " << tally.count << " replies to peer "
                                                << util::hexStr(id)
                                                << " dropped since the last warning: at the last "
                                                << tally.bytes
                                                << " bytes of replies waited for it to read them "
                                                   "(bound "
                                                << m_bounds.replyBytes
                                                << ") and its connection was not found");
    }
    tally.count = 0;
    tally.lastLine = now;
}

void ServerPeers::flushWarnings(bool all)
{
    const auto now = Clock::now();
    Clock::time_point next;
    for (auto it = m_warned.begin(); it != m_warned.end();) {
        auto found = m_peers.find(*it);
        if (found == m_peers.end()) {
            // Swept, and its counts written then.
            it = m_warned.erase(it);
            continue;
        }
        Peer& peer = *found->second;
        bool left = false;
        for (Event event : {Event::Refused, Event::Dropped}) {
            const Tally& tally = event == Event::Refused ? peer.refused : peer.dropped;
            if (tally.count == 0) {
                continue;
            }
            const auto due = tally.lastLine + WARNING_INTERVAL;
            if (all || now >= due) {
                writeWarning(peer, found->first, event, now);
            } else {
                left = true;
                if (next == Clock::time_point() || due < next) {
                    next = due;
                }
            }
        }
        if (left) {
            ++it;
        } else {
            peer.listed = false;
            it = m_warned.erase(it);
        }
    }
    m_warningsDue = next;
}

bool ServerPeers::warningsDue() const
{
    return m_warningsDue != Clock::time_point() && Clock::now() >= m_warningsDue;
}

std::chrono::milliseconds ServerPeers::untilWarningsDue() const
{
    if (m_warningsDue == Clock::time_point()) {
        return std::chrono::milliseconds(-1);
    }
    const auto left = m_warningsDue - Clock::now();
    if (left <= Clock::duration::zero()) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up: a wait that ends early would find nothing due and wait again at once.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

} // namespace vexa::nimbe::rr::server
