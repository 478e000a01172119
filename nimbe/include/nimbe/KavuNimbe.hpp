// The events with which the middleware implementation drives its entities, the interface on
// which it delivers them, and the middleware implementation object itself.
#ifndef NIMBE_KAVUNIMBE_HPP
#define NIMBE_KAVUNIMBE_HPP

#include <cstdint>
#include <memory>
#include <string>

#include <zmq.hpp>

namespace vexa::nimbe {

/// Events delivered to an entity by the middleware's poller thread.
enum class KavuNimbeEvent : std::int32_t
{
    POLLER_READABLE = 1,      ///< a message can be read on the entity's receiving socket
    POLLER_WRITABLE = 2,      ///< the socket can be written; no entity acts on it
    REGISTERED = 100,         ///< registration complete; comes with the entity's receiving socket
    UNREGISTERED = 101,       ///< unregistration complete
    CONNECTED = 102,          ///< the peer of a client became reachable
    DISCONNECTED = 103,       ///< the peer of a client became unreachable
    HEARTBEAT_REQUEST = 104,  ///< the middleware asks a client to send a heartbeat
    NONE = 105,               ///< initial value of an entity's last life-cycle event
};

/// The interface on which the middleware delivers events. Called on the middleware's poller
/// thread only. The middleware holds handlers as std::weak_ptr aliasing the entity's owning
/// std::shared_ptr, so entities are never destroyed through this interface.
class EventsHandler
{
public:
    /// \param socket the socket the event concerns (with REGISTERED, the socket the entity keeps
    ///        for receiving).
    /// \returns true when the event was handled.
    virtual bool events(std::shared_ptr<zmq::socket_t>& socket, KavuNimbeEvent event) = 0;

protected:
    ~EventsHandler() = default;
};

} // namespace vexa::nimbe

#include "kavu/KavuNimbeObject.hpp"

#endif // NIMBE_KAVUNIMBE_HPP
