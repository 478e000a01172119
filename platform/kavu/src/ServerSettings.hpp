// The settings of a request/reply server, read from its properties once, as it is made.
#ifndef KAVU_SERVERSETTINGS_HPP
#define KAVU_SERVERSETTINGS_HPP

#include <chrono>
#include <cstddef>

#include "nimbe/Nimbe.hpp"

namespace vexa::nimbe::rr::server
{

/// The server's bounds, for each client connection and for all of them together, and the
/// silence after which a peer is taken for gone. Each "kavu.rr" property is a whole number of
/// at least 1.
struct Settings
{
    /// "kavu.rr.peerRequestQueue": requests of a connection read from the network and not yet
    /// handled; further ones wait in the client's socket and the network.
    std::size_t requestQueue = 1000;
    /// "kavu.rr.peerRequestLimit": requests of a connection in service or waiting for it.
    std::size_t requestLimit = 10000;
    /// "kavu.rr.peerRequestBytes": bytes of a connection's requests in service or waiting for
    /// it. Twice the largest message a client takes by default ("kavu.maxMessageSize").
    std::size_t requestBytes = 128 * 1024 * 1024;
    /// "kavu.rr.peerReplyBytes": bytes of a connection's replies that wait for it to read them
    /// while it reads none. One largest message beyond what its requests may hold.
    std::size_t replyBytes = 192 * 1024 * 1024;
    /// "kavu.rr.serverBytes": what the server holds for all connections together.
    std::size_t serverBytes = 512 * 1024 * 1024;
    /// "kavu.rr.peerServiceWindow": requests of a connection in service at once.
    std::size_t window = 8;
    /// "kavu.rr.peerSilenceMs": how long a peer whose host answers nothing, not even TCP's
    /// acknowledgements, keeps its connection.
    std::chrono::milliseconds peerSilence{60000};
    /// "kavu.maxMessageSize": the largest message taken from a peer.
    long maxMessageSize = 64L * 1024 * 1024;
    /// "kavu.pollerSpinUs": how long the loop polls without waiting before it parks.
    std::chrono::microseconds spin{0};
    /// "kavu.rr.registrationGraceMs": for how long after its start the server holds requests
    /// for services not registered yet (0 or less: it holds none).
    std::chrono::milliseconds registrationGrace{5000};
};

/// The settings that \p properties give (those of the environment's KAVU_PROPERTIES already
/// beneath them). \throws NimbeException when a "kavu.rr" bound is below 1.
Settings readSettings(const Nimbe::Properties& properties);

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERSETTINGS_HPP
