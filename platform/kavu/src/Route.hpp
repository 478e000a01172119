// One registration with the middleware's poller: a client, a publisher or a subscriber.
#ifndef KAVU_ROUTE_HPP
#define KAVU_ROUTE_HPP

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <zmq.hpp>

#include "ClientConnection.hpp"
#include "PubEndpoints.hpp"
#include "nimbe/KavuNimbe.hpp"

namespace vexa::nimbe::kavu
{

/// What every kind of route has.
struct RouteBase
{
    RouteBase(std::string id, std::weak_ptr<EventsHandler> eventsHandler)
        : identity(std::move(id)), handler(std::move(eventsHandler))
    {
    }

    // The identity its sender's messages come under (none for a subscriber).
    std::string identity;
    std::weak_ptr<EventsHandler> handler;
    // Unregistered, or its handler is gone: it is forgotten once the round is over.
    bool removed = false;
};

/// A client: its requests go to its server over its connection, its replies come on the
/// connection's socket.
struct ClientRoute : RouteBase
{
    ClientRoute(ConnectionHost& host, std::string id, std::string address,
                std::weak_ptr<EventsHandler> eventsHandler)
        : RouteBase(id, std::move(eventsHandler)), connection(host, id, std::move(address))
    {
    }

    ClientConnection connection;
};

/// A publisher: its samples go out on the PUB socket of its address, shared with the other
/// publishers of that address.
struct PublisherRoute : RouteBase
{
    PublisherRoute(std::string id, std::weak_ptr<EventsHandler> eventsHandler,
                   std::string address, PubEndpoint* publishedOn)
        : RouteBase(std::move(id), std::move(eventsHandler)), bindAddress(std::move(address)),
          endpoint(publishedOn)
    {
    }

    std::string bindAddress;
    // Null once the route has let it go.
    PubEndpoint* endpoint;
};

/// A subscriber: its samples come on a SUB socket of its own.
struct SubscriberRoute : RouteBase
{
    SubscriberRoute(std::weak_ptr<EventsHandler> eventsHandler,
                    std::shared_ptr<zmq::socket_t> subscribed)
        : RouteBase(std::string(), std::move(eventsHandler)), socket(std::move(subscribed))
    {
    }

    std::shared_ptr<zmq::socket_t> socket;
    // Whether its socket was used since its state was last read (see SocketPoller).
    bool socketUsed = true;
};

using Route = std::variant<ClientRoute, PublisherRoute, SubscriberRoute>;

/// What \p route has whatever its kind.
inline RouteBase& base(Route& route)
{
    return std::visit([](auto& kind) -> RouteBase& { return kind; }, route);
}

/// The socket \p route reads from (a client's connection's, a subscriber's); null for a
/// publisher.
inline const std::shared_ptr<zmq::socket_t>* readSocket(Route& route)
{
    if (auto* client = std::get_if<ClientRoute>(&route)) {
        return &client->connection.socket();
    }
    if (auto* subscriber = std::get_if<SubscriberRoute>(&route)) {
        return &subscriber->socket;
    }
    return nullptr;
}

/// Whether the read socket of \p route was used since its state was last read; null for a
/// publisher.
inline bool* readSocketUsed(Route& route)
{
    if (auto* client = std::get_if<ClientRoute>(&route)) {
        return &client->connection.socketUsed();
    }
    if (auto* subscriber = std::get_if<SubscriberRoute>(&route)) {
        return &subscriber->socketUsed;
    }
    return nullptr;
}

} // namespace vexa::nimbe::kavu

#endif // KAVU_ROUTE_HPP
