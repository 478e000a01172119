// Which client connection a message of the request/reply server came on, and when a connection
// has gone: ZeroMQ's socket monitor tells of the connections accepted and gone, the kernel of
// those whose peer has vanished.
#ifndef KAVU_SERVERLIVENESS_HPP
#define KAVU_SERVERLIVENESS_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "ServerConnection.hpp"
#include "ServerLedger.hpp"
#include "ServerSettings.hpp"
#include "kavu/ServerClock.hpp"

namespace vexa::nimbe::rr::detail {
class ServerInputLog;
}

namespace vexa::nimbe::rr::server
{

/// The connections of the ROUTER as they come and go.
///
/// A connection is known by its routing id, which the first message of it tells; the socket
/// monitor tells of connections by descriptor only (ZMQ_EVENT_ACCEPTED, ZMQ_EVENT_DISCONNECTED),
/// and the kernel gives a descriptor to the next connection as soon as ZeroMQ has closed it.
/// So each descriptor has its connections in turn, each with a serial, and the routing ids of
/// the messages read from its present one. A connection's first message is read once the
/// monitor's events until then have been taken: it came on the descriptor's present connection,
/// or, when there is none, on one that has gone. A connection can also go before any message of
/// it was read, and leave messages behind that are read later, when its descriptor may serve the
/// next connection already: until the server has read all there was to read since then, a new
/// routing id on that descriptor may be either's. Such a connection is Unconfirmed (one request
/// in service at a time) until a reply reaches it; of two on one descriptor, the one whose
/// routing id ZeroMQ made later is the present one. A reply that ZeroMQ cannot route
/// (EHOSTUNREACH: the ROUTER is ZMQ_ROUTER_MANDATORY) tells of a departure by routing id.
///
/// Silent peers: the ROUTER's connections have TCP keepalive, so that the kernel sends probes
/// on a connection that is quiet. A connection is shut down when its peer's host has answered
/// nothing, neither data nor acknowledgement, for "kavu.rr.peerSilenceMs" and bytes or probes of
/// ours wait for an answer (sent again, or probes unanswered). A stopped process's kernel still
/// answers: its acknowledgements may come seldom when its buffer is full (the kernel's window
/// probes back off, up to two minutes apart), but each probe is answered, and a connection
/// whose probes are all answered is not shut down. A vanished host answers none.
///
/// Loop only.
class Liveness : public ConnectionControl
{
public:
    /// Watches the connections of \p router, whose connections' messages \p ledger accounts.
    /// \throws NimbeException when the socket cannot be monitored.
    Liveness(zmq::context_t& context, zmq::socket_t& router, const Settings& settings,
             Ledger& ledger, detail::ServerInputLog& log, std::string uri);
    ~Liveness();
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    /// The options of \p router that let the kernel find vanished peers; before it binds.
    static void tune(zmq::socket_t& router, const Settings& settings);

    /// The socket the monitor's events are read from (to poll it).
    zmq::socket_t& monitor() { return m_monitor; }
    /// Takes the monitor's events: connections accepted and gone, and connections that could
    /// not be accepted for want of descriptors. \p evenPaused: also while its events wait
    /// after such a failure.
    void readEvents(bool evenPaused = false);
    /// The last look left events to read.
    bool unread() const { return m_unread; }

    /// The connection of a message of routing id \p id that came on descriptor \p fd
    /// (ZMQ_SRCFD, -1 when none is told), once the known connection of \p id is not present
    /// there: one made for it, or null when the message belongs to a connection that has
    /// gone. The pointer is valid until a connection is made or forgotten.
    const std::shared_ptr<ServerConnection>* connectionOf(const std::string& id, int fd);

    /// The ROUTER had nothing left to read at \p now.
    void drained(Clock::time_point now) { m_drainedAt = now; }
    /// Whether the ROUTER should be read to the end now, whether or not it is readable.
    bool drainDue(Clock::time_point now) const;

    /// A reply to \p connection was queued: it is its own.
    void reached(ServerConnection& connection);
    /// A reply to \p connection could not be routed: its connection has gone.
    void unreachable(ServerConnection& connection);

    /// The periodic look at \p now: silent peers, and what the monitor's events leave to
    /// decide; the monitor is read to its end at least every
    /// detail::AcceptReference::ACCEPT_REFERENCE_MICROS, so that an accept's reference is fresh.
    /// \returns how long the loop may wait before the next; negative: none is due.
    std::chrono::milliseconds watch(Clock::time_point now);

    /// Writes the number of connections not accepted since the last line.
    void writeAcceptFailures(Clock::time_point now);

    bool takesNothing(ServerConnection& connection, Clock::time_point now) override;
    bool tookReplies(ServerConnection& connection) override;
    bool shutDown(ServerConnection& connection, const std::string& why) override;

private:
    // The connections that came on one descriptor, the present one's messages' routing ids.
    struct Descriptor
    {
        std::uint64_t serial = 0; // of its present connection; 0: none
        std::vector<std::string> ids;
        // A connection of it went before any message of it was read: its messages may still
        // be read, until the ROUTER has been read to the end after this.
        bool unresolved = false;
        Clock::time_point unresolvedAt;
        // When its present connection was accepted at the latest (detail::AcceptReference).
        std::int64_t acceptedAt = 0;
    };

    // \p connection came on descriptor \p fd; \returns whether it is still there.
    bool bind(const std::shared_ptr<ServerConnection>& connection, int fd);
    void accepted(int fd);
    void disconnected(int fd);
    // The connections of \p descriptor once nothing of a connection gone from it can come any
    // more: of several, the one whose routing id ZeroMQ made last is the present one.
    void resolve(Descriptor& descriptor);
    void depart(const std::string& id, std::uint64_t serial);

    zmq::socket_t m_monitor;
    zmq::socket_t& m_router;
    const Settings& m_settings;
    Ledger& m_ledger;
    detail::ServerInputLog& m_log;
    const std::string m_uri;
    std::unordered_map<int, Descriptor> m_descriptors;
    std::vector<int> m_unresolved;
    std::uint64_t m_serials = 0;
    Clock::time_point m_drainedAt;
    // The connections whose peers are watched for silence.
    std::vector<std::shared_ptr<ServerConnection>> m_watched;
    Clock::time_point m_nextSilenceLook;
    // Connections not accepted for want of descriptors since the last line about them.
    std::uint64_t m_acceptFailures = 0;
    int m_acceptError = 0;
    Clock::time_point m_acceptLineAt; // the epoch: none yet
    // Until when the monitor's events wait (the epoch: they do not).
    Clock::time_point m_pausedUntil;
    bool m_unread = false;
    // The reference of accepts, from the reads of the monitor to its end.
    detail::AcceptReference m_acceptReference;
};

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERLIVENESS_HPP
