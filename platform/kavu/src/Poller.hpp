// The middleware's poller: the one thread that carries the frames of every client, publisher
// and subscriber of a middleware object.
#ifndef KAVU_POLLER_HPP
#define KAVU_POLLER_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "ClientConnection.hpp"
#include "PollerQueue.hpp"
#include "PubEndpoints.hpp"
#include "Route.hpp"
#include "SendLane.hpp"
#include "kavu/EventLoop.hpp"
#include "kavu/KavuNimbeObject.hpp"

namespace vexa::nimbe {

/// Everything the poller thread owns. Only the queue (and its waker) is touched by other
/// threads.
struct KavuNimbe::Poller : std::enable_shared_from_this<KavuNimbe::Poller>
{
    using Route = kavu::Route;
    using ClientRoute = kavu::ClientRoute;

    explicit Poller(const Properties& props);
    ~Poller();

    void start();
    void stop();
    void closeSockets();

    // Any thread.
    void post(std::function<void()> command) { m_queue.post(std::move(command)); }
    bool enqueue(const std::shared_ptr<const std::string>& sender, zmq::message_t* frames,
                 std::size_t count, std::shared_ptr<SendTicket> ticket)
    {
        return m_queue.enqueue(sender, frames, count, std::move(ticket));
    }
    void wake() { m_waker->wake(); }

    // Poller thread.
    void loop();
    // What one wait found: the entities' DEALERs, room made in connections, the routes'
    // sockets, then the timers due.
    void handleReady(util::SocketPoller& poller, const zmq::pollitem_t* items);
    void drainQueue();
    void rebuildItems();
    void forwardFromEntities();
    bool forward(const std::string& identity, zmq::message_t* frames, std::size_t count,
                 std::shared_ptr<SendTicket>* ticket);
    // Releases the held requests of the connections that made room for them.
    void releaseBudgeted();
    void serverConnected(Route& route, ClientRoute& client);
    void serverDisconnected(Route& route, ClientRoute& client);
    void deliver(Route& route, KavuNimbeEvent event, std::shared_ptr<zmq::socket_t>& socket);
    // One POLLER_READABLE per message on the route's socket, at most \p limit; the handler's
    // first readFrame gets the frame read ahead. Returns whether input may be left.
    bool deliverReadable(Route& route, int limit);
    void readMonitor(Route& route, ClientRoute& client);
    // New attempts of the clients whose retry is due.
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
    std::atomic<std::uint64_t> m_dealerCounter{0};
    long m_heartbeatIntervalMs;
    // Woken for the queue and for room made in a connection's queue.
    std::shared_ptr<util::LoopWaker> m_waker;
    kavu::PollerQueue m_queue;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    // Poller thread only.
    util::EventLoop m_loop;
    bool m_itemsDirty = true;
    // The earliest retry of the client connections (max when none is due).
    std::chrono::steady_clock::time_point m_nextRetry = std::chrono::steady_clock::time_point::max();
    // The next look at the connections' progress (max while none is watched).
    std::chrono::steady_clock::time_point m_nextLivenessLook =
        std::chrono::steady_clock::time_point::max();
    kavu::ConnectionHost m_connections;
    kavu::PubEndpoints m_endpoints;
    std::list<Route> m_routes;
    std::unordered_map<std::string, Route*> m_byIdentity;
    // The senders' lanes by identity, until a client registers under it.
    std::unordered_map<std::string, std::shared_ptr<kavu::SendLane>> m_lanes;
    // (route, is monitor) per item from m_firstRouteItem on.
    std::vector<std::pair<Route*, bool>> m_itemRoutes;
    // The inproc ROUTER is polled only once a DEALER was made for it: every ZeroMQ socket in
    // the poll costs system calls on each round.
    bool m_routerPolled = false;
    // Whether the inproc ROUTER was left with messages to read.
    bool m_routerUsed = false;
    std::size_t m_firstRouteItem = 1;
    std::vector<zmq::message_t> m_frames;
    std::string m_identityText;
    std::chrono::steady_clock::time_point m_nextHeartbeat;
};

} // namespace vexa::nimbe

#endif // KAVU_POLLER_HPP
