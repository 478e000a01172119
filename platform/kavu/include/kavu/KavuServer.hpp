// The kavu request/reply server: a ROUTER socket that hands requests to service dispatchers.
#ifndef KAVU_KAVUSERVER_HPP
#define KAVU_KAVUSERVER_HPP

#include <cstddef>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "nimbe/Nimbe.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace vexa::nimbe::kavu::rr {
class KavuHeader;
}

namespace vexa::nimbe::rr {

/// A service as the server sees it: the binding's dispatcher of one interface.
class KavuRrEntity : public virtual RrEntity
{
public:
    ~KavuRrEntity() override = default;

    /// Handles one request, on the server loop's thread. \p socket is positioned after the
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
/// Threading: run() is the server loop's thread; the ROUTER socket is used on that thread only,
/// and so are processRequest and sendReply. Reply continuations completed on other threads are
/// queued on the executor and run by the loop. registerService and close are safe from any
/// thread.
///
/// Bad input never stops the server: a message without identity, topic frame or header, a topic
/// frame shorter than 8 bytes or a header that does not parse is dropped; a request of another
/// protocol version is answered UNSUPPORTED, one for no registered service NO_SUCH_INSTANCE, one
/// whose dispatch throws UNKNOWN_EXCEPTION with the exception's text. A request whose caller's
/// time is over by this server's monotonic clock (the time left it carries, counted as
/// nimbe/rr/Deadline.hpp says) is never handed to its service: its caller has been told that
/// the call timed out, by its own clock (whose "timeout" no answer may overtake). It is dropped
/// unanswered. For "kavu.rr.registrationGraceMs" (default 5000) after the server is made, a
/// request for a service not registered yet is held by its connection until the service is
/// registered (then it goes on as any), its time is over (dropped as above) or the grace ends
/// (answered NO_SUCH_INSTANCE); held requests count as waiting ones in the bounds below.
/// Heartbeats (topic frame and empty header only) are not passed to services; a request whose
/// header says anything but that lacks its payload frame is (its dispatcher refuses it).
///
/// What the server holds is bounded, for each client connection and for all of them together
/// ("kavu.rr.peerRequestQueue", "kavu.rr.peerServiceWindow", "kavu.rr.peerRequestLimit",
/// "kavu.rr.peerRequestBytes", "kavu.rr.peerReplyBytes", "kavu.rr.serverBytes",
/// "kavu.maxMessageSize"), and peers whose hosts answer nothing are let go after
/// "kavu.rr.peerSilenceMs": the kavu README tells the road of a request and every bound. A
/// connection is known by its routing id; once it has gone, none of its requests reaches a
/// service and what is still due to it is dropped. Each "kavu.rr" bound is a whole number of at
/// least 1. The properties are those given, and under them those of the environment variable
/// KAVU_PROPERTIES (util::withEnvironmentProperties). What the server drops or refuses, and
/// the connections it shuts down, are warned about in one line per kind and 10 s; connections
/// not accepted for want of descriptors in one line per 10 s. The server raises its process's
/// soft limit of open files to the hard one (util::raiseFileLimit).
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
    /// the peer's connection has gone; one that the server's budget has no room for, while
    /// another reply waits for the peer, is answered OUT_OF_RESOURCES instead. Server loop only.
    /// \throws zmq::error_t or std::bad_alloc when it cannot be queued: the request is then still
    ///         in progress, for another reply or abandonRequest.
    void sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                   const std::string& headerFrame, const std::string& serializedReply);
    /// As above, with \p reply serialized straight into the frame that goes out: no copy of it
    /// is made on the way. \throws as above, and std::length_error for a reply of 2 GiB or more.
    void sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                   const std::string& headerFrame, const google::protobuf::MessageLite& reply);

    /// No reply at all can be sent to the request of peer \p id whose header frame is
    /// \p headerFrame (as received): it is no longer in progress. Server loop only.
    void abandonRequest(const std::string& id, const std::string& headerFrame) noexcept;

    /// Called by a dispatcher within processRequest once it has received the request's payload
    /// of \p bytes: they count against the peer's "kavu.rr.peerRequestBytes" until its reply
    /// is handed over (and the reply's own bytes until the network takes them).
    /// Server loop only; does nothing outside processRequest.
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

#endif // KAVU_KAVUSERVER_HPP
