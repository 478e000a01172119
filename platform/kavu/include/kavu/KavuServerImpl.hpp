// The kavu request/reply server: a ROUTER socket that hands requests to service dispatchers.
#ifndef KAVU_KAVUSERVERIMPL_HPP
#define KAVU_KAVUSERVERIMPL_HPP

#include <cstddef>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "nimbe/Nimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace vexa::nimbe::kavu::rr {
class KavuHeader;
}

namespace vexa::nimbe::rr {

/// A service as the server sees it: the binding's dispatcher of one interface.
class KavuRrEntity : public virtual RrEntity
{
public:
    ~KavuRrEntity() override = default;

    /// Handles one request, on the server's poller thread. \p socket is positioned after the
    /// header frame: the payload frame, if any, is still to be read. It is the ROUTER, or, for a
    /// request that waited for its turn, a socket of the server's own from which only that
    /// payload is read; a reply goes through KavuServer::sendReply with it either way. \p id,
    /// \p topicIdFrame and \p headerFrame are the request's frames as received (the header
    /// of a request with a time with the deadline the server decided for it appended); a reply
    /// hands them back, the server adding the stamp of its clock to such a header.
    virtual void processRequest(zmq::socket_t& socket, const std::string& id,
                                const std::string& topicIdFrame, const std::string& headerFrame,
                                const vexa::nimbe::kavu::rr::KavuHeader& header) = 0;
};

/// The request/reply server on "kavu.rr://host:port/". A request reaches the service whose name
/// hashes ("/" + name) to the topic id of its frame 0.
///
/// Threading: run() is the poller thread; the ROUTER socket is used on that thread only, and so
/// are processRequest and sendReply. Reply continuations completed on other threads are queued
/// on the executor and run by the poller. registerService and close are safe from any thread.
///
/// Bad input never stops the server: a message without identity, topic frame or header, a topic
/// frame shorter than 8 bytes or a header that does not parse is dropped, and counted for a WARN
/// line per peer and 10 s; a request of another protocol version is answered UNSUPPORTED, one
/// for no registered service NO_SUCH_INSTANCE, one whose dispatch throws UNKNOWN_EXCEPTION with
/// the exception's text. A request whose caller's time is over by this server's monotonic
/// clock (the time left it carries, counted as nimbe/rr/Deadline.hpp says) is never handed to
/// its service: its caller has been told that the call timed out, by its own clock (whose
/// "timeout" no answer may overtake). It is dropped unanswered and counted as malformed
/// messages are. For "kavu.rr.registrationGraceMs" (default 5000) after the server is made, a
/// request for a service not registered yet is held until it is (then it goes on as any), its
/// time is over (dropped as above) or the grace ends (answered NO_SUCH_INSTANCE); held
/// requests count as waiting ones in the bounds below.
/// Heartbeats (topic frame and empty header only) are not passed to services; a request whose
/// header says anything but that lacks its payload frame is (its dispatcher refuses it).
///
/// What the server holds for one peer (one connection of a client) is bounded, so that a client
/// that sends much and reads nothing costs a bounded amount and the others keep being served,
/// while a client that reads never loses a reply in silence:
/// - "kavu.rr.peerRequestQueue" (default 1000) requests waiting to be read: further ones wait in
///   the client's socket and the network;
/// - "kavu.rr.peerServiceWindow" (default 8) requests in service at once, however long each
///   takes: its further ones wait in the server until one of its own ends, and the requests of
///   all peers that wait are handed to their services in turns, one of each peer a turn, so
///   that one peer's backlog delays another's next request by its window of service time at
///   most. A service that holds more calls of one client open raises it;
/// - a share of replies waiting for it to read them (a sixty-fourth of "kavu.rr.serverBytes",
///   at most "kavu.rr.peerReplyBytes"): while they reach it, its requests wait in the server as
///   above, so that no service works for replies that cannot leave;
/// - "kavu.rr.peerRequestLimit" (default 10000) requests in service or waiting for it, and
///   "kavu.rr.peerRequestBytes" (default 128 MiB) bytes in progress: those of its requests in
///   service or waiting for it, and those of its replies not yet taken by the network. A request that comes while the peer holds either is answered
///   OUT_OF_RESOURCES ("Server busy: ...") at once, and no service sees it;
/// - "kavu.rr.peerReplyBytes" (default 192 MiB) of replies and refusals that wait for the peer
///   to read them: a reply that would take them beyond closes the peer's connection, so that its
///   client fails every call in progress at once ("Client disconnected") and all that waited
///   for it is freed; what is still due to it afterwards is dropped. A peer with nothing
///   waiting always gets its reply;
/// - "kavu.rr.serverBytes" (default 512 MiB) of requests in service or waiting for it and
///   replies not yet taken by the network, all peers together. Requests are admitted with room
///   kept for their replies: beyond three quarters of it, a request of a peer whose requests
///   hold a sixteenth of it or more is answered OUT_OF_RESOURCES, and so is any once what the
///   other peers hold leaves no room (all of it for a peer that has taken replies, seven
///   eighths less a share of replies for a new one). A reply beyond it closes the connections
///   that take none of their replies (their TCP took none of our bytes for 500 ms), those
///   holding the most first, and goes out all the same, so that a client that reads is never
///   closed for the budget; while the server holds more than three quarters of it, such
///   connections are looked for every 100 ms and closed;
/// - "kavu.maxMessageSize" (default 64 MiB): the largest message taken from a peer; a larger one
///   costs the peer its connection.
/// Once a peer's connection has gone (the server learns it from ZeroMQ's socket monitor, and
/// from a connection of a ZeroMQ-made routing id that is no longer there), its requests still
/// read reach no service and what is still due to it is dropped at once.
/// Each "kavu.rr" bound is a whole number of at least 1. The properties are those given, and
/// under them those of the environment variable KAVU_PROPERTIES (util::withEnvironmentProperties).
/// Refused requests and dropped replies are warned about in one line per peer and 10 s, with
/// their number since the last line; connections not accepted for want of descriptors in one
/// line per 10 s. The server raises its process's soft limit of open files to the hard one
/// (util::raiseFileLimit).
class KavuServer : public Server
{
public:
    /// Binds the ROUTER on the URI's host and port (port 0: a free port, see boundPort).
    /// \throws NimbeException when the URI is not "kavu.rr", a bound is below 1 or the address
    ///         cannot be bound.
    KavuServer(const Uri& uri, const Nimbe::Properties& properties, std::shared_ptr<Nimbe> nimbe,
               zmq::context_t& context);
    ~KavuServer() override;

    KavuServer(const KavuServer&) = delete;
    KavuServer& operator=(const KavuServer&) = delete;

    void run() override;
    void close() override;


    /// Loads the binding of \p libraryName and lets its factory for \p typeName register a
    /// dispatcher for \p service under \p serviceName.
    void registerServiceUnsafe(const std::string& serviceName, std::shared_ptr<RrEntity> service,
                               const std::string& libraryName, const std::string& typeName) override;

    /// Called by the bindings: routes the requests of \p serviceName to \p entity.
    /// \throws NimbeException when the name (or its topic id) is taken or the server is closed.
    void registerService(const std::string& serviceName, std::shared_ptr<KavuRrEntity> entity);

    /// The executor on which dispatchers attach their reply continuations. Valid while run()
    /// serves. \throws IllegalStateException before run().
    detail::pollable_thread_pool& getExecutor();
    /// The same executor, held: it stays (closed once the server has gone, dropping what comes)
    /// for as long as it is held. A dispatcher's reply continuation holds it, so that its
    /// executor's address stays valid until it has run or is dropped, whenever its service
    /// completes the future. \throws IllegalStateException before run().
    std::shared_ptr<detail::pollable_thread_pool> sharedExecutor();

    /// Sends [id, topicIdFrame, headerFrame, serializedReply] on \p socket without waiting: the
    /// answer to one request of peer \p id, which is then no longer in progress. Dropped once
    /// the peer's connection is closed; one that would take what waits for the peer beyond
    /// "kavu.rr.peerReplyBytes" closes the connection. Poller thread only.
    /// \throws zmq::error_t or std::bad_alloc when it cannot be queued: the request is then still
    ///         in progress, for another reply or abandonRequest.
    void sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                   const std::string& headerFrame, const std::string& serializedReply);

    /// No reply at all can be sent to the request of peer \p id whose header frame is
    /// \p headerFrame (as received): it is no longer in progress. Poller thread only.
    void abandonRequest(const std::string& id, const std::string& headerFrame) noexcept;

    /// Called by a dispatcher within processRequest once it has received the request's payload
    /// of \p bytes: they count against the peer's "kavu.rr.peerRequestBytes" until its reply
    /// is handed over (and the reply's own bytes until the network takes them).
    /// Poller thread only; does nothing outside processRequest.
    void chargeRequest(std::size_t bytes);

    /// What the server holds at a moment, all its peers together.
    struct Holding
    {
        /// Bytes of requests in service and of replies not yet taken by the network.
        std::size_t bytes = 0;
        /// Requests handed to services and not answered yet.
        std::size_t inService = 0;
    };
    /// Any thread.
    Holding holding() const;

    /// The port the server listens on.
    int boundPort() const;

    /// The server's URI.
    const Uri& getUri() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace vexa::nimbe::rr

#endif // KAVU_KAVUSERVERIMPL_HPP
