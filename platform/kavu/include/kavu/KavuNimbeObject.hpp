// The kavu middleware implementation object: one ZeroMQ context and one poller thread that
// carries the frames of every client, publisher and subscriber of the process.
#ifndef KAVU_KAVUNIMBEOBJECT_HPP
#define KAVU_KAVUNIMBEOBJECT_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"

namespace vexa::nimbe {

class KavuSender;
namespace kavu
{
class SendLane;
}

/// The claim on one request's leaving, shared by the client that made the request and the
/// poller that carries it. Whichever comes first decides: the poller takes the request to the
/// network only while it is pending, and a withdrawn request never leaves, however long it was
/// held for a server to connect. A request is withdrawn when its call fails (time-out,
/// disconnection, close). Made by KavuSender::newTicket; while it is pending it counts against
/// its sender's capacity.
class SendTicket
{
public:
    SendTicket(const SendTicket&) = delete;
    SendTicket& operator=(const SendTicket&) = delete;

    /// The request is not to leave from now on. While the poller is handing it to ZeroMQ this
    /// waits until that send is over, so that a caller told its call failed is never told so
    /// before the request could still leave.
    /// \returns false when it has left, true when it never will.
    bool withdraw() noexcept;

    /// Poller, or a sender that sends it itself: takes the request for one send, which must end
    /// with sent() or refused().
    /// \returns false, taking nothing, when it is no longer pending.
    bool beginSend() noexcept;

    /// The send taken by beginSend happened: the request has left.
    void sent() noexcept;

    /// The send taken by beginSend did not happen; the request waits again.
    void refused() noexcept;

    /// The request cannot be carried (its send failed, its route is gone). Unless it was
    /// withdrawn or has left, its sender's loss handler runs with its tag, on this thread, to
    /// fail its call.
    void lost() noexcept;

    /// Poller: its entity has closed or is gone, so nothing will carry the request; unlike
    /// lost(), the loss handler does not run: the entity's close fails what is still pending.
    void abandon() noexcept;

    /// When the caller of its request stops waiting, on this host's steady clock; none for a
    /// call without a time-out. Set by the client before it hands the request to its sender,
    /// whose header then ends with the time left (rr::wire::putLeaving): the poller writes
    /// that anew as the request leaves, however long it was held before.
    void setDue(std::chrono::steady_clock::time_point due) noexcept { m_due = due; }
    const std::optional<std::chrono::steady_clock::time_point>& due() const noexcept
    {
        return m_due;
    }

    /// As its request leaves: writes in \p header, its header frame, the time its caller still
    /// waits as of now and how long after \p connectedAt, its connection's handshake (see
    /// nimbe/rr/Deadline.hpp). Nothing for a call without a time-out.
    void stampLeaving(zmq::message_t& header,
                      std::chrono::steady_clock::time_point connectedAt) const noexcept;

    /// Whether it was withdrawn or lost: it will never leave.
    bool settledUnsent() const noexcept
    {
        const std::uint8_t state = m_state.load();
        return state == WITHDRAWN || state == LOST;
    }

    /// What a sender shares with its tickets.
    struct Owner
    {
        std::atomic<std::size_t> pending{0};
        std::function<void(std::int64_t)> onLost;
    };

    /// Made by KavuSender::newTicket only (the key is its own).
    class Key
    {
        friend class KavuSender;
        Key() = default;
    };
    SendTicket(Key, std::shared_ptr<Owner> owner, std::int64_t tag);

private:
    friend class KavuSender;
    // Leaves the sender's count of pending tickets; the caller made the state final.
    void settle() noexcept;
    // Its sender's pool hands it out again, for the request tagged \p tag: nothing else holds it.
    void renew(std::int64_t tag) noexcept
    {
        m_state.store(PENDING);
        m_tag.store(tag, std::memory_order_relaxed);
        m_due.reset();
    }
    // Pending to LOST: true when it was pending.
    bool settleLost() noexcept;

    static constexpr std::uint8_t PENDING = 0;
    static constexpr std::uint8_t SENT = 1;
    static constexpr std::uint8_t WITHDRAWN = 2;
    static constexpr std::uint8_t LOST = 3;
    std::atomic<std::uint8_t> m_state{PENDING};
    // Held by the poller from beginSend to sent or refused: a withdrawal waits for the send.
    std::mutex m_sendMutex;
    const std::shared_ptr<Owner> m_owner;
    std::atomic<std::int64_t> m_tag;
    std::optional<std::chrono::steady_clock::time_point> m_due;
};

/// The kavu middleware.
///
/// Wiring: every entity sends through its own sender (createSender): its messages go into one
/// bounded queue that the poller thread drains, woken by the eventfd on which it also takes its
/// commands; a client's request that finds the poller parked with nothing else to do for it goes
/// to its connection's socket on the caller's thread instead. A DEALER made by createDealer, connected to an inproc ROUTER of this object, is
/// served as well. The poller forwards by identity: a client's frames to a TCP DEALER connected
/// to its server (the client reads its replies on that socket, handed over with REGISTERED), a
/// publisher's frames to the PUB socket bound on its address; a subscriber gets a SUB socket
/// subscribed to its topic frame. Messages and commands (registrations) given from one thread
/// are carried out in the order they were given.
///
/// Threading: events() of every handler runs on the poller thread only, one call at a time;
/// register and unregister are safe from any thread, including from inside events(). Handlers
/// are held weakly; an expired handler's registration is dropped.
///
/// Properties (of the object, and per registration where noted):
/// - "kavu.maxMessageSize": largest message accepted from a peer, bytes (default 64 MiB).
/// - "kavu.heartbeatIntervalMs": period of HEARTBEAT_REQUEST to clients (default 1000).
/// - "kavu.zmtpHeartbeatMs": ZMTP heartbeat interval on client connections (default 1000; 0
///   or below: no heartbeats, and a server is never taken for gone while its connection stays).
///   A server from which nothing has arrived for three intervals, and which for as long has
///   taken none of a request held up by the link, is declared DISCONNECTED (the kernel's
///   TCP_INFO of the connection is looked at every quarter of that, at most every 250 ms): a
///   reply still arriving or a request still leaving keeps its connection alive, however slow
///   the link. ZMTP's
///   own time-out, which counts whole messages only, is an outer bound beyond that: three
///   intervals and the time twice "kavu.maxMessageSize" takes at 20 Mbit/s. The server drops
///   the connection when it has had no whole message for three intervals.
/// - "kavu.sendQueueCapacity": messages the send queue holds before a sender is refused, and
///   requests of one client that may wait in the middleware (queued, or held for a server)
///   before its next request is refused (default 100000).
/// - "kavu.reconnectIntervalMs": wait between two attempts of a client to reach its server
///   (default 100).
/// - "kavu.connectTimeoutMs": how long one attempt may take to connect (default 5000).
/// - "kavu.maxSockets": ZeroMQ sockets of this middleware (default half the files the process
///   may open, once its soft limit is raised to its hard one: util::raiseFileLimit); each
///   client connection takes three (its socket and monitor) and a file beside them for its TCP
///   connection.
/// - "kavu.pollerSpinUs": after it had work, the poller polls without waiting for this many
///   microseconds before it parks (default 0, off; environment KAVU_POLLER_SPIN_US when the
///   property is not given). The request/reply server made by createServer spins alike.
/// - Of the request/reply server made by createServer, what it holds for one client connection:
///   "kavu.rr.peerRequestQueue" requests waiting to be read (default 1000; further ones wait in
///   the client and the network); "kavu.rr.peerRequestLimit" requests handed to services and
///   not answered yet (default 10000) and "kavu.rr.peerRequestBytes" bytes in progress, of those
///   requests and of replies not yet taken by the network (default 128 MiB), beyond which the
///   client's requests are answered OUT_OF_RESOURCES at once; "kavu.rr.peerReplyBytes" bytes of
///   replies waiting for it to read them (default 192 MiB), beyond which its connection is
///   closed, so that its client fails its calls in progress. The server takes these from the
///   environment variable KAVU_PROPERTIES as well ("key=value" pairs under the properties).
///
/// A client's request is handed only to a connected server: while there is none it is held
/// here, in order, and leaves once a server has connected, unless its sender has withdrawn it
/// by then (SendTicket). Once connected, little waits in ZeroMQ's own queue of the connection
/// (1000 requests, of which those of 1 KiB or more take 1 MiB together, one always): the rest is
/// held here, where a withdrawn request still never leaves. A client's socket never connects
/// again by itself: after a disconnection the poller makes a new one at once, so that nothing
/// handed to the connection that went away reaches whichever server listens by the time the
/// poller acts on it (the replies that came before the connection went are still read); an
/// attempt that fails before it connects is made again on the same socket every
/// "kavu.reconnectIntervalMs". When the sockets of a connection cannot be made (the middleware
/// or the process is out of them) the client waits as if its server were away, and the poller
/// logs it once and tries again at the same interval.
class KavuNimbe : public Nimbe
{
public:
    /// The protocol version carried in frame 0.
    static constexpr std::uint32_t KAVU_VERSION = 1;

    /// Starts the poller thread. Hold the object in a std::shared_ptr (loadNimbe does).
    explicit KavuNimbe(const Properties& properties = {});

    /// Stops and joins the poller and closes every socket it owns, then the context. Entities
    /// still open are cut off (their handlers get no further event).
    ~KavuNimbe() override;

    KavuNimbe(const KavuNimbe&) = delete;
    KavuNimbe& operator=(const KavuNimbe&) = delete;

    std::string getName() const override { return "kavu"; }

    std::unique_ptr<rr::Server> createServer(const Uri& uri, const RrQosList& qos,
                                             const Properties& properties) override;

    void* getClientUnsafe(const Uri& uri, const RrQosList& qos, const Properties& properties,
                          const std::string& registeredName, const std::string& libraryName) override;
    void* getPublisherUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                             const std::string& registeredName,
                             const std::string& libraryName) override;
    void* getSubscriberUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                              const std::string& registeredName,
                              const std::string& libraryName) override;
    void* getMrvSubscriberUnsafe(const Uri& uri, const PsQosList& qos,
                                 const Properties& properties, const std::string& registeredName,
                                 const std::string& libraryName) override;
    void* createDataEntityUnsafe(const std::string& registeredName,
                                 const std::string& libraryName) override;

    /// A new DEALER with a unique identity, connected to this object. The entity sends on it
    /// (from its own threads, one at a time) and never reads it. Never null.
    std::unique_ptr<zmq::socket_t> createDealer();

    /// A new sender with a unique identity, under which the entity registers. Never null.
    std::unique_ptr<KavuSender> createSender();

    /// Registers a client of the service at \p uri. REGISTERED follows within 5 s with the socket
    /// on which replies arrive; then CONNECTED, DISCONNECTED (only after CONNECTED, and after
    /// the replies that came before the connection went), HEARTBEAT_REQUEST and
    /// POLLER_READABLE (one message to read per event, its first frame with util::readFrame;
    /// a message the handler leaves unread is dropped). The socket object stays the client's
    /// for good; what it connects through is renewed on each disconnection.
    void registerClient(const std::string& identity, const Uri& uri,
                        std::weak_ptr<EventsHandler>& handler, const Properties& properties);

    /// Stops events and forwarding for the client; its reply socket is closed on the poller
    /// thread; UNREGISTERED follows unless \p handler is empty.
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                          std::shared_ptr<zmq::socket_t>& clientSocket);

    /// Registers a publisher on \p bindAddress ("tcp://*:12781"); the PUB socket is shared by the
    /// publishers of one address. REGISTERED follows once it is bound; a failed bind is logged
    /// at ERROR and gets no REGISTERED.
    void registerPublisher(const std::string& bindAddress, const std::string& identity,
                           std::weak_ptr<EventsHandler>& handler, const Properties& properties);

    /// UNREGISTERED follows unless \p handler is empty; the PUB socket closes with its last
    /// publisher.
    void unregisterPublisher(const std::string& bindAddress, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler);

    /// Registers a subscriber of the topic at \p uri. REGISTERED follows with a SUB socket
    /// connected to the publisher's address and subscribed to \p topicIdFrame; then
    /// POLLER_READABLE while samples can be read, one per event as for a client.
    void registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler);

    /// Stops events for the subscription socket and closes it on the poller thread;
    /// UNREGISTERED follows unless \p handler is empty. An unknown socket is ignored.
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket,
                              std::weak_ptr<EventsHandler>& handler);

    /// The ZeroMQ context of this middleware.
    zmq::context_t& context();

    /// This middleware as a shared pointer of its own type.
    std::shared_ptr<KavuNimbe> sharedKavu();

    /// Properties given at creation.
    const Properties& properties() const;

    struct Poller;

private:
    std::shared_ptr<Poller> m_poller;
};

/// The sending end of one entity: hands whole messages to the middleware's poller without a
/// socket of its own and without waiting. Any thread; the messages of one sender leave in the
/// order in which send took them. Made by KavuNimbe::createSender; it keeps the poller's queue
/// alive, so it may outlive the middleware object (what it sends then goes nowhere).
class KavuSender
{
public:
    /// Most frames in one message.
    static constexpr std::size_t MAX_FRAMES = 3;

    ~KavuSender();
    KavuSender(const KavuSender&) = delete;
    KavuSender& operator=(const KavuSender&) = delete;

    /// The identity to register under (registerClient, registerPublisher).
    const std::string& identity() const noexcept;

    /// Sets what fails the call of a request the middleware loses: called, on the poller thread
    /// (or on the sending thread, for a send there that failed),
    /// with the tag of its ticket. Set before the first ticket is made.
    void setLossHandler(std::function<void(std::int64_t)> onLost);

    /// A ticket for this sender's next request, tagged \p tag for the loss handler.
    /// \returns null when "kavu.sendQueueCapacity" of this sender's requests are pending (queued
    ///          or held for a server, neither sent nor withdrawn).
    std::shared_ptr<SendTicket> newTicket(std::int64_t tag);

    /// Queues one message of \p count frames, moved out of \p frames (they are left empty), for
    /// the poller, which forwards it as the route registered under identity() directs.
    /// A client's request comes with its \p ticket (from newTicket): it is then held while no
    /// server is connected, and it leaves only if it was not withdrawn (see SendTicket). One
    /// under 1 KiB that finds the poller parked, its queue empty and its connection's server
    /// connected with nothing held and no reply to come is sent on this thread instead; should
    /// that send fail, the loss handler runs on this thread.
    /// \returns false, with nothing taken and \p frames left as they were, when the send queue
    ///          is full ("kavu.sendQueueCapacity" messages wait for the poller).
    /// \throws std::invalid_argument for 0 or more than MAX_FRAMES frames.
    bool send(zmq::message_t* frames, std::size_t count,
              std::shared_ptr<SendTicket> ticket = nullptr);

private:
    friend class KavuNimbe;
    KavuSender(std::shared_ptr<KavuNimbe::Poller> poller, std::string identity);

    std::shared_ptr<KavuNimbe::Poller> m_poller;
    std::shared_ptr<const std::string> m_identity;
    // Its tickets' count of the pending ones, and its loss handler.
    std::shared_ptr<SendTicket::Owner> m_ticketOwner;
    // A client's way past the queue to its connection's socket.
    std::shared_ptr<kavu::SendLane> m_lane;
    // Tickets made before, handed out again once nothing else holds them; the next to look at.
    std::mutex m_poolMutex;
    std::vector<std::shared_ptr<SendTicket>> m_pool;
    std::size_t m_poolNext = 0;
};

} // namespace vexa::nimbe

#endif // KAVU_KAVUNIMBEOBJECT_HPP
