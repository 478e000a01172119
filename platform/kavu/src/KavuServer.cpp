#include "kavu/KavuServerImpl.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu.pb.h"
#include "kavu/KavuNimbeObject.hpp"
#include "kavu/EventLoop.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/LentFrame.hpp"
#include "kavu/RegistrationGrace.hpp"
#include "kavu/ServerClock.hpp"
#include "kavu/ServerExecutor.hpp"
#include "kavu/ServerInputLog.hpp"
#include "kavu/SocketPoller.hpp"
#include "ServerPeers.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/util/LogText.hpp"

namespace vexa::nimbe::rr {

namespace {

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavuServer");
    return instance;
}

using vexa::nimbe::kavu::rr::CompletionCode;
using vexa::nimbe::kavu::rr::KavuHeader;
using vexa::nimbe::kavu::rr::ReplyHeader;

constexpr long DEFAULT_PEER_REQUEST_QUEUE = 1000;
constexpr long DEFAULT_PEER_REQUEST_LIMIT = 10000;
// Twice the largest message a client takes by default ("kavu.maxMessageSize"): a client with two
// calls in flight whose replies are that large, or with sixteen of a few MiB, is never refused.
constexpr long DEFAULT_PEER_REQUEST_BYTES = 128L * 1024 * 1024;
// One largest message beyond what admission lets a client hold: met only by a client that does
// not read while replies far larger than its requests, or a flood of refusals, pile up for it.
constexpr long DEFAULT_PEER_REPLY_BYTES = 192L * 1024 * 1024;
// All peers together: what two clients at their bound of replies, or thirty-two ordinary ones
// with sixteen calls of 1 MiB in flight, hold.
constexpr long DEFAULT_SERVER_BYTES = 512L * 1024 * 1024;
// Requests of one peer in service at once: its further ones wait in the server for their turn,
// so that those of others wait behind at most this many of its own in a service's queue.
constexpr long DEFAULT_PEER_SERVICE_WINDOW = 8;
// What the server and the dispatchers keep for a request in service beside its frames (its
// charge, the dispatcher's call and future, its continuation): a request of a few bytes held
// in service costs about this much.
constexpr std::size_t REQUEST_OVERHEAD_BYTES = 4096;
// What a request waiting for its turn costs beside its frames.
constexpr std::size_t WAITING_OVERHEAD_BYTES = 256;
// What ZeroMQ keeps for one queued reply beside its bytes (four frames and their blocks): a
// reply of a few bytes costs about this much, and a flood of them is bounded as well.
constexpr std::size_t REPLY_OVERHEAD_BYTES = 512;

// For how long after its start the server holds requests for services not registered yet.
constexpr long DEFAULT_REGISTRATION_GRACE_MS = 5000;

// How long a batch of requests goes on before the socket monitor's events are taken.
constexpr std::chrono::milliseconds MONITOR_INTERVAL(1);
// Connections not accepted for want of descriptors are written in at most one line per interval.
constexpr std::chrono::seconds OUT_OF_FILES_INTERVAL(10);
// Out of files, the socket monitor's events are taken this long after each other.
constexpr std::chrono::milliseconds OUT_OF_FILES_PAUSE(100);

using server::Clock;
using server::Peer;
using server::ServerPeers;
using server::WaitingRequest;

// What a queued reply's last frame charges to its peer, until ZeroMQ lets the frame go (on
// whichever thread that is): the reply's bytes count as waiting for the peer till then.
struct PeerReplies
{
    std::shared_ptr<Peer> peer;
    // A service's reply, not a refusal.
    bool answer;

    void charge(std::size_t bytes) noexcept { peer->queued(bytes); }
    void returned(std::size_t bytes) noexcept { peer->unqueued(bytes, answer); }
};

// The sooner of two waits, each negative when it is for ever.
std::chrono::milliseconds sooner(std::chrono::milliseconds a, std::chrono::milliseconds b)
{
    if (a.count() < 0) {
        return b;
    }
    return b.count() < 0 ? a : std::min(a, b);
}

long boundProperty(const Nimbe::Properties& properties, const char* key, long defaultValue)
{
    const long value = util::getLongProperty(properties, key, defaultValue);
    if (value < 1) {
        throw NimbeException(std::string(key) + " must be at least 1");
    }
    return value;
}

ServerPeers::Bounds peerBounds(const Nimbe::Properties& props)
{
    return ServerPeers::Bounds{
        static_cast<std::size_t>(
            boundProperty(props, "kavu.rr.peerRequestLimit", DEFAULT_PEER_REQUEST_LIMIT)),
        static_cast<std::size_t>(
            boundProperty(props, "kavu.rr.peerRequestBytes", DEFAULT_PEER_REQUEST_BYTES)),
        static_cast<std::size_t>(
            boundProperty(props, "kavu.rr.peerReplyBytes", DEFAULT_PEER_REPLY_BYTES)),
        static_cast<std::size_t>(
            boundProperty(props, "kavu.rr.serverBytes", DEFAULT_SERVER_BYTES))};
}

// The grace's end, \p props' "kavu.rr.registrationGraceMs" after now (0 or less: none).
std::int64_t graceEnd(const Nimbe::Properties& props)
{
    const long ms = std::clamp<long>(
        util::getLongProperty(props, "kavu.rr.registrationGraceMs", DEFAULT_REGISTRATION_GRACE_MS),
        0, std::numeric_limits<std::int32_t>::max());
    return detail::ServerClock::now() + static_cast<std::int64_t>(ms) * 1000;
}

detail::ServerInputLog::Bounds logBounds(const ServerPeers::Bounds& bounds)
{
    detail::ServerInputLog::Bounds told;
    told.requestLimit = bounds.requestLimit;
    told.requestBytes = bounds.requestBytes;
    told.replyBytes = bounds.replyBytes;
    told.serverBytes = bounds.serverBytes;
    return told;
}

} // namespace

struct KavuServer::Impl
{
    struct Service
    {
        std::string name;
        std::shared_ptr<KavuRrEntity> entity;
    };

    Impl(KavuServer& server, const Uri& uri, const Nimbe::Properties& props,
         std::shared_ptr<Nimbe> nimbe, zmq::context_t& context);

    // Returns whether it ran anything.
    bool drainExecutor()
    {
        bool ran = false;
        while (m_pool && m_pool->runOne()) {
            ran = true;
        }
        return ran;
    }
    // Reads and dispatches one request; false when there was none to read.
    bool handleMessage();
    // Takes the socket monitor's events: the peers of connections that went are closed, and
    // connections that could not be accepted for want of descriptors are counted.
    // \p evenPaused: also while its events wait after a pause. Events left to read without a
    // pause are told by m_monitorUnread.
    void readMonitor(bool evenPaused = false);
    // Writes the number of connections not accepted since the last line.
    void writeAcceptFailures(Clock::time_point now);
    // How long until the socket monitor's events are taken again after a pause: negative when
    // there is none.
    std::chrono::milliseconds untilMonitorDue() const;
    // How long the loop may wait before it reads its monitor for the reference of accepts
    // (ServerClock::untilMonitorRead); negative while the monitor is paused.
    std::chrono::milliseconds untilAcceptReferenceDue() const;
    // Whether a further request of \p peer may be handed to its service now: fewer than its
    // window of its requests are in service, and its unread replies are below its share.
    bool mayHand(Peer& peer);
    // Hands one request of \p peer to \p entity: \p socket holds its payload frame, if any,
    // still to be read. \p charged: its bytes, when they were charged while it waited; 0: its
    // dispatcher charges its payload.
    void hand(const std::shared_ptr<Peer>& peer, KavuRrEntity& entity, zmq::socket_t& socket,
              const std::string& id, const std::string& f0, const std::string& f1,
              const KavuHeader& header, std::size_t charged);
    // Hands the oldest waiting request of \p peer to its service.
    void handNext(const std::shared_ptr<Peer>& peer);
    // Hands waiting requests to their services, one of each peer whose turn it is in a round;
    // \returns whether it handed any.
    bool serveWaiting();
    // How long the loop may wait before a waiting request's turn comes: negative when none
    // is due but by an answer.
    std::chrono::milliseconds untilTurnsDue();
    void replyError(const std::string& id, const std::string& f0, const std::string& f1,
                    CompletionCode code, const std::string& text);
    // Queues a reply for \p peer, or drops it once its connection is closed. One that would
    // take what waits for the peer beyond "kavu.rr.peerReplyBytes" closes the connection, so
    // that its client fails its calls at once, and is dropped. Poller thread.
    // \p answer: a service's reply, not an error of the server's own.
    void send(zmq::socket_t& socket, const std::shared_ptr<Peer>& peer, const std::string& id,
              const std::string& f0, const std::string& f1, const std::string& reply,
              bool answer);
    // The request of \p peer whose header frame is \p header no longer waits for its reply:
    // the reply went out, was dropped, or none can be sent.
    void answered(Peer& peer, const std::string& header) noexcept;

    // Requests for services not registered yet, while the server starts (RegistrationGrace).
    // Holds the request of \p peer just read for topic \p topicId that has no service: false
    // once the grace has ended. Held within the bounds of a waiting request and counted in them;
    // one beyond them is refused as any.
    bool holdForRegistration(const std::shared_ptr<Peer>& peer, std::string& id,
                             std::uint32_t topicId, std::string& f0, std::string& f1,
                             const KavuHeader& header);
    // The requests held for services registered since the last look go on as waiting requests.
    void releaseRegistered();
    // Drops the held requests whose deadline came and, once the grace is over, answers the rest
    // that there is no such service; with \p all, those too (the server closes).
    void expireHeld(bool all);
    // A held request is no longer held: no longer counted.
    void unheld(const detail::HeldRequest& request);

    KavuServer& m_server;
    // Dispatchers refer to this pointer (not a copy of it): it must outlive them, so it is
    // declared before the service table.
    std::shared_ptr<Nimbe> m_nimbe;
    Uri m_uri;
    zmq::socket_t m_router;
    // Events of the ROUTER's connections (ZeroMQ's socket monitor): those that went.
    zmq::socket_t m_monitor;
    int m_port = 0;
    // Wakes the loop for a close and for continuations queued on its executor.
    std::shared_ptr<util::LoopWaker> m_waker;
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_running{false};
    std::chrono::microseconds m_spinBudget{0};
    std::shared_ptr<detail::ServerExecutor> m_pool;
    std::mutex m_servicesMutex;
    std::unordered_map<std::uint32_t, Service> m_services;
    // Malformed messages, requests past their deadline, refused requests and dropped replies,
    // counted for their warnings.
    detail::ServerInputLog m_input;
    // Poller thread only: the peers, with the bounds of what the server holds for each.
    ServerPeers m_peers;
    // Connections not accepted for want of descriptors since the last line about them.
    struct AcceptFailures
    {
        std::uint64_t count = 0;
        int errorNumber = 0;
        Clock::time_point lastLine; // the epoch: none yet
    };
    AcceptFailures m_acceptFailures;
    // Until when the socket monitor's events wait (the epoch: they do not).
    Clock::time_point m_monitorPausedUntil;
    // The last look at the socket monitor left events to read: the socket counts as used.
    bool m_monitorUnread = false;
    // Requests of one peer in service at a time, beyond which its further ones wait.
    const std::size_t m_window;
    // The peers with waiting requests, in the order of their turns.
    std::deque<std::shared_ptr<Peer>> m_round;
    // A pair of sockets of the server's own: a waiting request's payload goes in, and its
    // service reads it from the other end (m_replayOut), as from the ROUTER.
    zmq::socket_t m_replayIn;
    zmq::socket_t m_replayOut;
    // The request being dispatched, while processRequest runs: its peer, its header frame and
    // whether it has been answered.
    struct Dispatch
    {
        Peer* peer = nullptr;
        const std::string* header = nullptr;
        // Its charge, while it is not answered.
        server::Charges::Handle charge = 0;
        bool answered = false;
        // Its payload was charged while it waited.
        bool charged = false;
        // Its peer as the server holds it, and its routing id: a reply made while it is
        // dispatched need not look its peer up.
        const std::shared_ptr<Peer>* handle = nullptr;
        const std::string* id = nullptr;
    };
    Dispatch m_dispatch;
    // The server's monotonic clock, on which requests' deadlines count and replies are stamped.
    detail::ServerClock m_clock;
    // Requests for services not registered yet, held for a while after the start.
    detail::RegistrationGrace m_grace;
    // A service was registered since the loop last looked (any thread).
    std::atomic<bool> m_registered{false};
};

KavuServer::Impl::Impl(KavuServer& server, const Uri& uri, const Nimbe::Properties& props,
                       std::shared_ptr<Nimbe> nimbe, zmq::context_t& context)
    : m_server(server), m_nimbe(std::move(nimbe)), m_uri(uri),
      m_router(context, zmq::socket_type::router), m_monitor(context, zmq::socket_type::pair),
      m_spinBudget(util::pollerSpinBudget(props)),
      m_input(logger(), logBounds(peerBounds(props))), m_peers(peerBounds(props), m_input),
      m_window(static_cast<std::size_t>(
          boundProperty(props, "kavu.rr.peerServiceWindow", DEFAULT_PEER_SERVICE_WINDOW))),
      m_replayIn(context, zmq::socket_type::pair), m_replayOut(context, zmq::socket_type::pair),
      m_grace(graceEnd(props))
{
    if (!KavuUriHelper::isReqRepUri(uri)) {
        throw NimbeException("Uri " + uri.string() + " is not Kavu RR profile");
    }
    if (!uri.has_host() || uri.host().empty() || !uri.has_port()) {
        throw NimbeException("Uri " + uri.string() + " has no host and port to bind");
    }
    std::string port(uri.port());
    if (port == "0") {
        port = "*";
    }
    const std::string address = "tcp://" + std::string(uri.host()) + ":" + port;
    m_router.set(zmq::sockopt::linger, 200);
    m_router.set(zmq::sockopt::maxmsgsize,
                 static_cast<int64_t>(util::getLongProperty(props, "kavu.maxMessageSize",
                                                            64L * 1024 * 1024)));
    // No limit of ZeroMQ's own, which would drop a reply in silence: what waits for a peer is
    // bounded by the server's count of its bytes ("kavu.rr.peerReplyBytes").
    m_router.set(zmq::sockopt::sndhwm, 0);
    // Per connection: a client's further requests wait in its own socket and the network.
    m_router.set(zmq::sockopt::rcvhwm,
                 static_cast<int>(std::min<long>(
                     boundProperty(props, "kavu.rr.peerRequestQueue", DEFAULT_PEER_REQUEST_QUEUE),
                     std::numeric_limits<int>::max())));
    // Before it binds, so that no connection goes unseen. No bound on our side: an event is
    // never held up in ZeroMQ's I/O thread, which sends it.
    static std::atomic<std::uint64_t> monitors{0};
    const std::string monitorAddress =
        "inproc://kavu-server-monitor-" + std::to_string(++monitors);
    util::raiseFileLimit();
    constexpr int monitored = ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_ACCEPT_FAILED | ZMQ_EVENT_ACCEPTED;
    if (zmq_socket_monitor(m_router.handle(), monitorAddress.c_str(), monitored) != 0) {
        throw NimbeException(std::string("KavuServer: cannot monitor its socket: ") +
                             zmq_strerror(zmq_errno()));
    }
    m_monitor.set(zmq::sockopt::rcvhwm, 0);
    m_monitor.set(zmq::sockopt::linger, 0);
    m_monitor.connect(monitorAddress);
    const std::string replayAddress = monitorAddress + "-replay";
    for (zmq::socket_t* end : {&m_replayIn, &m_replayOut}) {
        end->set(zmq::sockopt::linger, 0);
        end->set(zmq::sockopt::sndhwm, 0);
        end->set(zmq::sockopt::rcvhwm, 0);
    }
    m_replayOut.set(zmq::sockopt::rcvtimeo, 1000);
    m_replayIn.bind(replayAddress);
    m_replayOut.connect(replayAddress);
    try {
        m_router.bind(address);
    } catch (const zmq::error_t& e) {
        throw NimbeException("KavuServer: cannot bind " + address + ": " + e.what());
    }
    const std::string endpoint = m_router.get(zmq::sockopt::last_endpoint);
    m_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    m_waker = std::make_shared<util::LoopWaker>("KavuServer");
    m_peers.setWaker(m_waker);
}

void KavuServer::Impl::replyError(const std::string& id, const std::string& f0, const std::string& f1,
                                  CompletionCode code, const std::string& text)
{
    ReplyHeader header;
    header.set_code(code);
    header.set_exceptionmessage(text);
    try {
        send(m_router, m_peers.peerOf(id, -1), id, f0, f1, header.SerializeAsString(), false);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger(), "KavuServer: error reply not sent: " << e.what());
    }
}

void KavuServer::Impl::answered(Peer& peer, const std::string& header) noexcept
{
    if (m_dispatch.peer == &peer && !m_dispatch.answered && header == *m_dispatch.header) {
        // The request being dispatched: its own charge, which chargeRequest may still add to.
        m_dispatch.answered = true;
        peer.answered(m_dispatch.charge);
        return;
    }
    peer.answered(header);
}

void KavuServer::Impl::send(zmq::socket_t& socket, const std::shared_ptr<Peer>& peerHandle,
                            const std::string& id, const std::string& f0, const std::string& f1,
                            const std::string& reply, bool answer)
{
    Peer& peer = *peerHandle;
    if (peer.closed) {
        return;
    }
    const std::size_t charged =
        id.size() + f0.size() + f1.size() + reply.size() + REPLY_OVERHEAD_BYTES;
    const std::size_t queued = peer.queuedBytes.load(std::memory_order_relaxed);
    // One reply always goes to a peer that has none waiting, however large it is.
    if (queued > 0 && queued + charged > m_peers.bounds().replyBytes) {
        m_peers.overReplyBound(peer, id, queued);
        return;
    }
    m_peers.makeRoom(charged);
    if (peer.closed) {
        // Its connection was closed: it took none of the replies that waited for it.
        return;
    }
    // The last frame is lent with what it charges: ZeroMQ hands it back once the reply has
    // left or was dropped (unknown peer), and the charge ends.
    zmq::message_t last = util::lendCopy(PeerReplies{peerHandle, answer}, charged, reply);
    // A ROUTER without a send limit queues a message whole, or drops it for an unknown peer;
    // it never blocks.
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    // The request's header, with the stamp of this server's clock: its client's reference for
    // the deadlines of its next requests.
    zmq::message_t header = m_clock.replyHeader(f1);
    socket.send(zmq::buffer(id), more);
    socket.send(zmq::buffer(f0), more);
    socket.send(header, more);
    socket.send(last, zmq::send_flags::dontwait);
}

void KavuServer::Impl::readMonitor(bool evenPaused)
{
    m_monitorUnread = false;
    if (m_monitorPausedUntil != Clock::time_point()) {
        if (!evenPaused && Clock::now() < m_monitorPausedUntil) {
            return;
        }
        m_monitorPausedUntil = Clock::time_point();
    }
    bool outOfFiles = false;
    bool drained = false;
    const std::int64_t readFrom = detail::ServerClock::now();
    zmq::message_t event;
    // What came meanwhile, within a bound: the loop's other work goes on.
    for (int n = 0; n < 100000; ++n) {
        if (!m_monitor.recv(event, zmq::recv_flags::dontwait)) {
            drained = true;
            m_clock.monitorDrained(readFrom);
            break;
        }
        // The event's number (16 bits) and value (32 bits), then the endpoint's frame.
        std::uint16_t number = 0;
        std::int32_t value = -1;
        if (event.size() >= sizeof(number) + sizeof(value)) {
            std::memcpy(&number, event.data(), sizeof(number));
            std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof(number),
                        sizeof(value));
        }
        if (m_monitor.get(zmq::sockopt::rcvmore)) {
            zmq::message_t endpoint;
            (void)m_monitor.recv(endpoint, zmq::recv_flags::dontwait);
        }
        if (number == ZMQ_EVENT_DISCONNECTED) {
            m_peers.connectionGone(value);
            m_clock.gone(value);
        } else if (number == ZMQ_EVENT_ACCEPTED) {
            // The reference of the deadlines of its requests (nimbe/rr/Deadline.hpp).
            m_clock.accepted(value);
        } else if (number == ZMQ_EVENT_ACCEPT_FAILED && (value == EMFILE || value == ENFILE)) {
            // ZeroMQ tries again as long as the connection waits: it is taken once a descriptor
            // is free.
            ++m_acceptFailures.count;
            m_acceptFailures.errorNumber = value;
            outOfFiles = true;
        }
    }
    if (!outOfFiles) {
        m_monitorUnread = !drained;
        return;
    }
    const auto now = Clock::now();
    if (m_acceptFailures.lastLine == Clock::time_point() ||
        now - m_acceptFailures.lastLine >= OUT_OF_FILES_INTERVAL) {
        writeAcceptFailures(now);
    }
    // ZeroMQ's I/O thread tries to accept the waiting connections again and again, each try an
    // event: they are taken in a batch a while later, not one by one as they come. A connection
    // that goes meanwhile is seen then.
    m_monitorPausedUntil = now + OUT_OF_FILES_PAUSE;
}

std::chrono::milliseconds KavuServer::Impl::untilMonitorDue() const
{
    if (m_monitorPausedUntil == Clock::time_point()) {
        return std::chrono::milliseconds(-1);
    }
    const auto left = m_monitorPausedUntil - Clock::now();
    return left <= Clock::duration::zero()
               ? std::chrono::milliseconds(0)
               : std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::chrono::milliseconds KavuServer::Impl::untilAcceptReferenceDue() const
{
    return m_monitorPausedUntil == Clock::time_point()
               ? m_clock.untilMonitorRead(detail::ServerClock::now())
               : std::chrono::milliseconds(-1);
}

void KavuServer::Impl::writeAcceptFailures(Clock::time_point now)
{
    if (m_acceptFailures.count == 0) {
        return;
    }
    rlimit limit{};
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    LOG4CPLUS_WARN(logger(), "KavuServer: out of files ("
                                 << std::strerror(m_acceptFailures.errorNumber) << ", limit "
                                 << limit.rlim_cur << "): " << m_acceptFailures.count
                                 << " attempts to accept a connection on " << m_uri.string()
                                 << " failed since the last warning; new clients wait until "
                                    "descriptors are free");
    m_acceptFailures.count = 0;
    m_acceptFailures.lastLine = now;
}

bool KavuServer::Impl::handleMessage()
{
    zmq::message_t idFrame;
    if (!m_router.recv(idFrame, zmq::recv_flags::dontwait)) {
        return false;
    }
    std::string id = idFrame.to_string();
    if (!util::getSocketHasRcvMore(m_router)) {
        m_input.malformed(id, "no frames");
        return true;
    }
    zmq::message_t topicFrame;
    if (!m_router.recv(topicFrame, zmq::recv_flags::dontwait)) {
        throw zmq::error_t();
    }
    // The descriptor of the connection it came on: a frame from the network tells it, the
    // routing id frame (the ROUTER's own) does not.
    const int wireFd = zmq_msg_get(topicFrame.handle(), ZMQ_SRCFD);
    std::string f0 = topicFrame.to_string();
    if (f0.size() < 8) {
        m_input.malformed(id, "topic id frame shorter than 8 bytes");
        util::discardFrames(m_router);
        return true;
    }
    if (!util::getSocketHasRcvMore(m_router)) {
        m_input.malformed(id, "no header frame");
        return true;
    }
    std::string f1 = util::readFrame(m_router);
    KavuHeader header;
    if (!header.ParseFromString(f1)) {
        m_input.malformed(id, "header frame does not parse");
        util::discardFrames(m_router);
        return true;
    }
    const std::uint32_t version = util::getFrame0Version(f0);
    if (version != KavuNimbe::KAVU_VERSION) {
        util::discardFrames(m_router);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::UNSUPPORTED,
                   "Protocol version " + std::to_string(version) + " not supported (server speaks " +
                       std::to_string(KavuNimbe::KAVU_VERSION) + ")");
        return true;
    }
    if (f1.empty() && !util::getSocketHasRcvMore(m_router)) {
        // Topic frame and an empty header only: a heartbeat. Nothing to answer and no service to
        // bother. A header that says anything (a request number, a type hash) makes a request,
        // and one without its payload frame is the dispatcher's to refuse: its caller waits.
        return true;
    }
    // Held by this call: the service may answer other peers meanwhile, and a sweep then. The
    // frame tells the connection it came on (the routing id frame is the connection's own).
    const int fd = zmq_msg_get(idFrame.handle(), ZMQ_SRCFD);
    // Mostly a known peer on its own connection: one look-up, and nothing more to record.
    const std::shared_ptr<Peer>* known = m_peers.known(id, fd);
    if (!known && m_peers.isNewConnection(id, fd)) {
        readMonitor(true);
    }
    const std::shared_ptr<Peer> peer = known ? *known : m_peers.peerOf(id, fd);
    // When its caller stops waiting, on this server's clock, decided as it is read, once the
    // accept of its connection has been taken from the monitor.
    if (header.has_connectedfor() && m_clock.acceptUnread(wireFd, id)) {
        readMonitor(true);
    }
    m_clock.decide(f1, header, detail::ServerClock::now(), wireFd, id);
    if (peer->closed) {
        // Read before the connection closed; its client has failed the call with it.
        util::discardFrames(m_router);
        return true;
    }
    const std::uint32_t topicId = util::getFrame0TopicId(f0);
    std::shared_ptr<KavuRrEntity> entity;
    {
        std::lock_guard<std::mutex> lock(m_servicesMutex);
        auto it = m_services.find(topicId);
        if (it != m_services.end()) {
            entity = it->second.entity;
        }
    }
    if (!entity) {
        if (holdForRegistration(peer, id, topicId, f0, f1, header)) {
            return true;
        }
        util::discardFrames(m_router);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE,
                   "No service registered for topic id " + std::to_string(topicId) + " on " +
                       m_uri.string());
        return true;
    }
    const std::size_t inProgress = peer->bytesInProgress();
    // What it charges as it is admitted: its frames before the payload, which is charged as
    // it is read, and what the server keeps for it beside them.
    const std::size_t bytes = id.size() + f0.size() + f1.size();
    std::string busy;
    if (peer->requests() >= m_peers.bounds().requestLimit ||
        inProgress >= m_peers.bounds().requestBytes) {
        busy = "Server busy: " + std::to_string(peer->requests()) + " requests and " +
               std::to_string(inProgress) + " bytes of this client are in progress";
    } else {
        busy = m_peers.refusal(*peer, bytes + REQUEST_OVERHEAD_BYTES);
    }
    if (!busy.empty()) {
        // Refused at once, and so answered once: no service sees it.
        util::discardFrames(m_router);
        m_peers.noteRefused(*peer, id);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::OUT_OF_RESOURCES, busy);
        return true;
    }
    if (!peer->waiting.empty() || !mayHand(*peer)) {
        // Its turn in service comes after those of its requests in service or waiting before.
        // Its frames are not needed here any more: they move to it.
        WaitingRequest request;
        request.id = std::move(id);
        request.topicId = topicId;
        request.f0 = std::move(f0);
        request.f1 = std::move(f1);
        request.bytes = bytes + WAITING_OVERHEAD_BYTES;
        if (util::getSocketHasRcvMore(m_router)) {
            zmq::message_t payload;
            (void)m_router.recv(payload, zmq::recv_flags::none);
            request.bytes += payload.size();
            request.payload = std::move(payload);
            util::discardFrames(m_router);
        }
        peer->wait(std::move(request));
        if (!peer->inRound) {
            peer->inRound = true;
            m_round.push_back(peer);
        }
        return true;
    }
    hand(peer, *entity, m_router, id, f0, f1, header, 0);
    return true;
}

bool KavuServer::Impl::mayHand(Peer& peer)
{
    return peer.charges.size() < m_window && peer.mayTakeMore();
}

void KavuServer::Impl::hand(const std::shared_ptr<Peer>& peer, KavuRrEntity& entity,
                            zmq::socket_t& socket, const std::string& id, const std::string& f0,
                            const std::string& f1, const KavuHeader& header, std::size_t charged)
{
    if (const auto late = m_clock.passedBy(header, detail::ServerClock::now())) {
        // Its caller has been told that the call timed out, or is about to be by its own
        // clock: no service may start it now, and no answer could be told apart from that
        // "timeout", which is the call's outcome. It is dropped (and counted for a warning).
        m_input.late(id, *late);
        util::discardFrames(socket);
        return;
    }
    // In progress until its reply is handed over (sendReply); the dispatcher adds its payload
    // (chargeRequest), unless it was charged while it waited.
    const std::size_t bytes =
        (charged > 0 ? charged : id.size() + f0.size() + f1.size()) + REQUEST_OVERHEAD_BYTES;
    m_dispatch = Dispatch{peer.get(), &f1, peer->charge(f1, bytes), false, charged > 0, &peer, &id};
    bool failed = false;
    std::string failure;
    const std::uint32_t topicId = util::getFrame0TopicId(f0);
    try {
        entity.processRequest(socket, id, f0, f1, header);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "KavuServer: service of topic id "
                                      << topicId << " failed: " << util::logText(e.what()));
        failed = true;
        failure = e.what();
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "KavuServer: service of topic id " << topicId << " failed");
        failed = true;
        failure = "Unknown";
    }
    const bool answered = m_dispatch.answered;
    const auto charge = m_dispatch.charge;
    m_dispatch = Dispatch();
    util::discardFrames(socket);
    if (failed && !answered) {
        // A request always gets an answer: a caller left without one would wait for ever.
        peer->answered(charge);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION, failure);
    }
}

bool KavuServer::Impl::serveWaiting()
{
    bool handed = false;
    if (!m_round.empty()) {
        // Connections that went meanwhile first: no work of theirs is started.
        readMonitor();
    }
    // Rounds of one request of each peer whose turn it is, a bounded number of them, so that
    // replies and new requests do not wait behind a long queue either.
    for (int round = 0; round < 64 && !m_round.empty() && !m_closing; ++round) {
        bool any = false;
        for (std::size_t n = m_round.size(); n > 0 && !m_closing; --n) {
            std::shared_ptr<Peer> peer = std::move(m_round.front());
            m_round.pop_front();
            if (!peer->closed && !peer->waiting.empty() && mayHand(*peer)) {
                handNext(peer);
                any = true;
            }
            if (!peer->closed && !peer->waiting.empty()) {
                m_round.push_back(std::move(peer));
            } else {
                peer->dropWaiting();
                peer->inRound = false;
            }
        }
        handed = handed || any;
        if (!any) {
            break;
        }
    }
    return handed;
}

void KavuServer::Impl::handNext(const std::shared_ptr<Peer>& peer)
{
    WaitingRequest request = peer->next();
    std::shared_ptr<KavuRrEntity> entity;
    {
        std::lock_guard<std::mutex> lock(m_servicesMutex);
        auto it = m_services.find(request.topicId);
        if (it != m_services.end()) {
            entity = it->second.entity;
        }
    }
    KavuHeader header;
    if (!entity || !header.ParseFromString(request.f1)) {
        // Neither happens to a request that was admitted; it is answered all the same.
        replyError(request.id, request.f0, request.f1, vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE,
                   "No service registered for topic id " + std::to_string(request.topicId) +
                       " on " + m_uri.string());
        return;
    }
    // The service reads the payload from a socket of the server's own, as from the ROUTER: the
    // frame before it is empty, and says whether there is one.
    try {
        const bool payload = request.payload.has_value();
        m_replayIn.send(zmq::message_t(),
                        payload ? zmq::send_flags::sndmore : zmq::send_flags::none);
        if (payload) {
            m_replayIn.send(*request.payload, zmq::send_flags::none);
        }
        zmq::message_t empty;
        if (!m_replayOut.recv(empty, zmq::recv_flags::none)) {
            throw zmq::error_t();
        }
    } catch (const zmq::error_t& e) {
        util::discardFrames(m_replayOut);
        replyError(request.id, request.f0, request.f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION,
                   std::string("Request could not be handed to its service: ") + e.what());
        return;
    }
    hand(peer, *entity, m_replayOut, request.id, request.f0, request.f1, header, request.bytes);
}

std::chrono::milliseconds KavuServer::Impl::untilTurnsDue()
{
    for (const auto& peer : m_round) {
        if (peer->closed || mayHand(*peer)) {
            return std::chrono::milliseconds(0);
        }
    }
    // Each waits for an answer or for its replies to leave, either of which wakes the loop.
    return std::chrono::milliseconds(-1);
}

// Requests for services not registered yet (RegistrationGrace). ------------------------------

bool KavuServer::Impl::holdForRegistration(const std::shared_ptr<Peer>& peer, std::string& id,
                                           std::uint32_t topicId, std::string& f0, std::string& f1,
                                           const KavuHeader& header)
{
    if (!m_grace.open(detail::ServerClock::now())) {
        return false;
    }
    detail::HeldRequest request;
    request.bytes = id.size() + f0.size() + f1.size() + WAITING_OVERHEAD_BYTES;
    if (util::getSocketHasRcvMore(m_router)) {
        zmq::message_t payload;
        (void)m_router.recv(payload, zmq::recv_flags::none);
        request.bytes += payload.size();
        request.payload = std::move(payload);
        util::discardFrames(m_router);
    }
    // The bounds of a waiting request, with those its peer has held already counted as its
    // waiting ones; the server's budget counts all that is held.
    const std::size_t requests = peer->requests() + m_grace.sizeOf(id);
    const std::size_t inProgress = peer->bytesInProgress() + m_grace.bytesOf(id);
    std::string busy;
    if (requests >= m_peers.bounds().requestLimit || inProgress >= m_peers.bounds().requestBytes) {
        busy = "Server busy: " + std::to_string(requests) + " requests and " +
               std::to_string(inProgress) + " bytes of this client are in progress";
    } else {
        busy = m_peers.refusal(*peer, request.bytes);
    }
    if (!busy.empty()) {
        m_peers.noteRefused(*peer, id);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::OUT_OF_RESOURCES, busy);
        return true;
    }
    request.deadline = m_clock.deadlineOf(header);
    request.id = std::move(id);
    request.topicId = topicId;
    request.f0 = std::move(f0);
    request.f1 = std::move(f1);
    request.peer = peer;
    peer->totals->add(request.bytes);
    m_grace.hold(std::move(request));
    return true;
}

void KavuServer::Impl::unheld(const detail::HeldRequest& request)
{
    request.peer->totals->take(request.bytes);
}

void KavuServer::Impl::releaseRegistered()
{
    if (!m_registered.exchange(false)) {
        return;
    }
    std::vector<std::uint32_t> registered;
    {
        std::lock_guard<std::mutex> lock(m_servicesMutex);
        for (const std::uint32_t topicId : m_grace.topics()) {
            if (m_services.count(topicId) != 0) {
                registered.push_back(topicId);
            }
        }
    }
    for (const std::uint32_t topicId : registered) {
        for (detail::HeldRequest& held : m_grace.take(topicId)) {
            unheld(held);
            if (held.peer->closed) {
                continue; // its client has failed the call with its connection
            }
            // The peer as the server knows it now: one that held nothing but this may have been
            // forgotten meanwhile, and its replies must meet its charges.
            const std::shared_ptr<Peer> peer =
                m_peers.find(held.id) == held.peer.get() ? held.peer : m_peers.peerOf(held.id, -1);
            WaitingRequest request;
            request.id = std::move(held.id);
            request.topicId = held.topicId;
            request.f0 = std::move(held.f0);
            request.f1 = std::move(held.f1);
            request.payload = std::move(held.payload);
            request.bytes = held.bytes;
            peer->wait(std::move(request));
            if (!peer->inRound) {
                peer->inRound = true;
                m_round.push_back(peer);
            }
        }
    }
}

void KavuServer::Impl::expireHeld(bool all)
{
    std::vector<detail::HeldRequest> unregistered;
    if (all) {
        unregistered = m_grace.takeAll();
    } else {
        detail::RegistrationGrace::Expired expired = m_grace.expire(detail::ServerClock::now());
        for (auto& [held, by] : expired.late) {
            unheld(held);
            m_input.late(held.id, by);
        }
        unregistered = std::move(expired.unregistered);
    }
    for (const detail::HeldRequest& held : unregistered) {
        unheld(held);
        if (!held.peer->closed) {
            replyError(held.id, held.f0, held.f1, vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE,
                       "No service registered for topic id " + std::to_string(held.topicId) +
                           " on " + m_uri.string());
        }
    }
}

// ----------------------------------------------------------------------------------------------

KavuServer::KavuServer(const Uri& uri, const Nimbe::Properties& properties,
                       std::shared_ptr<Nimbe> nimbe, zmq::context_t& context)
    : m_impl(std::make_unique<Impl>(*this, uri, util::withEnvironmentProperties(properties),
                                    std::move(nimbe), context))
{
}

KavuServer::~KavuServer()
{
    close();
    if (m_impl->m_pool) {
        // Closed first: what the services submit as they go is dropped.
        m_impl->m_pool->close();
    }
    {
        // Dispatchers go first, while the middleware pointer they refer to is still here.
        std::lock_guard<std::mutex> lock(m_impl->m_servicesMutex);
        m_impl->m_services.clear();
    }
    (void)zmq_socket_monitor(m_impl->m_router.handle(), nullptr, 0);
    m_impl->m_monitor.close();
    m_impl->m_replayOut.close();
    m_impl->m_replayIn.close();
    // The continuations of requests still in service hold it, and may reach it later.
    detail::retireServerExecutor(std::move(m_impl->m_pool));
    m_impl->m_router.close();
}

void KavuServer::run()
{
    Impl& impl = *m_impl;
    if (impl.m_running.exchange(true)) {
        throw IllegalStateException("KavuServer is already running");
    }
    impl.m_pool = std::make_shared<detail::ServerExecutor>(impl.m_waker);
    // However run() ends, its executor is closed before this thread can: a later thread may be
    // given this one's id, and must not run continuations as the poller.
    struct CloseExecutor
    {
        Impl& impl;
        ~CloseExecutor()
        {
            impl.m_pool->close();
            impl.drainExecutor();
        }
    } closeExecutor{impl};
    constexpr std::size_t ROUTER = 0;
    constexpr std::size_t WAKE = 1;
    constexpr std::size_t MONITOR = 2;
    const zmq::pollitem_t items[] = {{impl.m_router.handle(), 0, ZMQ_POLLIN, 0},
                                     {nullptr, impl.m_waker->fd(), ZMQ_POLLIN, 0},
                                     {impl.m_monitor.handle(), 0, ZMQ_POLLIN, 0}};
    util::EventLoop loop("KavuServer", logger(), impl.m_spinBudget);
    util::SocketPoller& poller = loop.poller();
    poller.reset(items, 3);
    while (!impl.m_closing) {
        if (!impl.m_grace.empty()) {
            impl.releaseRegistered();
            impl.expireHeld(false);
        }
        if (impl.serveWaiting()) {
            poller.markUsed(ROUTER); // replies may have gone out on it
            loop.worked();
        }
        impl.m_input.flush(false);
        // Parked from here: a continuation queued from now on wakes the loop, one queued
        // before runs first.
        impl.m_waker->park();
        if (impl.drainExecutor()) {
            impl.m_waker->unpark();
            poller.markUsed(ROUTER); // replies went out on it
            loop.worked();
            continue;
        }
        const util::EventLoop::Wait waited = loop.wait(impl.m_input.waitAtMost(
            sooner(sooner(sooner(sooner(impl.m_peers.watchStalled(), impl.untilTurnsDue()),
                                 impl.untilMonitorDue()),
                          impl.m_grace.untilDue(detail::ServerClock::now())),
                   impl.untilAcceptReferenceDue())));
        impl.m_waker->unpark();
        if (waited == util::EventLoop::Wait::Ended) {
            break;
        }
        if (waited == util::EventLoop::Wait::Failed) {
            continue;
        }
        if (poller.items()[WAKE].revents & ZMQ_POLLIN) {
            impl.m_waker->reset();
        }
        // After a pause its events are taken whether or not its descriptor fired: it does not
        // while they wait.
        if ((poller.items()[MONITOR].revents & ZMQ_POLLIN) ||
            impl.untilMonitorDue().count() == 0 || impl.untilAcceptReferenceDue().count() == 0) {
            impl.readMonitor();
        }
        if (poller.items()[ROUTER].revents & ZMQ_POLLIN) {
            loop.worked();
            // Requests until none is left, in a bounded batch that keeps queued continuations
            // from waiting behind a flood. The last, empty read comes after any reply sent on
            // the way and leaves the socket's descriptor armed; a batch cut short does not.
            // Connections that went meanwhile are seen within the batch: their requests still
            // read are dropped.
            bool drained = false;
            auto monitorAt = Clock::now();
            for (int n = 0; n < 256 && !impl.m_closing; ++n) {
                if (n > 0 && Clock::now() - monitorAt >= MONITOR_INTERVAL) {
                    impl.readMonitor();
                    monitorAt = Clock::now();
                }
                try {
                    if (!impl.handleMessage()) {
                        drained = true;
                        break;
                    }
                } catch (const std::exception& e) {
                    LOG4CPLUS_WARN(logger(), "KavuServer: bad message dropped: " << e.what());
                    try {
                        util::discardFrames(impl.m_router);
                    } catch (...) {
                    }
                }
            }
            if (!drained) {
                poller.markUsed(ROUTER);
            }
        }
        if (impl.m_monitorUnread) {
            poller.markUsed(MONITOR);
        }
    }
    // Held requests are told there is no such service: none will come now.
    impl.expireHeld(true);
    // Replies already due still go out; later completions are dropped by the closed executor.
    impl.drainExecutor();
    impl.m_pool->close();
    impl.drainExecutor();
    impl.writeAcceptFailures(Clock::now());
    impl.m_input.flush(true);
}

void KavuServer::close()
{
    if (!m_impl->m_closing.exchange(true)) {
        m_impl->m_waker->wake();
    }
}

void KavuServer::registerServiceUnsafe(const std::string& serviceName, std::shared_ptr<RrEntity> service,
                                       const std::string& libraryName, const std::string& typeName)
{
    using Factory = void (*)(KavuServer*, const std::shared_ptr<RrEntity>&, const std::string&,
                             const std::string&, const std::shared_ptr<Nimbe>&);
    auto factory = reinterpret_cast<Factory>(
        findBindingFactory(libraryName, "Server_registerService", typeName));
    factory(this, service, serviceName, std::string(), m_impl->m_nimbe);
}

void KavuServer::registerService(const std::string& serviceName, std::shared_ptr<KavuRrEntity> entity)
{
    if (m_impl->m_closing) {
        throw NimbeException("KavuServer closed: cannot register " + serviceName);
    }
    if (!entity) {
        throw NimbeException("Cannot register an empty service as " + serviceName);
    }
    const std::string path = (!serviceName.empty() && serviceName.front() == '/') ? serviceName
                                                                                  : "/" + serviceName;
    const std::uint32_t topicId = util::topicNameHash(path);
    std::lock_guard<std::mutex> lock(m_impl->m_servicesMutex);
    auto it = m_impl->m_services.find(topicId);
    if (it != m_impl->m_services.end()) {
        throw NimbeException("Service " + serviceName + " cannot be registered: " +
                             (it->second.name == serviceName ? std::string("already registered")
                                                             : "topic id taken by " + it->second.name));
    }
    m_impl->m_services.emplace(topicId, Impl::Service{serviceName, std::move(entity)});
    // Requests held for it go on.
    m_impl->m_registered.store(true);
    m_impl->m_waker->wake();
}

detail::pollable_thread_pool& KavuServer::getExecutor()
{
    if (!m_impl->m_pool) {
        throw IllegalStateException("KavuServer is not running");
    }
    return *m_impl->m_pool;
}

std::shared_ptr<detail::pollable_thread_pool> KavuServer::sharedExecutor()
{
    if (!m_impl->m_pool) {
        throw IllegalStateException("KavuServer is not running");
    }
    return m_impl->m_pool;
}

void KavuServer::sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                           const std::string& headerFrame, const std::string& serializedReply)
{
    // Mostly the reply to the request being dispatched, whose peer is at hand.
    const Impl::Dispatch& dispatch = m_impl->m_dispatch;
    const std::shared_ptr<Peer>& peer = dispatch.handle && id == *dispatch.id
                                            ? *dispatch.handle
                                            : m_impl->m_peers.peerOf(id, -1);
    // A request that waited was read by its service from the server's own socket: its reply
    // goes on the ROUTER.
    m_impl->send(&socket == &m_impl->m_replayOut ? m_impl->m_router : socket, peer, id,
                 topicIdFrame, headerFrame, serializedReply, true);
    // Handed over: only now is the request no longer in progress. A send that throws leaves it
    // to the error reply that follows, or to abandonRequest.
    m_impl->answered(*peer, headerFrame);
}

void KavuServer::abandonRequest(const std::string& id, const std::string& headerFrame) noexcept
{
    // A peer not known holds nothing to end.
    if (Peer* peer = m_impl->m_peers.find(id)) {
        m_impl->answered(*peer, headerFrame);
    }
}

void KavuServer::chargeRequest(std::size_t bytes)
{
    Impl::Dispatch& dispatch = m_impl->m_dispatch;
    if (dispatch.peer && !dispatch.answered && !dispatch.charged) {
        dispatch.peer->addTo(dispatch.charge, bytes);
    }
}

KavuServer::Holding KavuServer::holding() const
{
    const server::Totals& totals = m_impl->m_peers.totals();
    Holding holding;
    holding.bytes = totals.bytes();
    holding.inService = totals.inService.load(std::memory_order_relaxed);
    return holding;
}

int KavuServer::boundPort() const
{
    return m_impl->m_port;
}

const Uri& KavuServer::getUri() const
{
    return m_impl->m_uri;
}

} // namespace vexa::nimbe::rr
