#include "Poller.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <limits>

#include <log4cplus/loggingmacros.h>

#include "PollerLog.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/ReadAhead.hpp"
#include "nimbe/util/DeferralRound.hpp"

namespace vexa::nimbe {

namespace {

// The slowest link a client's connection is made for: the ZMTP heartbeat's own time-out, which
// counts whole messages only, lets twice the largest message pass over it (see
// ConnectionLiveness).
constexpr long SLOWEST_LINK_BYTES_PER_SECOND = 20'000'000 / 8;

using kavu::pollerLogger;

// The longest a client's process may stand still (a debugger, a paused virtual machine,
// swapping) and keep its connection: its server keeps a silent connection this long after the
// client's last ping, and the client's own ZMTP time-out is no shorter.
constexpr long PAUSE_TOLERANCE_MS = 60'000;
// The longest a server that took requests of ours may be silent: its loop may be held up while
// it holds as many of the connection's requests as it reads (see LivenessRule::busyTimeout).
constexpr std::chrono::milliseconds BUSY_SERVER_SILENCE{6000};
// What ZeroMQ takes: the time a server keeps a silent connection (the heartbeat TTL, which it
// counts in tenths of a second) at most 6553599 ms, and ints of milliseconds elsewhere. Three
// ZMTP intervals must fit the former.
constexpr long MAX_ZMTP_TTL_MS = 6'553'599;
constexpr long MAX_ZMTP_HEARTBEAT_MS = MAX_ZMTP_TTL_MS / 3;
constexpr long MAX_MS = std::numeric_limits<int>::max();

// A millisecond setting: \p below for a value under \p lowest (or not a whole number: its
// default, see getLongProperty), \p highest for one above it, with a WARN.
long millisecondSetting(const Nimbe::Properties& props, const char* key, long defaultValue,
                        long lowest, long below, long highest)
{
    const long value = util::getLongProperty(props, key, defaultValue);
    if (value < lowest) {
        return below;
    }
    if (value > highest) {
        LOG4CPLUS_WARN(pollerLogger(), "KavuNimbe: " << key << "=" << value
                                                     << " is above its bound; using " << highest
                                                     << " ms");
        return highest;
    }
    return value;
}

std::atomic<std::uint64_t> g_objectCounter{0};

// The sockets a middleware's context may have: "kavu.maxSockets", by default half the files the
// process may open (its soft limit raised to the hard one first), at most what ZeroMQ can
// count. Each socket takes a file, and a client's connection one more beside its three sockets:
// so the connections of the clients that have their sockets can be made too, and a client
// beyond them is told that it has none, rather than waiting in silence for a connection that
// cannot be made.
int maxSockets(const Nimbe::Properties& props, zmq::context_t& context)
{
    const long limit = context.get(zmq::ctxopt::socket_limit);
    long wanted = limit;
    util::raiseFileLimit();
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        wanted = static_cast<long>(files.rlim_cur / 2);
    }
    wanted = util::getLongProperty(props, "kavu.maxSockets", wanted);
    return static_cast<int>(std::clamp<long>(wanted, 1, limit));
}

std::size_t queueCapacity(const Nimbe::Properties& props)
{
    return static_cast<std::size_t>(
        std::max(1L, util::getLongProperty(props, "kavu.sendQueueCapacity", 100000)));
}

// Calls the handler of an UNREGISTERED event, whatever it throws.
void unregistered(const std::weak_ptr<EventsHandler>& handler, std::shared_ptr<zmq::socket_t> socket)
{
    if (auto h = handler.lock()) {
        try {
            h->events(socket, KavuNimbeEvent::UNREGISTERED);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: handler threw on UNREGISTERED: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: handler threw on UNREGISTERED");
        }
    }
}

} // namespace

KavuNimbe::Poller::Poller(const Properties& props)
    : m_properties(props), m_context(1),
      m_inprocAddress("inproc://kavu-entities-" + std::to_string(++g_objectCounter)),
      m_heartbeatIntervalMs(
          millisecondSetting(props, "kavu.heartbeatIntervalMs", 1000, 1, 1000, MAX_MS)),
      m_waker(std::make_shared<util::LoopWaker>("KavuNimbe")),
      m_queue(queueCapacity(props), m_waker),
      m_loop("KavuNimbe", pollerLogger(), util::pollerSpinBudget(props)),
      m_connections{m_context,
                    m_inprocAddress + "-monitor-",
                    0,
                    util::getLongProperty(props, "kavu.maxMessageSize", 64L * 1024 * 1024),
                    millisecondSetting(props, "kavu.zmtpHeartbeatMs", 1000, 1, 0,
                                       MAX_ZMTP_HEARTBEAT_MS),
                    millisecondSetting(props, "kavu.reconnectIntervalMs", 100, 1, 1, MAX_MS),
                    millisecondSetting(props, "kavu.connectTimeoutMs", 5000, 1, 1, MAX_MS),
                    queueCapacity(props),
                    std::make_shared<kavu::RoomWaker>(m_waker),
                    m_loop,
                    m_itemsDirty,
                    m_nextRetry,
                    m_nextLivenessLook},
      m_endpoints(m_context)
{
    if (const long zmtpMs = m_connections.zmtpHeartbeatMs; zmtpMs > 0) {
        // Pings go out every interval, and a live server answers each at once, unless a reply
        // is on its way to the client (its bytes arrive then) or a request on its way to the
        // server holds the pings up (the server takes its bytes then). Three intervals without
        // either take the server for gone (see ConnectionLiveness); a server whose kernel took
        // requests of ours lately is given longer, and time in which the client itself stood
        // still (no look for half the three intervals, two look periods at least) does not
        // count. ZMTP's own time-out, whose pings and
        // answers wait behind the message under way, lets a message of the largest size pass
        // twice over the slowest link beyond that, and so only bounds a connection the kernel
        // tells nothing of.
        const std::chrono::milliseconds timeout(3 * zmtpMs);
        m_connections.livenessPeriod =
            std::clamp(timeout / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
        m_connections.liveness =
            util::LivenessRule{timeout, std::max(timeout, BUSY_SERVER_SILENCE),
                               std::max(2 * m_connections.livenessPeriod, timeout / 2)};
        // The server drops the connection once nothing came for this long after a ping: three
        // intervals, and no less than a client's process may stand still.
        m_connections.zmtpTtlMs = std::min(MAX_ZMTP_TTL_MS, std::max(3 * zmtpMs, PAUSE_TOLERANCE_MS));
        // No limit on the size: 2 GiB stands for it.
        const long long largest = m_connections.maxMessageSize > 0
                                      ? m_connections.maxMessageSize
                                      : std::numeric_limits<int>::max();
        m_connections.zmtpTimeoutMs = static_cast<long>(std::min<long long>(
            MAX_MS, std::max<long long>(PAUSE_TOLERANCE_MS,
                                        3LL * zmtpMs +
                                            2 * largest * 1000 / SLOWEST_LINK_BYTES_PER_SECOND)));
    }
    m_context.set(zmq::ctxopt::blocky, 0);
    // Before the first socket: the context counts its sockets from then on.
    m_context.set(zmq::ctxopt::max_sockets, maxSockets(props, m_context));
    m_router = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::router);
    m_router->set(zmq::sockopt::linger, 0);
    // Entities send without waiting; a deep queue keeps bursts from being refused.
    m_router->set(zmq::sockopt::rcvhwm, 100000);
    m_router->bind(m_inprocAddress);
}

KavuNimbe::Poller::~Poller() = default;

void KavuNimbe::Poller::start()
{
    m_nextHeartbeat =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_heartbeatIntervalMs);
    // The thread shares the poller: when the middleware's last owner lets go inside a handler,
    // on this very thread, the poller lives on until the loop has unwound.
    m_thread = std::thread([self = shared_from_this()] {
        // Named, so that its share of the process's work can be told apart (top -H, /proc).
        (void)pthread_setname_np(pthread_self(), "kavu-poller");
        kavu::SendLane::onPollerThread();
        self->loop();
        self->closeSockets();
    });
}

void KavuNimbe::Poller::stop()
{
    m_stopping = true;
    wake();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

void KavuNimbe::Poller::closeSockets()
{
    // On the poller thread, after the loop: every socket it owns closes before the context.
    for (auto& route : m_routes) {
        if (auto* client = std::get_if<ClientRoute>(&route)) {
            client->connection.closeSockets();
        } else if (auto* subscriber = std::get_if<kavu::SubscriberRoute>(&route)) {
            subscriber->socket->close();
        }
    }
    m_routes.clear();
    m_byIdentity.clear();
    m_endpoints.closeAll();
    m_router->close();
}

void KavuNimbe::Poller::drainQueue()
{
    for (auto& entry : m_queue.take()) {
        if (entry.command) {
            try {
                entry.command();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: command failed: " << e.what());
            }
        } else if (forward(*entry.sender, entry.frames.data(), entry.count, &entry.ticket)) {
            m_loop.worked();
        }
    }
    m_queue.taken();
}

void KavuNimbe::Poller::rebuildItems()
{
    std::vector<zmq::pollitem_t> items;
    // A client's socket is used by its callers as well, under its lane's mutex.
    std::vector<std::mutex*> guards;
    m_itemRoutes.clear();
    items.push_back({nullptr, m_waker->fd(), ZMQ_POLLIN, 0});
    if (m_routerPolled) {
        items.push_back({m_router->handle(), 0, ZMQ_POLLIN, 0});
    }
    guards.resize(items.size(), nullptr);
    m_firstRouteItem = items.size();
    for (auto& route : m_routes) {
        if (kavu::base(route).removed) {
            continue;
        }
        const std::shared_ptr<zmq::socket_t>* socket = kavu::readSocket(route);
        auto* client = std::get_if<ClientRoute>(&route);
        if (socket && *socket && **socket) {
            // Held requests wait for a connection, or, once connected, for room in the socket.
            const bool waitsForRoom = client && client->connection.waitsForRoom();
            const short events = waitsForRoom ? (ZMQ_POLLIN | ZMQ_POLLOUT) : ZMQ_POLLIN;
            items.push_back({(*socket)->handle(), 0, events, 0});
            guards.push_back(client ? client->connection.socketGuard() : nullptr);
            m_itemRoutes.emplace_back(&route, false);
        }
        if (client && client->connection.monitor()) {
            items.push_back({client->connection.monitor()->handle(), 0, ZMQ_POLLIN, 0});
            guards.push_back(nullptr);
            m_itemRoutes.emplace_back(&route, true);
        }
    }
    util::SocketPoller& poller = m_loop.poller();
    poller.reset(items.data(), items.size(), guards.data());
    m_itemsDirty = false;
}

void KavuNimbe::Poller::loop()
{
    util::SocketPoller& poller = m_loop.poller();
    m_loop.run(
        *m_waker, 0, [this] { return m_stopping.load(); },
        [this] {
            if (std::chrono::steady_clock::now() >= m_nextRetry) {
                retryDue(std::chrono::steady_clock::now());
            }
            if (m_itemsDirty) {
                purgeRemoved();
                rebuildItems();
            }
        },
        [this, &poller]() -> std::optional<std::chrono::milliseconds> {
            // What entities queued, their requests before any reply is read. Once parked, what
            // they queue from now on wakes the wait.
            drainQueue();
            if (m_itemsDirty) {
                return std::nullopt; // a route came or went: the items are made anew first
            }
            // Only the sockets used since their state was read are asked for it before the wait.
            if (m_routerUsed && m_firstRouteItem > 1) {
                poller.markUsed(1);
            }
            m_routerUsed = false;
            for (std::size_t i = m_firstRouteItem; i < poller.size(); ++i) {
                auto [route, isMonitor] = m_itemRoutes[i - m_firstRouteItem];
                if (isMonitor) {
                    continue;
                }
                bool* used = kavu::readSocketUsed(*route);
                if (used && *used) {
                    poller.markUsed(i);
                    *used = false;
                }
                // A caller's send may have taken the signal of replies that came meanwhile.
                auto* client = std::get_if<ClientRoute>(route);
                if (client && client->connection.sentDirectly()) {
                    poller.markUsed(i);
                }
            }
            // Rounded up: a wake-up a little early would only spin until the time is due.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                std::min({m_nextHeartbeat, m_nextRetry, m_nextLivenessLook}) -
                std::chrono::steady_clock::now());
            return std::chrono::milliseconds(std::max<long>(0, static_cast<long>(wait.count())));
        },
        [this, &poller](const zmq::pollitem_t* items) { handleReady(poller, items); });
}

void KavuNimbe::Poller::handleReady(util::SocketPoller& poller, const zmq::pollitem_t* items)
{
    // The items as built: a DEALER made during this round is polled from the next.
    if (m_firstRouteItem > 1 && (items[1].revents & ZMQ_POLLIN)) {
        forwardFromEntities();
    }
    if (m_connections.waker->takeRoomMade()) {
        releaseBudgeted();
    }
    {
        // Continuations of the replies read in this round reach their executors together.
        vexa::nimbe::util::DeferralRound round;
        for (std::size_t i = m_firstRouteItem; i < poller.size(); ++i) {
            auto [route, isMonitor] = m_itemRoutes[i - m_firstRouteItem];
            const bool removed = kavu::base(*route).removed;
            auto* client = std::get_if<ClientRoute>(route);
            if ((items[i].revents & ZMQ_POLLOUT) && !removed && client) {
                client->connection.releaseHeld();
            }
            if (!(items[i].revents & ZMQ_POLLIN) || kavu::base(*route).removed) {
                continue;
            }
            if (isMonitor) {
                readMonitor(*route, *client);
                continue;
            }
            // A bounded turn, so that one busy socket cannot starve the others; a turn cut
            // short leaves the socket to be looked at before the next wait.
            const bool left = deliverReadable(*route, 64);
            if (bool* used = kavu::readSocketUsed(*route)) {
                *used = left;
            }
        }
    }
    if (std::chrono::steady_clock::now() >= m_nextHeartbeat) {
        heartbeat();
        m_nextHeartbeat =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_heartbeatIntervalMs);
    }
    if (const auto lookAt = std::chrono::steady_clock::now(); lookAt >= m_nextLivenessLook) {
        lookAtConnections(lookAt);
    }
}

void KavuNimbe::Poller::forwardFromEntities()
{
    // Frames of the DEALERs made by createDealer: [identity, frame 0, frame 1 (, frame 2)].
    // The frame vector and the identity text are reused: no allocation per message.
    auto& frames = m_frames;
    m_routerUsed = true; // unless it is read until nothing is left
    for (int n = 0; n < 1024; ++n) {
        zmq::message_t identity;
        if (!m_router->recv(identity, zmq::recv_flags::dontwait)) {
            m_routerUsed = false;
            return;
        }
        std::size_t count = 0;
        while (m_router->get(zmq::sockopt::rcvmore)) {
            if (count == frames.size()) {
                frames.emplace_back();
            }
            if (!m_router->recv(frames[count], zmq::recv_flags::dontwait)) {
                break;
            }
            ++count;
        }
        m_identityText.assign(static_cast<const char*>(identity.data()), identity.size());
        if (forward(m_identityText, frames.data(), count, nullptr)) {
            m_loop.worked();
        }
    }
}

bool KavuNimbe::Poller::forward(const std::string& identity, zmq::message_t* frames,
                                std::size_t count, std::shared_ptr<SendTicket>* ticket)
{
    // Forwarded unchanged (zero copy) to the route's network socket.
    auto it = m_byIdentity.find(identity);
    if (it == m_byIdentity.end() || kavu::base(*it->second).removed) {
        LOG4CPLUS_WARN(pollerLogger(), "KavuNimbe: dropping a message from unregistered entity "
                                           << util::hexStr(identity));
        if (ticket && *ticket) {
            (*ticket)->lost();
        }
        return false;
    }
    Route& route = *it->second;
    if (count == 0) {
        return false;
    }
    if (auto* client = std::get_if<ClientRoute>(&route)) {
        return client->connection.request(frames, count, ticket);
    }
    auto* publisher = std::get_if<kavu::PublisherRoute>(&route);
    if (!publisher || !publisher->endpoint) {
        return false;
    }
    kavu::PubEndpoints::publish(*publisher->endpoint, publisher->identity, frames, count);
    return true;
}

void KavuNimbe::Poller::releaseBudgeted()
{
    for (auto& route : m_routes) {
        auto* client = std::get_if<ClientRoute>(&route);
        if (client && !client->removed) {
            client->connection.releaseBudgeted();
        }
    }
}

void KavuNimbe::Poller::deliver(Route& route, KavuNimbeEvent event,
                                std::shared_ptr<zmq::socket_t>& socket)
{
    kavu::RouteBase& common = kavu::base(route);
    auto handler = common.handler.lock();
    if (!handler) {
        // The entity is gone without unregistering: drop what it left behind.
        dropRoute(route);
        return;
    }
    try {
        handler->events(socket, event);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: handler of " << common.identity
                                                                 << " threw on event "
                                                                 << static_cast<int>(event) << ": "
                                                                 << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: handler of " << common.identity
                                                                 << " threw on event "
                                                                 << static_cast<int>(event));
    }
    // Releasing the last share here may run the entity's destructor on this thread; it only
    // posts commands, so nothing we iterate over changes.
}

bool KavuNimbe::Poller::deliverReadable(Route& route, int limit)
{
    // A client's callers send on its socket too: not while its replies are read.
    std::optional<kavu::ClientConnection::SocketLock> held;
    auto* client = std::get_if<ClientRoute>(&route);
    if (client) {
        held.emplace(client->connection);
    }
    const kavu::RouteBase& common = kavu::base(route);
    const std::shared_ptr<zmq::socket_t>* routeSocket = kavu::readSocket(route);
    for (int n = 0; n < limit; ++n) {
        if (common.removed || !routeSocket || !*routeSocket || !**routeSocket) {
            return false;
        }
        std::shared_ptr<zmq::socket_t> socket = *routeSocket;
        try {
            if (!util::readahead::begin(*socket)) {
                return false; // none left: the receive left the descriptor armed
            }
        } catch (const zmq::error_t& e) {
            if (e.num() != ETERM) {
                LOG4CPLUS_ERROR(pollerLogger(), "KavuNimbe: receive on " << common.identity
                                                                         << " failed: " << e.what());
            }
            return true;
        }
        m_loop.worked();
        if (client) {
            client->connection.messageRead();
        }
        deliver(route, KavuNimbeEvent::POLLER_READABLE, socket);
        util::readahead::end(*socket);
    }
    return true;
}

void KavuNimbe::Poller::readMonitor(Route& route, ClientRoute& client)
{
    while (auto event = client.connection.nextMonitorEvent()) {
        if (*event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            serverConnected(route, client);
        } else if (*event == ZMQ_EVENT_DISCONNECTED && client.connection.connected()) {
            serverDisconnected(route, client);
        } else if (*event == ZMQ_EVENT_CONNECT_RETRIED && !client.connection.connected()) {
            // An attempt that did not come to a connection (a refused or timed-out connect, a
            // failed handshake) is over; the socket would try again only in weeks.
            client.connection.retryLater();
        }
        if (client.removed) {
            return;
        }
    }
}

void KavuNimbe::Poller::heartbeat()
{
    for (auto& route : m_routes) {
        auto* client = std::get_if<ClientRoute>(&route);
        if (client && !client->removed) {
            // Withdrawn requests that wait for a server would otherwise stay until it comes.
            client->connection.dropWithdrawn();
            std::shared_ptr<zmq::socket_t> socket = client->connection.socket();
            deliver(route, KavuNimbeEvent::HEARTBEAT_REQUEST, socket);
        }
    }
}

void KavuNimbe::Poller::lookAtConnections(std::chrono::steady_clock::time_point now)
{
    m_nextLivenessLook = std::chrono::steady_clock::time_point::max();
    for (auto& route : m_routes) {
        auto* client = std::get_if<ClientRoute>(&route);
        if (!client || client->removed || !client->connection.watched()) {
            continue;
        }
        m_nextLivenessLook = now + m_connections.livenessPeriod;
        if (!client->connection.serverSilent(now)) {
            continue;
        }
        LOG4CPLUS_WARN(pollerLogger(), "KavuNimbe: the server of client "
                                           << client->identity << " at "
                                           << client->connection.address()
                                           << " has sent nothing and taken nothing for "
                                           << client->connection.silence().count()
                                           << " ms: its connection is taken for gone");
        // As when its heartbeat fails: pending calls end "Client disconnected", and a new
        // connection is tried.
        serverDisconnected(route, *client);
    }
}

void KavuNimbe::Poller::dropRoute(Route& route)
{
    kavu::RouteBase& common = kavu::base(route);
    if (common.removed) {
        return;
    }
    common.removed = true;
    m_itemsDirty = true;
    if (!common.identity.empty()) {
        auto it = m_byIdentity.find(common.identity);
        if (it != m_byIdentity.end() && it->second == &route) {
            m_byIdentity.erase(it);
        }
    }
    if (auto* client = std::get_if<ClientRoute>(&route)) {
        // Its entity has closed, or is gone: what waits is failed by its close, if at all.
        client->connection.close();
    } else if (auto* subscriber = std::get_if<kavu::SubscriberRoute>(&route)) {
        // The entity may still hold a share; closing here keeps every socket operation on the
        // poller thread, and a closed socket_t is safe to destroy anywhere.
        subscriber->socket->close();
    } else if (auto* publisher = std::get_if<kavu::PublisherRoute>(&route)) {
        if (publisher->endpoint) {
            m_endpoints.release(publisher->bindAddress, *publisher->endpoint);
            publisher->endpoint = nullptr;
        }
    }
}

void KavuNimbe::Poller::purgeRemoved()
{
    if (!m_itemsDirty) {
        return;
    }
    m_routes.remove_if([](Route& r) { return kavu::base(r).removed; });
}

void KavuNimbe::Poller::retryDue(std::chrono::steady_clock::time_point now)
{
    m_nextRetry = std::chrono::steady_clock::time_point::max();
    for (auto& route : m_routes) {
        auto* client = std::get_if<ClientRoute>(&route);
        if (client && !client->removed) {
            client->connection.retryIfDue(now);
        }
    }
}

void KavuNimbe::Poller::serverConnected(Route& route, ClientRoute& client)
{
    client.connection.serverConnected();
    std::shared_ptr<zmq::socket_t> socket = client.connection.socket();
    deliver(route, KavuNimbeEvent::CONNECTED, socket);
}

void KavuNimbe::Poller::serverDisconnected(Route& route, ClientRoute& client)
{
    {
        // No request goes to the old connection's socket from here on: what comes meanwhile
        // waits for the new one.
        const kavu::ClientConnection::SocketLock held(client.connection);
        // Replies that came before the connection went are the client's still.
        (void)deliverReadable(route, 100000);
        if (client.removed) {
            return;
        }
        // The old socket never connects again; a new one starts empty and tries at once.
        (void)client.connection.open();
    }
    std::shared_ptr<zmq::socket_t> socket = client.connection.socket();
    deliver(route, KavuNimbeEvent::DISCONNECTED, socket);
}

void KavuNimbe::Poller::doRegisterClient(const std::string& identity, const std::string& address,
                                         std::weak_ptr<EventsHandler> handler)
{
    Route& route = m_routes.emplace_back(std::in_place_type<ClientRoute>, m_connections, identity,
                                         address, std::move(handler));
    auto& client = std::get<ClientRoute>(route);
    // Its sender's requests may go straight to the socket once the server is connected.
    if (auto lane = m_lanes.find(identity); lane != m_lanes.end()) {
        client.connection.adopt(std::move(lane->second));
        m_lanes.erase(lane);
    }
    // The client keeps its socket object for good: each connection is made anew inside it.
    (void)client.connection.open();
    m_byIdentity[identity] = &route;
    m_itemsDirty = true;
    std::shared_ptr<zmq::socket_t> handedOver = client.connection.socket();
    deliver(route, KavuNimbeEvent::REGISTERED, handedOver);
}

void KavuNimbe::Poller::doRegisterPublisher(const std::string& bindAddress, const std::string& identity,
                                            std::weak_ptr<EventsHandler> handler)
{
    kavu::PubEndpoint* endpoint = m_endpoints.acquire(bindAddress, identity);
    if (!endpoint) {
        // Refused (the cause is logged): answered as unregistered, so that the publisher fails
        // at once rather than when its wait for REGISTERED ends.
        unregistered(handler, nullptr);
        return;
    }
    Route& route = m_routes.emplace_back(std::in_place_type<kavu::PublisherRoute>, identity,
                                         std::move(handler), bindAddress, endpoint);
    m_byIdentity[identity] = &route;
    std::shared_ptr<zmq::socket_t> none;
    deliver(route, KavuNimbeEvent::REGISTERED, none);
}

void KavuNimbe::Poller::doRegisterSubscriber(const std::string& address, const std::string& topicIdFrame,
                                             std::weak_ptr<EventsHandler> handler)
{
    auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(m_connections.maxMessageSize));
    socket->set(zmq::sockopt::rcvhwm, 100000);
    socket->set(zmq::sockopt::reconnect_ivl, 100);
    socket->set(zmq::sockopt::reconnect_ivl_max, 1000);
    socket->set(zmq::sockopt::subscribe, topicIdFrame);
    socket->connect(address);
    Route& route = m_routes.emplace_back(std::in_place_type<kavu::SubscriberRoute>,
                                         std::move(handler), socket);
    m_itemsDirty = true;
    std::shared_ptr<zmq::socket_t> handedOver = socket;
    deliver(route, KavuNimbeEvent::REGISTERED, handedOver);
}

void KavuNimbe::Poller::doUnregisterByIdentity(const std::string& identity, std::weak_ptr<EventsHandler> handler)
{
    auto it = m_byIdentity.find(identity);
    if (it != m_byIdentity.end()) {
        dropRoute(*it->second);
    }
    unregistered(handler, nullptr);
}

void KavuNimbe::Poller::doUnregisterBySocket(const std::shared_ptr<zmq::socket_t>& socket,
                                             std::weak_ptr<EventsHandler> handler)
{
    for (auto& route : m_routes) {
        const std::shared_ptr<zmq::socket_t>* routeSocket = kavu::readSocket(route);
        if (!kavu::base(route).removed && routeSocket && *routeSocket && *routeSocket == socket) {
            dropRoute(route);
            break;
        }
    }
    unregistered(handler, socket);
}

} // namespace vexa::nimbe
