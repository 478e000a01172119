#include "kavu/KavuNimbeObject.hpp"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu/ConnectionLiveness.hpp"
#include "kavu/KavuServerImpl.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/ReadAhead.hpp"
#include "kavu/SocketPoller.hpp"
#include "nimbe/util/DeferralRound.hpp"
#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe {

namespace {

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavu");
    return instance;
}

std::atomic<std::uint64_t> g_objectCounter{0};

// What may wait in ZeroMQ's own queue of a client's connection, out of reach of a call that
// fails: this many requests, of which those from LARGE_REQUEST_BYTES on take at most
// LARGE_REQUESTS_IN_SOCKET bytes together (one always goes). The rest waits in the route's held
// queue, where a failed call withdraws it. The count is not made smaller: ZeroMQ hands room back
// to the sender every half of it, with a wake-up of the poller each time.
constexpr int CONNECTION_SEND_QUEUE = 1000;
constexpr std::size_t LARGE_REQUEST_BYTES = 1024;
constexpr std::size_t LARGE_REQUESTS_IN_SOCKET = 1024 * 1024;

// The slowest link a client's connection is made for: the ZMTP heartbeat's own time-out, which
// counts whole messages only, lets twice the largest message pass over it (see liveness).
constexpr long SLOWEST_LINK_BYTES_PER_SECOND = 20'000'000 / 8;

// The sockets a middleware's context may have: "kavu.maxSockets", by default half the files the
// process may open, at most what ZeroMQ can count. Each socket takes a file, and a client's
// connection one more beside its three sockets: so the connections of the clients that have
// their sockets can be made too, and a client beyond them is told that it has none, rather than
// waiting in silence for a connection that cannot be made.
int maxSockets(const Nimbe::Properties& props, zmq::context_t& context)
{
    const long limit = context.get(zmq::ctxopt::socket_limit);
    long wanted = limit;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        wanted = static_cast<long>(files.rlim_cur / 2);
    }
    wanted = util::getLongProperty(props, "kavu.maxSockets", wanted);
    return static_cast<int>(std::clamp<long>(wanted, 1, limit));
}

/// Wakes the poller from any thread, ZeroMQ's own included, for as long as anyone holds it: it
/// has an eventfd descriptor of its own, so that it may outlive the poller.
struct PollerWaker
{
    explicit PollerWaker(int eventFd) : m_fd(::dup(eventFd))
    {
        if (m_fd < 0) {
            throw NimbeException(std::string("KavuNimbe: dup failed: ") + std::strerror(errno));
        }
    }
    ~PollerWaker() { ::close(m_fd); }
    PollerWaker(const PollerWaker&) = delete;
    PollerWaker& operator=(const PollerWaker&) = delete;

    /// Room was made in a connection's queue.
    void roomMade()
    {
        m_roomMade.store(true);
        std::uint64_t one = 1;
        (void)::write(m_fd, &one, sizeof(one));
    }
    /// Poller: whether room was made since it last asked.
    bool takeRoomMade() { return m_roomMade.exchange(false); }

private:
    const int m_fd;
    std::atomic<bool> m_roomMade{false};
};

/// The large requests a client's connection holds in ZeroMQ's queue: their bytes, given back by
/// ZeroMQ's thread as it lets each go (to the kernel, or dropped with the connection).
struct SendBudget
{
    explicit SendBudget(std::shared_ptr<PollerWaker> waker) : m_waker(std::move(waker)) {}

    /// Poller: whether a large request of \p size may be handed to the connection now; when not,
    /// the poller is woken once there is room.
    bool admits(std::size_t size)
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
    void charge(std::size_t size) { m_bytes.fetch_add(size); }
    void release(std::size_t size)
    {
        m_bytes.fetch_sub(size);
        if (m_waiting.exchange(false)) {
            m_waker->roomMade();
        }
    }

private:
    bool fits(std::size_t size) const
    {
        const std::size_t bytes = m_bytes.load();
        return bytes == 0 || bytes + size <= LARGE_REQUESTS_IN_SOCKET;
    }

    std::atomic<std::size_t> m_bytes{0};
    std::atomic<bool> m_waiting{false};
    const std::shared_ptr<PollerWaker> m_waker;
};

// A large request's last frame, lent to ZeroMQ: the frame handed over refers to its bytes, and
// ZeroMQ gives it back (releaseLent) once it has let it go.
struct Lent
{
    zmq::message_t frame;
    std::shared_ptr<SendBudget> budget;
    std::size_t size = 0;
    bool charged = false;
};

void releaseLent(void* /*data*/, void* hint)
{
    auto* lent = static_cast<Lent*>(hint);
    if (lent->charged) {
        lent->budget->release(lent->size);
    }
    delete lent;
}

} // namespace

/// Everything the poller thread owns. Only the queue (and its eventfd) is touched by other
/// threads.
struct KavuNimbe::Poller : std::enable_shared_from_this<KavuNimbe::Poller>
{
    enum class Kind
    {
        Client,
        Publisher,
        Subscriber
    };

    struct PubEndpoint
    {
        std::unique_ptr<zmq::socket_t> socket;
        int publishers = 0;
    };

    // A client's request that waits for a connected server.
    struct Held
    {
        std::array<zmq::message_t, KavuSender::MAX_FRAMES> frames;
        std::size_t count = 0;
        std::shared_ptr<SendTicket> ticket;
    };

    // One registration.
    struct Route
    {
        Kind kind = Kind::Client;
        std::string identity;
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket; // client: TCP DEALER; subscriber: SUB
        std::unique_ptr<zmq::socket_t> monitor; // client: socket monitor events
        std::string bindAddress;               // publisher
        PubEndpoint* endpoint = nullptr;       // publisher
        std::string address;                   // client: where its socket connects
        // client: whether its server is connected (handshake done, no disconnection since)
        bool connected = false;
        // client: requests that found no connected server, or a full socket, in the order they
        // came; they leave in that order once it is connected and the socket takes them
        std::deque<Held> held;
        // Whether its socket was used since its state was last read (see SocketPoller).
        bool socketUsed = true;
        // client: the large requests in its connection's queue; made with each connection
        std::shared_ptr<SendBudget> budget;
        // client: its held requests wait for the large ones in its connection to leave (not
        // for room in the socket, which is polled for then)
        bool waitsForBudget = false;
        // client: its connection could not be made (logged once, until it can again)
        bool socketFailed = false;
        // client, not connected: when its next attempt to reach the server is due
        std::chrono::steady_clock::time_point retryAt = std::chrono::steady_clock::time_point::max();
        // client: its TCP connection, once made, watched for bytes moving
        util::ConnectionLiveness liveness;
        bool removed = false;
    };

    // One entry of the queue that other threads fill: a command, or a message of a sender.
    struct Outgoing
    {
        std::function<void()> command;
        std::shared_ptr<const std::string> sender;
        std::array<zmq::message_t, KavuSender::MAX_FRAMES> frames;
        std::size_t count = 0;
        std::shared_ptr<SendTicket> ticket;
    };

    explicit Poller(const Properties& props);
    ~Poller();

    void start();
    void stop();
    void closeSockets();

    // Any thread.
    void post(std::function<void()> command);
    bool enqueue(const std::shared_ptr<const std::string>& sender, zmq::message_t* frames,
                 std::size_t count, std::shared_ptr<SendTicket> ticket);
    void wake();

    // Poller thread.
    void loop();
    void drainQueue();
    void rebuildItems();
    void forwardFromEntities();
    bool forward(const std::string& identity, zmq::message_t* frames, std::size_t count,
                 std::shared_ptr<SendTicket>* ticket);
    // What became of one request offered to its connected server's socket.
    enum class Leave
    {
        Sent,
        Dropped, // withdrawn, or lost to a failed send (logged)
        Refused, // the socket is full; the request is still pending
    };
    Leave leave(Route& route, zmq::message_t* frames, std::size_t count, SendTicket* claim);
    bool sendToServer(Route& route, zmq::message_t* frames, std::size_t count,
                      std::shared_ptr<SendTicket>* ticket);
    void hold(Route& route, zmq::message_t* frames, std::size_t count,
              std::shared_ptr<SendTicket>* ticket);
    void releaseHeld(Route& route);
    void dropWithdrawn(Route& route);
    // A new connection for a client, in place of the one it had: false (logged, tried again
    // later) when ZeroMQ cannot make its sockets.
    bool openClientSocket(Route& route);
    // Another attempt of a client that has not reached its server, on the socket it has.
    void reconnect(Route& route);
    // Releases the held requests of the connections that made room for them.
    void releaseBudgeted();
    void serverConnected(Route& route);
    void serverDisconnected(Route& route);
    void deliver(Route& route, KavuNimbeEvent event, std::shared_ptr<zmq::socket_t>& socket);
    // One POLLER_READABLE per message on the route's socket, at most \p limit; the handler's
    // first readFrame gets the frame read ahead. Returns whether input may be left.
    bool deliverReadable(Route& route, int limit);
    void readMonitor(Route& route);
    // The attempt of \p route failed: the next one comes after the reconnect interval.
    void retryLater(Route& route);
    // Poller thread: new attempts of the routes whose retry is due.
    void retryDue(std::chrono::steady_clock::time_point now);
    void heartbeat();
    // Takes the servers of the connections on which nothing moved for too long for gone.
    void lookAtConnections(std::chrono::steady_clock::time_point now);
    void dropRoute(Route& route);
    void purgeRemoved();

    void doRegisterClient(const std::string& identity, const std::string& address,
                          std::weak_ptr<EventsHandler> handler);
    void doRegisterPublisher(const std::string& bindAddress, const std::string& identity,
                             std::weak_ptr<EventsHandler> handler);
    void doRegisterSubscriber(const std::string& address, const std::string& topicIdFrame,
                              std::weak_ptr<EventsHandler> handler);
    void doUnregisterByIdentity(const std::string& identity, std::weak_ptr<EventsHandler> handler);
    void doUnregisterBySocket(const std::shared_ptr<zmq::socket_t>& socket,
                              std::weak_ptr<EventsHandler> handler);

    Properties m_properties;
    zmq::context_t m_context;
    std::string m_inprocAddress;
    std::unique_ptr<zmq::socket_t> m_router; // entity DEALERs connect here
    int m_wakeFd = -1;
    std::atomic<std::uint64_t> m_dealerCounter{0};
    std::uint64_t m_monitorCounter = 0;
    long m_maxMessageSize;
    long m_heartbeatIntervalMs;
    long m_zmtpHeartbeatMs;
    // Silence after which a connected server is taken for gone (0: never, without heartbeats),
    // how often connections are looked at, and the ZMTP heartbeat's own time-out.
    std::chrono::milliseconds m_livenessTimeout{0};
    std::chrono::milliseconds m_livenessPeriod{250};
    long m_zmtpTimeoutMs = 0;
    long m_reconnectIntervalMs;
    long m_connectTimeoutMs;
    std::size_t m_queueCapacity;
    std::chrono::microseconds m_spinBudget;
    std::shared_ptr<PollerWaker> m_waker;

    // The queue: commands and messages in the order they were given. Only messages count
    // against the capacity: a registration or unregistration is never refused.
    std::mutex m_queueMutex;
    std::vector<Outgoing> m_queue;
    std::size_t m_queuedMessages = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    // Poller thread only.
    std::list<Route> m_routes;
    std::unordered_map<std::string, Route*> m_byIdentity;
    std::unordered_map<std::string, PubEndpoint> m_endpoints;
    util::SocketPoller m_socketPoller;
    // (route, is monitor) per item from m_firstRouteItem on.
    std::vector<std::pair<Route*, bool>> m_itemRoutes;
    bool m_itemsDirty = true;
    // The inproc ROUTER is polled only once a DEALER was made for it: every ZeroMQ socket in
    // the poll costs system calls on each round.
    bool m_routerPolled = false;
    // Whether the inproc ROUTER was left with messages to read.
    bool m_routerUsed = false;
    std::size_t m_firstRouteItem = 1;
    std::vector<zmq::message_t> m_frames;
    std::string m_identityText;
    std::chrono::steady_clock::time_point m_nextHeartbeat;
    // The next look at the connections (max while none is watched).
    std::chrono::steady_clock::time_point m_nextLivenessLook =
        std::chrono::steady_clock::time_point::max();
    // The earliest retryAt of the client routes (max when none is due).
    std::chrono::steady_clock::time_point m_nextRetry = std::chrono::steady_clock::time_point::max();
    // The entries being carried out; swapped with m_queue, so that neither allocates once warm.
    std::vector<Outgoing> m_draining;
    // Whether the last round moved a message: only then is the next poll preceded by a spin.
    bool m_active = false;
};

KavuNimbe::Poller::Poller(const Properties& props)
    : m_properties(props), m_context(1),
      m_maxMessageSize(util::getLongProperty(props, "kavu.maxMessageSize", 64L * 1024 * 1024)),
      m_heartbeatIntervalMs(util::getLongProperty(props, "kavu.heartbeatIntervalMs", 1000)),
      m_zmtpHeartbeatMs(util::getLongProperty(props, "kavu.zmtpHeartbeatMs", 1000)),
      m_reconnectIntervalMs(
          std::max(1L, util::getLongProperty(props, "kavu.reconnectIntervalMs", 100))),
      m_connectTimeoutMs(std::max(1L, util::getLongProperty(props, "kavu.connectTimeoutMs", 5000))),
      m_queueCapacity(static_cast<std::size_t>(
          std::max(1L, util::getLongProperty(props, "kavu.sendQueueCapacity", 100000)))),
      m_spinBudget(util::pollerSpinBudget(props))
{
    if (m_heartbeatIntervalMs <= 0) {
        m_heartbeatIntervalMs = 1000;
    }
    if (m_zmtpHeartbeatMs > 0) {
        // Pings go out every interval, and a live server answers each at once, unless a reply
        // is on its way to the client (its bytes arrive then) or a request on its way to the
        // server holds the pings up (the server takes its bytes then). Three intervals without
        // either take the server for gone (see ConnectionLiveness). ZMTP's own time-out, whose
        // pings and answers wait behind the message under way, lets a message of the largest
        // size pass twice over the slowest link beyond that, and so only bounds a connection
        // the kernel tells nothing of.
        m_livenessTimeout = std::chrono::milliseconds(3 * m_zmtpHeartbeatMs);
        m_livenessPeriod = std::clamp(m_livenessTimeout / 4, std::chrono::milliseconds(1),
                                      std::chrono::milliseconds(250));
        // No limit on the size: 2 GiB stands for it.
        const long long largest =
            m_maxMessageSize > 0 ? m_maxMessageSize : std::numeric_limits<int>::max();
        m_zmtpTimeoutMs = static_cast<long>(std::min<long long>(
            std::numeric_limits<int>::max(),
            3LL * m_zmtpHeartbeatMs + 2 * largest * 1000 / SLOWEST_LINK_BYTES_PER_SECOND));
    }
    m_context.set(zmq::ctxopt::blocky, 0);
    // Before the first socket: the context counts its sockets from then on.
    m_context.set(zmq::ctxopt::max_sockets, maxSockets(props, m_context));
    m_inprocAddress = "inproc://kavu-entities-" + std::to_string(++g_objectCounter);
    m_router = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::router);
    m_router->set(zmq::sockopt::linger, 0);
    // Entities send without waiting; a deep queue keeps bursts from being refused.
    m_router->set(zmq::sockopt::rcvhwm, 100000);
    m_router->bind(m_inprocAddress);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        throw NimbeException(std::string("KavuNimbe: eventfd failed: ") + std::strerror(errno));
    }
    m_waker = std::make_shared<PollerWaker>(m_wakeFd);
}

void KavuNimbe::Poller::start()
{
    m_nextHeartbeat =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_heartbeatIntervalMs);
    // The thread shares the poller: when the middleware's last owner lets go inside a handler,
    // on this very thread, the poller lives on until the loop has unwound.
    m_thread = std::thread([self = shared_from_this()] {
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
        if (route.monitor) {
            route.monitor->close();
        }
        if (route.socket) {
            route.socket->close();
        }
    }
    m_routes.clear();
    m_byIdentity.clear();
    for (auto& [address, endpoint] : m_endpoints) {
        endpoint.socket->close();
    }
    m_endpoints.clear();
    m_router->close();
}

KavuNimbe::Poller::~Poller()
{
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

void KavuNimbe::Poller::wake()
{
    std::uint64_t one = 1;
    (void)::write(m_wakeFd, &one, sizeof(one));
}

// The eventfd is written only when an entry lands in an empty queue: the poller resets it
// before it takes the queue, so an entry that comes after finds the queue empty and wakes it
// again, and one that comes before is taken with the rest.
void KavuNimbe::Poller::post(std::function<void()> command)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        wasEmpty = m_queue.empty();
        m_queue.emplace_back().command = std::move(command);
    }
    if (wasEmpty) {
        wake();
    }
}

bool KavuNimbe::Poller::enqueue(const std::shared_ptr<const std::string>& sender,
                                zmq::message_t* frames, std::size_t count,
                                std::shared_ptr<SendTicket> ticket)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queuedMessages >= m_queueCapacity) {
            return false;
        }
        wasEmpty = m_queue.empty();
        Outgoing& entry = m_queue.emplace_back();
        entry.sender = sender;
        for (std::size_t i = 0; i < count; ++i) {
            entry.frames[i].move(frames[i]);
        }
        entry.count = count;
        entry.ticket = std::move(ticket);
        ++m_queuedMessages;
    }
    if (wasEmpty) {
        wake();
    }
    return true;
}

void KavuNimbe::Poller::drainQueue()
{
    std::uint64_t count = 0;
    (void)::read(m_wakeFd, &count, sizeof(count));
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_draining.swap(m_queue);
        m_queuedMessages = 0;
    }
    for (auto& entry : m_draining) {
        if (entry.command) {
            try {
                entry.command();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger(), "KavuNimbe: command failed: " << e.what());
            }
        } else if (forward(*entry.sender, entry.frames.data(), entry.count, &entry.ticket)) {
            m_active = true;
        }
    }
    m_draining.clear();
    // A burst is not worth keeping memory for.
    if (m_draining.capacity() > 4096) {
        m_draining.shrink_to_fit();
    }
}

void KavuNimbe::Poller::rebuildItems()
{
    std::vector<zmq::pollitem_t> items;
    m_itemRoutes.clear();
    items.push_back({nullptr, m_wakeFd, ZMQ_POLLIN, 0});
    if (m_routerPolled) {
        items.push_back({m_router->handle(), 0, ZMQ_POLLIN, 0});
    }
    m_firstRouteItem = items.size();
    for (auto& route : m_routes) {
        if (route.removed) {
            continue;
        }
        if (route.socket && *route.socket) {
            // Held requests wait for a connection, or, once connected, for room in the socket.
            const bool waitsForRoom =
                route.connected && !route.held.empty() && !route.waitsForBudget;
            const short events = waitsForRoom ? (ZMQ_POLLIN | ZMQ_POLLOUT) : ZMQ_POLLIN;
            items.push_back({route.socket->handle(), 0, events, 0});
            m_itemRoutes.emplace_back(&route, false);
        }
        if (route.monitor) {
            items.push_back({route.monitor->handle(), 0, ZMQ_POLLIN, 0});
            m_itemRoutes.emplace_back(&route, true);
        }
    }
    m_socketPoller.reset(items.data(), items.size());
    m_itemsDirty = false;
}

void KavuNimbe::Poller::loop()
{
    while (!m_stopping) {
        if (m_itemsDirty) {
            rebuildItems();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= m_nextRetry) {
            retryDue(now);
            if (m_itemsDirty) {
                rebuildItems();
            }
        }
        // Rounded up: a wake-up a little early would only spin until the time is due.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min({m_nextHeartbeat, m_nextRetry, m_nextLivenessLook}) - now);
        long timeout = std::max<long>(0, static_cast<long>(wait.count()));
        // Only the sockets used since their state was read are asked for it before the wait.
        if (m_routerUsed && m_firstRouteItem > 1) {
            m_socketPoller.markUsed(1);
        }
        m_routerUsed = false;
        for (std::size_t i = m_firstRouteItem; i < m_socketPoller.size(); ++i) {
            auto [route, isMonitor] = m_itemRoutes[i - m_firstRouteItem];
            if (!isMonitor && route->socketUsed) {
                m_socketPoller.markUsed(i);
                route->socketUsed = false;
            }
        }
        try {
            const auto spin = m_active ? m_spinBudget : std::chrono::microseconds(0);
            m_active = false;
            m_socketPoller.poll(spin, std::chrono::milliseconds(timeout));
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) {
                break;
            }
            if (e.num() != EINTR) {
                LOG4CPLUS_ERROR(logger(), "KavuNimbe: poll failed code:" << e.num() << " msg:" << e.what());
            }
            continue;
        }
        if (m_stopping) {
            break;
        }
        const zmq::pollitem_t* items = m_socketPoller.items();
        // The items as built: a DEALER made during this round is polled from the next.
        if (m_firstRouteItem > 1 && (items[1].revents & ZMQ_POLLIN)) {
            forwardFromEntities();
        }
        // Entities' messages before the network's: a request leaves before replies are read.
        if (items[0].revents & ZMQ_POLLIN) {
            drainQueue();
        }
        if (m_waker->takeRoomMade()) {
            releaseBudgeted();
        }
        // Continuations of the replies read in this round reach their executors together.
        vexa::nimbe::util::DeferralRound round;
        for (std::size_t i = m_firstRouteItem; i < m_socketPoller.size(); ++i) {
            auto [route, isMonitor] = m_itemRoutes[i - m_firstRouteItem];
            if ((items[i].revents & ZMQ_POLLOUT) && !route->removed) {
                releaseHeld(*route);
            }
            if (!(items[i].revents & ZMQ_POLLIN) || route->removed) {
                continue;
            }
            if (isMonitor) {
                readMonitor(*route);
                continue;
            }
            // A bounded turn, so that one busy socket cannot starve the others; a turn cut
            // short leaves the socket to be looked at before the next wait.
            route->socketUsed = deliverReadable(*route, 64);
        }
        if (std::chrono::steady_clock::now() >= m_nextHeartbeat) {
            heartbeat();
            m_nextHeartbeat = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(m_heartbeatIntervalMs);
        }
        if (const auto lookAt = std::chrono::steady_clock::now(); lookAt >= m_nextLivenessLook) {
            lookAtConnections(lookAt);
        }
        purgeRemoved();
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
            m_active = true;
        }
    }
}

namespace
{

enum class SendResult
{
    Sent,
    WouldBlock, // nothing was taken
    Failed,     // logged; the message is lost
};

// One whole message on \p target without waiting. ZeroMQ queues a multipart message whole or
// not at all: once the first frame is accepted the rest are too.
SendResult sendWhole(zmq::socket_t& target, zmq::message_t* frames, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto flags = zmq::send_flags::dontwait;
        if (i + 1 < count) {
            flags = flags | zmq::send_flags::sndmore;
        }
        try {
            if (!target.send(frames[i], flags)) {
                return i == 0 ? SendResult::WouldBlock : SendResult::Failed;
            }
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(),
                            "KavuNimbe: forward failed code:" << e.num() << " msg:" << e.what());
            return SendResult::Failed;
        }
    }
    return SendResult::Sent;
}

} // namespace

bool KavuNimbe::Poller::forward(const std::string& identity, zmq::message_t* frames,
                                std::size_t count, std::shared_ptr<SendTicket>* ticket)
{
    // Forwarded unchanged (zero copy) to the route's network socket.
    auto it = m_byIdentity.find(identity);
    if (it == m_byIdentity.end() || it->second->removed) {
        LOG4CPLUS_WARN(logger(), "KavuNimbe: dropping a message from unregistered entity "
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
    if (route.kind == Kind::Client) {
        if (count == 2 && frames[1].size() == 0) {
            // A heartbeat: the connection itself is watched by ZMTP heartbeats, so it stays here.
            return false;
        }
        if (!route.socket) {
            if (ticket && *ticket) {
                (*ticket)->lost();
            }
            return false;
        }
        if (!route.connected || !route.held.empty()) {
            // No server to take it, or behind the requests that wait already: one sender's
            // requests leave in order.
            hold(route, frames, count, ticket);
            return true;
        }
        return sendToServer(route, frames, count, ticket);
    }
    if (route.kind != Kind::Publisher || !route.endpoint) {
        return false;
    }
    if (sendWhole(*route.endpoint->socket, frames, count) == SendResult::WouldBlock) {
        LOG4CPLUS_WARN(logger(), "KavuNimbe: send queue of " << route.identity
                                                             << " is full, message dropped");
    }
    return true;
}

KavuNimbe::Poller::Leave KavuNimbe::Poller::leave(Route& route, zmq::message_t* frames,
                                                  std::size_t count, SendTicket* claim)
{
    if (claim && !claim->beginSend()) {
        return Leave::Dropped; // its call has failed: it must not reach the server any more
    }
    zmq::message_t& last = frames[count - 1];
    const std::size_t size = last.size();
    const bool large = route.budget && count == KavuSender::MAX_FRAMES && size >= LARGE_REQUEST_BYTES;
    if (large && !route.budget->admits(size)) {
        // The large requests in the connection's queue leave first: until then this one stays
        // where its call can still withdraw it.
        if (!route.waitsForBudget) {
            route.waitsForBudget = true;
            m_itemsDirty = true;
        }
        if (claim) {
            claim->refused();
            return claim->settledUnsent() ? Leave::Dropped : Leave::Refused;
        }
        return Leave::Refused;
    }
    if (route.waitsForBudget) {
        route.waitsForBudget = false;
        m_itemsDirty = true;
    }
    Lent* lent = nullptr;
    if (large) {
        lent = new Lent{std::move(last), route.budget, size, true};
        try {
            last = zmq::message_t(lent->frame.data(), size, releaseLent, lent);
            route.budget->charge(size);
        } catch (const zmq::error_t&) {
            // Not lent: it goes as it is, uncounted.
            last = std::move(lent->frame);
            lent->charged = false;
            delete lent;
            lent = nullptr;
        }
    }
    route.socketUsed = true;
    const SendResult result = sendWhole(*route.socket, frames, count);
    if (lent && result == SendResult::WouldBlock) {
        // Not taken: the frame is the request's again.
        lent->charged = false;
        route.budget->release(size);
        zmq::message_t handedBack(std::move(last));
        last = std::move(lent->frame);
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

bool KavuNimbe::Poller::sendToServer(Route& route, zmq::message_t* frames, std::size_t count,
                                     std::shared_ptr<SendTicket>* ticket)
{
    switch (leave(route, frames, count, ticket ? ticket->get() : nullptr)) {
    case Leave::Sent:
        return true;
    case Leave::Dropped:
        return false;
    case Leave::Refused:
        break;
    }
    hold(route, frames, count, ticket);
    return true;
}

void KavuNimbe::Poller::hold(Route& route, zmq::message_t* frames, std::size_t count,
                             std::shared_ptr<SendTicket>* ticket)
{
    if (ticket && *ticket && (*ticket)->settledUnsent()) {
        return;
    }
    if (route.held.size() >= m_queueCapacity) {
        // A client's pending requests are fewer (its sender counts them): the rest have failed.
        dropWithdrawn(route);
    }
    if (route.held.size() >= m_queueCapacity) {
        LOG4CPLUS_WARN(logger(), "KavuNimbe: " << route.held.size() << " requests of "
                                               << route.identity
                                               << " wait for a server already, request dropped");
        if (ticket && *ticket) {
            (*ticket)->lost();
        }
        return;
    }
    if (route.held.empty()) {
        m_itemsDirty = true; // once connected, its socket is polled for room
    }
    Held& held = route.held.emplace_back();
    for (std::size_t i = 0; i < count; ++i) {
        held.frames[i].move(frames[i]);
    }
    held.count = count;
    if (ticket) {
        held.ticket = std::move(*ticket);
    }
}

void KavuNimbe::Poller::releaseHeld(Route& route)
{
    if (!route.connected) {
        return;
    }
    while (!route.held.empty() && route.socket && *route.socket) {
        Held& held = route.held.front();
        const Leave left = leave(route, held.frames.data(), held.count, held.ticket.get());
        if (left == Leave::Refused) {
            break; // the socket is full: the rest waits for room
        }
        route.held.pop_front();
        m_active = m_active || left == Leave::Sent;
    }
    if (route.held.empty()) {
        m_itemsDirty = true;
    }
}

void KavuNimbe::Poller::releaseBudgeted()
{
    for (auto& route : m_routes) {
        if (route.waitsForBudget && !route.removed) {
            releaseHeld(route);
        }
    }
}

void KavuNimbe::Poller::dropWithdrawn(Route& route)
{
    if (route.held.empty()) {
        return;
    }
    route.held.erase(
        std::remove_if(route.held.begin(), route.held.end(),
                       [](const Held& held) { return held.ticket && held.ticket->settledUnsent(); }),
        route.held.end());
    if (route.held.empty()) {
        m_itemsDirty = true;
    }
}

void KavuNimbe::Poller::deliver(Route& route, KavuNimbeEvent event, std::shared_ptr<zmq::socket_t>& socket)
{
    auto handler = route.handler.lock();
    if (!handler) {
        // The entity is gone without unregistering: drop what it left behind.
        dropRoute(route);
        return;
    }
    try {
        handler->events(socket, event);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "KavuNimbe: handler of " << route.identity << " threw on event "
                                                           << static_cast<int>(event) << ": " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "KavuNimbe: handler of " << route.identity << " threw on event "
                                                           << static_cast<int>(event));
    }
    // Releasing the last share here may run the entity's destructor on this thread; it only
    // posts commands, so nothing we iterate over changes.
}

bool KavuNimbe::Poller::deliverReadable(Route& route, int limit)
{
    for (int n = 0; n < limit; ++n) {
        if (route.removed || !route.socket || !*route.socket) {
            return false;
        }
        std::shared_ptr<zmq::socket_t> socket = route.socket;
        try {
            if (!util::readahead::begin(*socket)) {
                return false; // none left: the receive left the descriptor armed
            }
        } catch (const zmq::error_t& e) {
            if (e.num() != ETERM) {
                LOG4CPLUS_ERROR(logger(), "KavuNimbe: receive on " << route.identity
                                                                   << " failed: " << e.what());
            }
            return true;
        }
        m_active = true;
        deliver(route, KavuNimbeEvent::POLLER_READABLE, socket);
        util::readahead::end(*socket);
    }
    return true;
}

void KavuNimbe::Poller::readMonitor(Route& route)
{
    for (;;) {
        zmq::message_t eventFrame;
        if (!route.monitor->recv(eventFrame, zmq::recv_flags::dontwait)) {
            return;
        }
        zmq::message_t addressFrame;
        if (route.monitor->get(zmq::sockopt::rcvmore)) {
            (void)route.monitor->recv(addressFrame, zmq::recv_flags::dontwait);
        }
        if (eventFrame.size() < sizeof(std::uint16_t)) {
            continue;
        }
        std::uint16_t event = 0;
        std::memcpy(&event, eventFrame.data(), sizeof(event));
        if (event == ZMQ_EVENT_CONNECTED || event == ZMQ_EVENT_DISCONNECTED) {
            route.liveness.forget();
        }
        if (event == ZMQ_EVENT_CONNECTED && m_livenessTimeout.count() > 0 &&
            eventFrame.size() >= sizeof(std::uint16_t) + sizeof(std::uint32_t)) {
            // The value is the descriptor of the TCP connection just made.
            std::uint32_t fd = 0;
            std::memcpy(&fd, static_cast<const char*>(eventFrame.data()) + sizeof(event),
                        sizeof(fd));
            const auto now = std::chrono::steady_clock::now();
            route.liveness.watch(static_cast<int>(fd), now);
            m_nextLivenessLook = std::min(m_nextLivenessLook, now + m_livenessPeriod);
        } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            serverConnected(route);
        } else if (event == ZMQ_EVENT_DISCONNECTED && route.connected) {
            serverDisconnected(route);
        } else if (event == ZMQ_EVENT_CONNECT_RETRIED && !route.connected) {
            // An attempt that did not come to a connection (a refused or timed-out connect, a
            // failed handshake) is over; the socket would try again only in weeks.
            retryLater(route);
        }
        if (route.removed) {
            return;
        }
    }
}

void KavuNimbe::Poller::heartbeat()
{
    for (auto& route : m_routes) {
        if (route.kind == Kind::Client && !route.removed && route.socket) {
            // Withdrawn requests that wait for a server would otherwise stay until it comes.
            dropWithdrawn(route);
            std::shared_ptr<zmq::socket_t> socket = route.socket;
            deliver(route, KavuNimbeEvent::HEARTBEAT_REQUEST, socket);
        }
    }
}

void KavuNimbe::Poller::lookAtConnections(std::chrono::steady_clock::time_point now)
{
    m_nextLivenessLook = std::chrono::steady_clock::time_point::max();
    for (auto& route : m_routes) {
        if (route.kind != Kind::Client || route.removed || !route.liveness.watching()) {
            continue;
        }
        m_nextLivenessLook = now + m_livenessPeriod;
        // Before the handshake the attempt's own deadline (retryAt) bounds it. A descriptor
        // that ZeroMQ has closed, whose DISCONNECTED is not read yet, may stand for another
        // file by now: the verdict on it is then that of a connection gone anyway.
        if (!route.connected || !route.liveness.silent(now, m_livenessTimeout)) {
            continue;
        }
        LOG4CPLUS_WARN(logger(), "KavuNimbe: the server of client "
                                     << route.identity << " at " << route.address
                                     << " has sent nothing and taken nothing for "
                                     << route.liveness.silence().count()
                                     << " ms: its connection is taken for gone");
        // As when its heartbeat fails: pending calls end "Client disconnected", and a new
        // connection is tried.
        serverDisconnected(route);
    }
}

void KavuNimbe::Poller::dropRoute(Route& route)
{
    if (route.removed) {
        return;
    }
    route.removed = true;
    // Its entity has closed, or is gone: what waits is failed by its close, if at all.
    for (Held& held : route.held) {
        if (held.ticket) {
            held.ticket->abandon();
        }
    }
    route.held.clear();
    m_itemsDirty = true;
    if (!route.identity.empty()) {
        auto it = m_byIdentity.find(route.identity);
        if (it != m_byIdentity.end() && it->second == &route) {
            m_byIdentity.erase(it);
        }
    }
    if (route.monitor) {
        if (route.socket && *route.socket) {
            zmq_socket_monitor(route.socket->handle(), nullptr, 0);
        }
        route.monitor->close();
    }
    if (route.socket) {
        // The entity may still hold a share; closing here keeps every socket operation on the
        // poller thread, and a closed socket_t is safe to destroy anywhere.
        route.socket->close();
    }
    if (route.endpoint) {
        if (--route.endpoint->publishers == 0) {
            route.endpoint->socket->close();
            m_endpoints.erase(route.bindAddress);
        }
        route.endpoint = nullptr;
    }
}

void KavuNimbe::Poller::purgeRemoved()
{
    if (!m_itemsDirty) {
        return;
    }
    m_routes.remove_if([](const Route& r) { return r.removed; });
}

void KavuNimbe::Poller::doRegisterClient(const std::string& identity, const std::string& address,
                                         std::weak_ptr<EventsHandler> handler)
{
    Route& route = m_routes.emplace_back();
    route.kind = Kind::Client;
    route.identity = identity;
    route.handler = std::move(handler);
    route.address = address;
    // The client keeps this socket object for good: each connection is made anew inside it.
    route.socket = std::make_shared<zmq::socket_t>();
    (void)openClientSocket(route);
    m_byIdentity[identity] = &route;
    m_itemsDirty = true;
    std::shared_ptr<zmq::socket_t> handedOver = route.socket;
    deliver(route, KavuNimbeEvent::REGISTERED, handedOver);
}

// A client's connection to its server: a DEALER with its monitor, connecting, in the socket
// object the client reads. The connection it had goes first, with whatever waits in it, so that
// its sockets are free for the new one.
bool KavuNimbe::Poller::openClientSocket(Route& route)
{
    if (route.monitor) {
        if (*route.socket) {
            zmq_socket_monitor(route.socket->handle(), nullptr, 0);
        }
        route.monitor->close();
        route.monitor.reset();
    }
    route.socket->close();
    route.connected = false;
    route.liveness.forget();
    route.budget.reset();
    route.waitsForBudget = false;
    route.socketUsed = true;
    m_itemsDirty = true;
    try {
        zmq::socket_t socket(m_context, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(m_maxMessageSize));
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
        socket.set(zmq::sockopt::connect_timeout, static_cast<int>(m_connectTimeoutMs));
        if (m_zmtpHeartbeatMs > 0) {
            socket.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(m_zmtpHeartbeatMs));
            socket.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(m_zmtpTimeoutMs));
            socket.set(zmq::sockopt::heartbeat_ttl, static_cast<int>(3 * m_zmtpHeartbeatMs));
        }
        const std::string monitorAddress =
            m_inprocAddress + "-monitor-" + std::to_string(++m_monitorCounter);
        if (zmq_socket_monitor(socket.handle(), monitorAddress.c_str(),
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                   ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
            throw zmq::error_t();
        }
        auto monitor = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        monitor->connect(monitorAddress);
        socket.connect(route.address);
        route.monitor = std::move(monitor);
        *route.socket = std::move(socket);
    } catch (const zmq::error_t& e) {
        // Out of sockets or descriptors, most likely: the client waits as if its server were
        // away, and the next attempt comes after the reconnect interval.
        if (!route.socketFailed) {
            route.socketFailed = true;
            LOG4CPLUS_ERROR(logger(), "KavuNimbe: no connection for client "
                                          << route.identity << " to " << route.address
                                          << " (its socket cannot be made: " << e.what()
                                          << "); trying again every " << m_reconnectIntervalMs
                                          << " ms");
        }
        retryLater(route);
        return false;
    }
    if (route.socketFailed) {
        route.socketFailed = false;
        LOG4CPLUS_INFO(logger(), "KavuNimbe: client " << route.identity << " has its socket again");
    }
    route.budget = std::make_shared<SendBudget>(m_waker);
    // Should the attempt end without a word (an address that does not resolve gives none), the
    // next one comes anyway.
    route.retryAt = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(m_connectTimeoutMs + m_reconnectIntervalMs);
    m_nextRetry = std::min(m_nextRetry, route.retryAt);
    return true;
}

void KavuNimbe::Poller::reconnect(Route& route)
{
    if (!*route.socket || !route.monitor) {
        (void)openClientSocket(route);
        return;
    }
    // The socket has connected nowhere since it was made: it holds nothing to send, and a new
    // attempt on it costs no socket.
    try {
        route.socket->disconnect(route.address);
        route.socket->connect(route.address);
    } catch (const zmq::error_t&) {
        // The attempt could not be ended or made again on it: a new socket then.
        (void)openClientSocket(route);
        return;
    }
    route.retryAt = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(m_connectTimeoutMs + m_reconnectIntervalMs);
    m_nextRetry = std::min(m_nextRetry, route.retryAt);
}

void KavuNimbe::Poller::retryLater(Route& route)
{
    route.retryAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_reconnectIntervalMs);
    m_nextRetry = std::min(m_nextRetry, route.retryAt);
}

void KavuNimbe::Poller::retryDue(std::chrono::steady_clock::time_point now)
{
    m_nextRetry = std::chrono::steady_clock::time_point::max();
    for (auto& route : m_routes) {
        if (route.removed || route.kind != Kind::Client || route.connected) {
            continue;
        }
        if (route.retryAt <= now) {
            reconnect(route);
        }
        m_nextRetry = std::min(m_nextRetry, route.retryAt);
    }
}

void KavuNimbe::Poller::serverConnected(Route& route)
{
    route.connected = true;
    route.retryAt = std::chrono::steady_clock::time_point::max();
    m_itemsDirty = true;
    // What waited for the server leaves before anything the client sends on hearing of it.
    releaseHeld(route);
    std::shared_ptr<zmq::socket_t> socket = route.socket;
    deliver(route, KavuNimbeEvent::CONNECTED, socket);
}

void KavuNimbe::Poller::serverDisconnected(Route& route)
{
    // Replies that came before the connection went are the client's still.
    (void)deliverReadable(route, 100000);
    if (route.removed) {
        return;
    }
    // The old socket never connects again; a new one starts empty and tries at once.
    (void)openClientSocket(route);
    std::shared_ptr<zmq::socket_t> socket = route.socket;
    deliver(route, KavuNimbeEvent::DISCONNECTED, socket);
}

void KavuNimbe::Poller::doRegisterPublisher(const std::string& bindAddress, const std::string& identity,
                                            std::weak_ptr<EventsHandler> handler)
{
    auto it = m_endpoints.find(bindAddress);
    if (it == m_endpoints.end()) {
        PubEndpoint endpoint;
        endpoint.socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::pub);
        endpoint.socket->set(zmq::sockopt::linger, 0);
        endpoint.socket->set(zmq::sockopt::sndhwm, 100000);
        try {
            endpoint.socket->bind(bindAddress);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(), "KavuNimbe: cannot bind publisher " << identity << " to "
                                                                          << bindAddress << " code:" << e.num()
                                                                          << " msg:" << e.what());
            return;
        }
        it = m_endpoints.emplace(bindAddress, std::move(endpoint)).first;
    }
    ++it->second.publishers;
    Route& route = m_routes.emplace_back();
    route.kind = Kind::Publisher;
    route.identity = identity;
    route.handler = std::move(handler);
    route.bindAddress = bindAddress;
    route.endpoint = &it->second;
    m_byIdentity[identity] = &route;
    std::shared_ptr<zmq::socket_t> none;
    deliver(route, KavuNimbeEvent::REGISTERED, none);
}

void KavuNimbe::Poller::doRegisterSubscriber(const std::string& address, const std::string& topicIdFrame,
                                             std::weak_ptr<EventsHandler> handler)
{
    Route& route = m_routes.emplace_back();
    route.kind = Kind::Subscriber;
    route.handler = std::move(handler);
    auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(m_maxMessageSize));
    socket->set(zmq::sockopt::rcvhwm, 100000);
    socket->set(zmq::sockopt::reconnect_ivl, 100);
    socket->set(zmq::sockopt::reconnect_ivl_max, 1000);
    socket->set(zmq::sockopt::subscribe, topicIdFrame);
    socket->connect(address);
    route.socket = socket;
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
    if (auto h = handler.lock()) {
        std::shared_ptr<zmq::socket_t> none;
        try {
            h->events(none, KavuNimbeEvent::UNREGISTERED);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "KavuNimbe: handler threw on UNREGISTERED: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "KavuNimbe: handler threw on UNREGISTERED");
        }
    }
}

void KavuNimbe::Poller::doUnregisterBySocket(const std::shared_ptr<zmq::socket_t>& socket,
                                             std::weak_ptr<EventsHandler> handler)
{
    for (auto& route : m_routes) {
        if (!route.removed && route.socket && route.socket == socket) {
            dropRoute(route);
            break;
        }
    }
    if (auto h = handler.lock()) {
        std::shared_ptr<zmq::socket_t> s = socket;
        try {
            h->events(s, KavuNimbeEvent::UNREGISTERED);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "KavuNimbe: handler threw on UNREGISTERED: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "KavuNimbe: handler threw on UNREGISTERED");
        }
    }
}

// ---------------------------------------------------------------------------------------------

KavuNimbe::KavuNimbe(const Properties& properties)
    : m_poller(std::make_shared<Poller>(properties))
{
    m_poller->start();
}

KavuNimbe::~KavuNimbe()
{
    m_poller->stop();
}

zmq::context_t& KavuNimbe::context()
{
    return m_poller->m_context;
}

const Nimbe::Properties& KavuNimbe::properties() const
{
    return m_poller->m_properties;
}

std::shared_ptr<KavuNimbe> KavuNimbe::sharedKavu()
{
    return std::static_pointer_cast<KavuNimbe>(shared_from_this());
}

std::unique_ptr<zmq::socket_t> KavuNimbe::createDealer()
{
    auto dealer = std::make_unique<zmq::socket_t>(m_poller->m_context, zmq::socket_type::dealer);
    const std::string identity = "kavu-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                                 std::to_string(++m_poller->m_dealerCounter);
    dealer->set(zmq::sockopt::routing_id, identity);
    dealer->set(zmq::sockopt::linger, 0);
    dealer->set(zmq::sockopt::sndhwm, 100000);
    dealer->connect(m_poller->m_inprocAddress);
    // Queued before anything the DEALER sends can be waiting for the poller.
    Poller* p = m_poller.get();
    p->post([p] {
        p->m_routerPolled = true;
        p->m_itemsDirty = true;
    });
    return dealer;
}

std::unique_ptr<KavuSender> KavuNimbe::createSender()
{
    std::string identity = "kavu-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                           std::to_string(++m_poller->m_dealerCounter);
    return std::unique_ptr<KavuSender>(new KavuSender(m_poller, std::move(identity)));
}

KavuSender::KavuSender(std::shared_ptr<KavuNimbe::Poller> poller, std::string identity)
    : m_poller(std::move(poller)),
      m_identity(std::make_shared<const std::string>(std::move(identity))),
      m_ticketOwner(std::make_shared<SendTicket::Owner>())
{
}

void KavuSender::setLossHandler(std::function<void(std::int64_t)> onLost)
{
    m_ticketOwner->onLost = std::move(onLost);
}

std::shared_ptr<SendTicket> KavuSender::newTicket(std::int64_t tag)
{
    if (m_ticketOwner->pending.fetch_add(1) >= m_poller->m_queueCapacity) {
        m_ticketOwner->pending.fetch_sub(1);
        return nullptr;
    }
    return std::make_shared<SendTicket>(SendTicket::Key(), m_ticketOwner, tag);
}

SendTicket::SendTicket(Key, std::shared_ptr<Owner> owner, std::int64_t tag)
    : m_owner(std::move(owner)), m_tag(tag)
{
}

void SendTicket::settle() noexcept
{
    m_owner->pending.fetch_sub(1);
}

bool SendTicket::withdraw() noexcept
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    std::uint8_t expected = PENDING;
    if (m_state.compare_exchange_strong(expected, WITHDRAWN)) {
        settle();
        return true;
    }
    return expected != SENT;
}

bool SendTicket::beginSend() noexcept
{
    m_sendMutex.lock();
    if (m_state.load() != PENDING) {
        m_sendMutex.unlock();
        return false;
    }
    return true;
}

void SendTicket::sent() noexcept
{
    m_state.store(SENT);
    m_sendMutex.unlock();
    settle();
}

void SendTicket::refused() noexcept
{
    m_sendMutex.unlock();
}

bool SendTicket::settleLost() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        std::uint8_t expected = PENDING;
        if (!m_state.compare_exchange_strong(expected, LOST)) {
            return false;
        }
    }
    settle();
    return true;
}

void SendTicket::lost() noexcept
{
    if (!settleLost() || !m_owner->onLost) {
        return;
    }
    try {
        m_owner->onLost(m_tag);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "KavuNimbe: failing a lost request failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "KavuNimbe: failing a lost request failed");
    }
}

void SendTicket::abandon() noexcept
{
    (void)settleLost();
}

KavuSender::~KavuSender() = default;

const std::string& KavuSender::identity() const noexcept
{
    return *m_identity;
}

bool KavuSender::send(zmq::message_t* frames, std::size_t count, std::shared_ptr<SendTicket> ticket)
{
    if (count == 0 || count > MAX_FRAMES) {
        throw std::invalid_argument("KavuSender: a message has 1 to " + std::to_string(MAX_FRAMES) +
                                    " frames, not " + std::to_string(count));
    }
    return m_poller->enqueue(m_identity, frames, count, std::move(ticket));
}

void KavuNimbe::registerClient(const std::string& identity, const Uri& uri,
                               std::weak_ptr<EventsHandler>& handler, const Properties& /*properties*/)
{
    const std::string address = KavuUriHelper::connectAddress(uri);
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, identity, address, h] { p->doRegisterClient(identity, address, h); });
}

void KavuNimbe::unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                                 std::shared_ptr<zmq::socket_t>& /*clientSocket*/)
{
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, identity, h] { p->doUnregisterByIdentity(identity, h); });
}

void KavuNimbe::registerPublisher(const std::string& bindAddress, const std::string& identity,
                                  std::weak_ptr<EventsHandler>& handler, const Properties& /*properties*/)
{
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, bindAddress, identity, h] { p->doRegisterPublisher(bindAddress, identity, h); });
}

void KavuNimbe::unregisterPublisher(const std::string& /*bindAddress*/, const std::string& identity,
                                    std::weak_ptr<EventsHandler>& handler)
{
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, identity, h] { p->doUnregisterByIdentity(identity, h); });
}

void KavuNimbe::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                   std::weak_ptr<EventsHandler>& handler)
{
    const std::string address = KavuUriHelper::connectAddress(uri);
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, address, topicIdFrame, h] { p->doRegisterSubscriber(address, topicIdFrame, h); });
}

void KavuNimbe::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket,
                                     std::weak_ptr<EventsHandler>& handler)
{
    std::weak_ptr<EventsHandler> h = handler;
    std::shared_ptr<zmq::socket_t> s = socket;
    Poller* p = m_poller.get();
    p->post([p, s, h] { p->doUnregisterBySocket(s, h); });
}

std::unique_ptr<rr::Server> KavuNimbe::createServer(const Uri& uri, const RrQosList& /*qos*/,
                                                    const Properties& properties)
{
    // The server spins as its middleware does unless it is told otherwise.
    Properties serverProperties = properties;
    auto spin = m_poller->m_properties.find(util::POLLER_SPIN_PROPERTY);
    if (spin != m_poller->m_properties.end()) {
        serverProperties.emplace(*spin);
    }
    return std::make_unique<rr::KavuServer>(uri, serverProperties, shared_from_this(),
                                            m_poller->m_context);
}

void* KavuNimbe::getClientUnsafe(const Uri& uri, const RrQosList& qos, const Properties& properties,
                                 const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const RrQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "Client", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::getPublisherUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                                    const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const PsQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "Publisher", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::getSubscriberUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                                     const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const PsQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "Subscriber", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::getMrvSubscriberUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                                        const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const PsQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    auto factory =
        reinterpret_cast<Factory>(findBindingFactory(libraryName, "MrvSubscriber", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::createDataEntityUnsafe(const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)();
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "DataEntity", registeredName));
    return factory();
}

} // namespace vexa::nimbe

extern "C" __attribute__((visibility("default"))) vexa::nimbe::Nimbe*
nimbe_create_kavu(const vexa::nimbe::Nimbe::Properties& properties)
{
    return new vexa::nimbe::KavuNimbe(properties);
}
