#include "kavu/KavuServerImpl.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu.pb.h"
#include "kavu/KavuNimbeObject.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/ServerInputLog.hpp"
#include "kavu/SocketPoller.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/util/LogText.hpp"

namespace vexa::nimbe::rr {

namespace {

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavuServer");
    return instance;
}

// Executors of closed servers. Continuations attached to a server's executor keep a reference
// to it for as long as their future lives, which may be long after the server is gone (a
// request object still held by an application). A closed executor only drops what is
// submitted, so keeping it costs a few bytes and makes a late completion harmless.
void retireExecutor(std::shared_ptr<detail::pollable_thread_pool> pool)
{
    static std::mutex mutex;
    static auto* retired = new std::vector<std::shared_ptr<detail::pollable_thread_pool>>();
    std::lock_guard<std::mutex> lock(mutex);
    retired->push_back(std::move(pool));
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
// What ZeroMQ keeps for one queued reply beside its bytes (four frames and their blocks): a
// reply of a few bytes costs about this much, and a flood of them is bounded as well.
constexpr std::size_t REPLY_OVERHEAD_BYTES = 512;
// Events of one kind about one peer are written in at most one line per interval.
constexpr std::chrono::seconds WARNING_INTERVAL(10);

using Clock = std::chrono::steady_clock;

long boundProperty(const Nimbe::Properties& properties, const char* key, long defaultValue)
{
    const long value = util::getLongProperty(properties, key, defaultValue);
    if (value < 1) {
        throw NimbeException(std::string(key) + " must be at least 1");
    }
    return value;
}

// One TCP connection as ZeroMQ holds it: its descriptor and its two ends. The ends tell the
// connection apart from a later one that got the same descriptor once ZeroMQ closed it.
struct Connection
{
    int fd = -1; // -1: not known
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = 0;
    socklen_t remoteLength = 0;

    bool operator==(const Connection& other) const
    {
        return fd == other.fd && localLength == other.localLength &&
               remoteLength == other.remoteLength &&
               std::memcmp(&local, &other.local, localLength) == 0 &&
               std::memcmp(&remote, &other.remote, remoteLength) == 0;
    }
};

// The connection on descriptor \p fd now; not known when \p fd is no connected socket.
Connection connectionOn(int fd)
{
    Connection connection;
    if (fd < 0) {
        return connection;
    }
    connection.localLength = sizeof(connection.local);
    connection.remoteLength = sizeof(connection.remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&connection.local),
                      &connection.localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&connection.remote),
                      &connection.remoteLength) != 0 ||
        connection.localLength > sizeof(connection.local) ||
        connection.remoteLength > sizeof(connection.remote)) {
        return Connection();
    }
    connection.fd = fd;
    return connection;
}

// Events of one kind about one peer since the last line about them, and what the last one saw.
struct Tally
{
    std::uint64_t count = 0;
    Clock::time_point lastLine; // the epoch: no line yet
    std::size_t requests = 0;
    std::size_t bytes = 0;
};

// What the server holds for one peer (one connection of a client, known by its routing id).
struct Peer
{
    // Bytes of replies that ZeroMQ still holds for the peer: added when a reply is queued, taken
    // off by ZeroMQ's I/O thread once the reply has gone to the network or was dropped.
    std::atomic<std::size_t> queuedBytes{0};
    // Poller thread only, from here on.
    // The bytes of each request handed to a service and not answered yet, oldest first. A reply
    // ends the oldest charge: replies that overtake others shift the charges, never their sum
    // once all are answered.
    std::deque<std::size_t> charges;
    std::size_t chargedBytes = 0;
    // The connection its messages came on.
    Connection connection;
    // The server closed that connection: what is still due to the peer is dropped, as its client
    // has failed those calls.
    bool closed = false;
    Tally refused;
    Tally dropped;
    // Whether it is listed for a line at the end of an interval.
    bool listed = false;

    void charge(std::size_t bytes)
    {
        charges.push_back(bytes);
        chargedBytes += bytes;
    }
    // One of its requests in progress was answered.
    void answered() noexcept
    {
        if (!charges.empty()) {
            chargedBytes -= charges.front();
            charges.pop_front();
        }
    }
    // Bytes of its requests in service and of its replies not yet taken by the network.
    std::size_t bytesInProgress() const
    {
        return chargedBytes + queuedBytes.load(std::memory_order_relaxed);
    }
};

// The block of one queued reply's last frame: the bytes it charges to its peer, then the
// frame's bytes. ZeroMQ frees it through releaseReply, on whichever thread lets the frame go.
struct QueuedReply
{
    std::shared_ptr<Peer> peer;
    std::size_t charged;
};

void releaseReply(void* /*data*/, void* hint)
{
    auto* queued = static_cast<QueuedReply*>(hint);
    queued->peer->queuedBytes.fetch_sub(queued->charged, std::memory_order_relaxed);
    queued->~QueuedReply();
    ::operator delete(queued);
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

    void wake()
    {
        std::uint64_t one = 1;
        (void)::write(m_wakeFd, &one, sizeof(one));
    }
    // A continuation was queued for the loop: the loop is woken only when it is parked, or
    // about to park; a loop at work runs it in its round without a wake-up.
    void wakeForWork()
    {
        // An exchange, as the loop's: whichever comes second sees what the first did (the
        // queued continuation, or the flag).
        if (m_parked.exchange(false)) {
            wake();
        }
    }
    // Returns whether it ran anything.
    bool drainExecutor()
    {
        bool ran = false;
        while (m_pool && m_pool->try_executing_one()) {
            ran = true;
        }
        return ran;
    }
    // Reads and dispatches one request; false when there was none to read.
    bool handleMessage();
    void replyError(const std::string& id, const std::string& f0, const std::string& f1,
                    CompletionCode code, const std::string& text);
    // The peer of routing id \p id, made on first use; \p fd is the descriptor of the
    // connection a message of it came on (ZMQ_SRCFD), -1 when there is none. The reference is
    // valid until the next call. Poller thread.
    const std::shared_ptr<Peer>& peerOf(const std::string& id, int fd);
    // Queues a reply for \p peer, or drops it once its connection is closed. One that would
    // take what waits for the peer beyond "kavu.rr.peerReplyBytes" closes the connection, so
    // that its client fails its calls at once, and is dropped. Poller thread.
    void send(zmq::socket_t& socket, const std::shared_ptr<Peer>& peer, const std::string& id,
              const std::string& f0, const std::string& f1, const std::string& reply);
    // The connection of \p peer is past its bound of replies: it is closed, or, when it cannot
    // be found, the reply is dropped and counted.
    void overReplyBound(Peer& peer, const std::string& id, std::size_t queued);
    // The request of \p peer whose header frame is \p header no longer waits for its reply:
    // the reply went out, was dropped, or none can be sent.
    void answered(Peer& peer, const std::string& header) noexcept;
    // Forgets the peers that hold nothing: most of them have gone.
    void sweepPeers();

    enum class Event { Refused, Dropped };
    // One event about \p peer: its line is written now, or, when a line about such events was
    // written less than an interval ago, once that interval is over, with their number.
    void note(Peer& peer, const std::string& id, Event event, std::size_t requests,
              std::size_t bytes);
    void writeWarning(Peer& peer, const std::string& id, Event event, Clock::time_point now);
    // Writes the counts whose interval is over, or, with \p all, every count left.
    void flushWarnings(bool all);
    // How long the loop may wait before counts are due: negative when none is pending.
    std::chrono::milliseconds untilWarningsDue() const;

    KavuServer& m_server;
    // Dispatchers refer to this pointer (not a copy of it): it must outlive them, so it is
    // declared before the service table.
    std::shared_ptr<Nimbe> m_nimbe;
    Uri m_uri;
    zmq::socket_t m_router;
    int m_port = 0;
    int m_wakeFd = -1;
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_running{false};
    // Whether the loop waits, or is about to, for the wake-up of a queued continuation.
    std::atomic<bool> m_parked{false};
    std::chrono::microseconds m_spinBudget{0};
    std::shared_ptr<detail::pollable_thread_pool> m_pool;
    std::mutex m_servicesMutex;
    std::unordered_map<std::uint32_t, Service> m_services;
    // Bounds of what the server holds for one peer.
    const std::size_t m_peerRequestLimit;
    const std::size_t m_peerRequestBytes;
    const std::size_t m_peerReplyBytes;
    // Poller thread only.
    std::unordered_map<std::string, std::shared_ptr<Peer>> m_peers;
    std::size_t m_sweepAt = 64;
    // The request being dispatched, while processRequest runs: its peer, its header frame and
    // whether it has been answered.
    struct Dispatch
    {
        Peer* peer = nullptr;
        const std::string* header = nullptr;
        bool answered = false;
    };
    Dispatch m_dispatch;
    // The peers with counts not yet written, and when the first of them is due (the epoch:
    // none is).
    std::vector<std::string> m_warned;
    Clock::time_point m_warningsDue;
    // Malformed messages and requests past their deadline, counted for their warnings.
    detail::ServerInputLog m_input{logger()};
};

KavuServer::Impl::Impl(KavuServer& server, const Uri& uri, const Nimbe::Properties& props,
                       std::shared_ptr<Nimbe> nimbe, zmq::context_t& context)
    : m_server(server), m_nimbe(std::move(nimbe)), m_uri(uri),
      m_router(context, zmq::socket_type::router), m_spinBudget(util::pollerSpinBudget(props)),
      m_peerRequestLimit(static_cast<std::size_t>(
          boundProperty(props, "kavu.rr.peerRequestLimit", DEFAULT_PEER_REQUEST_LIMIT))),
      m_peerRequestBytes(static_cast<std::size_t>(
          boundProperty(props, "kavu.rr.peerRequestBytes", DEFAULT_PEER_REQUEST_BYTES))),
      m_peerReplyBytes(static_cast<std::size_t>(
          boundProperty(props, "kavu.rr.peerReplyBytes", DEFAULT_PEER_REPLY_BYTES)))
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
    try {
        m_router.bind(address);
    } catch (const zmq::error_t& e) {
        throw NimbeException("KavuServer: cannot bind " + address + ": " + e.what());
    }
    const std::string endpoint = m_router.get(zmq::sockopt::last_endpoint);
    m_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        throw NimbeException(std::string("KavuServer: eventfd failed: ") + std::strerror(errno));
    }
}

void KavuServer::Impl::replyError(const std::string& id, const std::string& f0, const std::string& f1,
                                  CompletionCode code, const std::string& text)
{
    ReplyHeader header;
    header.set_code(code);
    header.set_exceptionmessage(text);
    try {
        send(m_router, peerOf(id, -1), id, f0, f1, header.SerializeAsString());
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger(), "KavuServer: error reply not sent: " << e.what());
    }
}

const std::shared_ptr<Peer>& KavuServer::Impl::peerOf(const std::string& id, int fd)
{
    auto it = m_peers.find(id);
    if (it == m_peers.end()) {
        if (m_peers.size() >= m_sweepAt) {
            sweepPeers();
        }
        it = m_peers.emplace(id, std::make_shared<Peer>()).first;
    }
    Peer& peer = *it->second;
    // A routing id comes on one connection at a time; another descriptor, or the descriptor of
    // a closed one in use by a connection again, is a new connection of a client that names
    // itself. What is still read from a closed one, which has no ends any more, is not.
    if (fd >= 0 && (fd != peer.connection.fd || peer.closed)) {
        Connection connection = connectionOn(fd);
        if (connection.fd >= 0 && !(connection == peer.connection)) {
            peer.connection = connection;
            peer.closed = false;
        } else if (!peer.closed) {
            peer.connection = connection;
        }
    }
    return it->second;
}

void KavuServer::Impl::sweepPeers()
{
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        Peer& peer = *it->second;
        if (peer.charges.empty() && peer.queuedBytes.load(std::memory_order_relaxed) == 0) {
            const auto now = Clock::now();
            for (Event event : {Event::Refused, Event::Dropped}) {
                writeWarning(peer, it->first, event, now);
            }
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
    // Swept again once as many have come again: the cost per peer stays constant.
    m_sweepAt = std::max<std::size_t>(64, 2 * m_peers.size());
}

void KavuServer::Impl::note(Peer& peer, const std::string& id, Event event, std::size_t requests,
                            std::size_t bytes)
{
    Tally& tally = event == Event::Refused ? peer.refused : peer.dropped;
    ++tally.count;
    tally.requests = requests;
    tally.bytes = bytes;
    const auto now = Clock::now();
    if (tally.lastLine == Clock::time_point() || now - tally.lastLine >= WARNING_INTERVAL) {
        writeWarning(peer, id, event, now);
        return;
    }
    const auto due = tally.lastLine + WARNING_INTERVAL;
    if (!peer.listed) {
        peer.listed = true;
        m_warned.push_back(id);
    }
    if (m_warningsDue == Clock::time_point() || due < m_warningsDue) {
        m_warningsDue = due;
    }
}

void KavuServer::Impl::writeWarning(Peer& peer, const std::string& id, Event event,
                                    Clock::time_point now)
{
    Tally& tally = event == Event::Refused ? peer.refused : peer.dropped;
    if (tally.count == 0) {
        return;
    }
    if (event == Event::Refused) {
        LOG4CPLUS_WARN(logger(), "KavuServer: " << tally.count << " requests of peer "
                                                << util::hexStr(id)
                                                << " refused since the last warning: at the last "
                                                   "it had "
                                                << tally.requests << " requests and " << tally.bytes
                                                << " bytes in progress (bounds "
                                                << m_peerRequestLimit << " requests, "
                                                << m_peerRequestBytes << " bytes)");
    } else {
        LOG4CPLUS_WARN(logger(), "KavuServer: " << tally.count << " replies to peer "
                                                << util::hexStr(id)
                                                << " dropped since the last warning: at the last "
                                                << tally.bytes
                                                << " bytes of replies waited for it to read them "
                                                   "(bound "
                                                << m_peerReplyBytes
                                                << ") and its connection was not found");
    }
    tally.count = 0;
    tally.lastLine = now;
}

void KavuServer::Impl::flushWarnings(bool all)
{
    const auto now = Clock::now();
    Clock::time_point next;
    for (auto it = m_warned.begin(); it != m_warned.end();) {
        auto found = m_peers.find(*it);
        if (found == m_peers.end()) {
            // Swept, and its counts written then.
            it = m_warned.erase(it);
            continue;
        }
        Peer& peer = *found->second;
        bool left = false;
        for (Event event : {Event::Refused, Event::Dropped}) {
            const Tally& tally = event == Event::Refused ? peer.refused : peer.dropped;
            if (tally.count == 0) {
                continue;
            }
            const auto due = tally.lastLine + WARNING_INTERVAL;
            if (all || now >= due) {
                writeWarning(peer, found->first, event, now);
            } else {
                left = true;
                if (next == Clock::time_point() || due < next) {
                    next = due;
                }
            }
        }
        if (left) {
            ++it;
        } else {
            peer.listed = false;
            it = m_warned.erase(it);
        }
    }
    m_warningsDue = next;
}

std::chrono::milliseconds KavuServer::Impl::untilWarningsDue() const
{
    if (m_warningsDue == Clock::time_point()) {
        return std::chrono::milliseconds(-1);
    }
    const auto left = m_warningsDue - Clock::now();
    if (left <= Clock::duration::zero()) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up: a wait that ends early would find nothing due and wait again at once.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void KavuServer::Impl::answered(Peer& peer, const std::string& header) noexcept
{
    peer.answered();
    if (m_dispatch.peer == &peer && !m_dispatch.answered && header == *m_dispatch.header) {
        m_dispatch.answered = true;
    }
}

void KavuServer::Impl::overReplyBound(Peer& peer, const std::string& id, std::size_t queued)
{
    if (peer.connection.fd >= 0 && connectionOn(peer.connection.fd) == peer.connection &&
        ::shutdown(peer.connection.fd, SHUT_RDWR) == 0) {
        // Shut down only: the descriptor stays ZeroMQ's, which closes it once its engine has
        // seen the end, and then frees all it held for the peer (the loop's next look at the
        // socket runs that). The client sees the connection go and fails its calls.
        peer.closed = true;
        LOG4CPLUS_WARN(logger(), "KavuServer: connection of peer "
                                     << util::hexStr(id) << " closed: " << queued
                                     << " bytes of replies wait for it to read them (bound "
                                     << m_peerReplyBytes << ")");
        return;
    }
    // The connection has gone, or its descriptor is not known (or in use by another one by
    // now): it is looked for again on the peer's next message.
    peer.connection = Connection();
    note(peer, id, Event::Dropped, peer.charges.size(), queued);
}

void KavuServer::Impl::send(zmq::socket_t& socket, const std::shared_ptr<Peer>& peerHandle,
                            const std::string& id, const std::string& f0, const std::string& f1,
                            const std::string& reply)
{
    Peer& peer = *peerHandle;
    if (peer.closed) {
        return;
    }
    const std::size_t charged =
        id.size() + f0.size() + f1.size() + reply.size() + REPLY_OVERHEAD_BYTES;
    const std::size_t queued = peer.queuedBytes.load(std::memory_order_relaxed);
    // One reply always goes to a peer that has none waiting, however large it is.
    if (queued > 0 && queued + charged > m_peerReplyBytes) {
        overReplyBound(peer, id, queued);
        return;
    }
    // The last frame lives in a block that says what it charged: ZeroMQ hands the block back
    // once the reply has left or was dropped (unknown peer), and the charge ends.
    void* block = ::operator new(sizeof(QueuedReply) + reply.size());
    auto* accounting = new (block) QueuedReply{peerHandle, charged};
    char* bytes = static_cast<char*>(block) + sizeof(QueuedReply);
    std::memcpy(bytes, reply.data(), reply.size());
    zmq::message_t last;
    try {
        last.rebuild(bytes, reply.size(), releaseReply, accounting);
    } catch (...) {
        accounting->~QueuedReply();
        ::operator delete(block);
        throw;
    }
    peer.queuedBytes.fetch_add(charged, std::memory_order_relaxed);
    // A ROUTER without a send limit queues a message whole, or drops it for an unknown peer;
    // it never blocks.
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    socket.send(zmq::buffer(id), more);
    socket.send(zmq::buffer(f0), more);
    socket.send(zmq::buffer(f1), more);
    socket.send(last, zmq::send_flags::dontwait);
}

bool KavuServer::Impl::handleMessage()
{
    zmq::message_t idFrame;
    if (!m_router.recv(idFrame, zmq::recv_flags::dontwait)) {
        return false;
    }
    const std::string id = idFrame.to_string();
    if (!util::getSocketHasRcvMore(m_router)) {
        m_input.malformed(id, "no frames");
        return true;
    }
    const std::string f0 = util::readFrame(m_router);
    if (f0.size() < 8) {
        m_input.malformed(id, "topic id frame shorter than 8 bytes");
        util::discardFrames(m_router);
        return true;
    }
    if (!util::getSocketHasRcvMore(m_router)) {
        m_input.malformed(id, "no header frame");
        return true;
    }
    const std::string f1 = util::readFrame(m_router);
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
    const std::shared_ptr<Peer> peer = peerOf(id, zmq_msg_get(idFrame.handle(), ZMQ_SRCFD));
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
        util::discardFrames(m_router);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE,
                   "No service registered for topic id " + std::to_string(topicId) + " on " +
                       m_uri.string());
        return true;
    }
    const std::size_t inProgress = peer->bytesInProgress();
    if (peer->charges.size() >= m_peerRequestLimit || inProgress >= m_peerRequestBytes) {
        // Refused at once, and so answered once: no service sees it.
        util::discardFrames(m_router);
        note(*peer, id, Event::Refused, peer->charges.size(), inProgress);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::OUT_OF_RESOURCES,
                   "Server busy: " + std::to_string(peer->charges.size()) + " requests and " +
                       std::to_string(inProgress) + " bytes of this client are in progress");
        return true;
    }
    if (const auto late = m_input.pastDeadline(id, header)) {
        // Its caller has been told that the call timed out: no service may start it now.
        util::discardFrames(m_router);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::OUT_OF_RESOURCES, *late);
        return true;
    }
    // In progress until its reply is handed over (sendReply); the dispatcher adds its payload
    // (chargeRequest).
    peer->charge(id.size() + f0.size() + f1.size());
    m_dispatch = Dispatch{peer.get(), &f1, false};
    bool failed = false;
    std::string failure;
    try {
        entity->processRequest(m_router, id, f0, f1, header);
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
    m_dispatch = Dispatch();
    util::discardFrames(m_router);
    if (failed && !answered) {
        // A request always gets an answer: a caller left without one would wait for ever.
        peer->answered();
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION, failure);
    }
    return true;
}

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
        m_impl->m_pool->close();
        retireExecutor(std::move(m_impl->m_pool));
    }
    {
        // Dispatchers go first, while the middleware pointer they refer to is still here.
        std::lock_guard<std::mutex> lock(m_impl->m_servicesMutex);
        m_impl->m_services.clear();
    }
    m_impl->m_router.close();
    if (m_impl->m_wakeFd >= 0) {
        ::close(m_impl->m_wakeFd);
    }
}

void KavuServer::run()
{
    Impl& impl = *m_impl;
    if (impl.m_running.exchange(true)) {
        throw IllegalStateException("KavuServer is already running");
    }
    Impl* raw = m_impl.get();
    impl.m_pool = std::make_shared<detail::pollable_thread_pool>(std::this_thread::get_id(),
                                                                 [raw] { raw->wakeForWork(); });
    constexpr std::size_t ROUTER = 0;
    constexpr std::size_t WAKE = 1;
    const zmq::pollitem_t items[] = {{impl.m_router.handle(), 0, ZMQ_POLLIN, 0},
                                     {nullptr, impl.m_wakeFd, ZMQ_POLLIN, 0}};
    util::SocketPoller poller;
    poller.reset(items, 2);
    // Whether the last round handled a request or sent a reply: only then does the next poll
    // spin first, so an idle server parks at once.
    bool active = false;
    while (!impl.m_closing) {
        if (impl.m_warningsDue != Clock::time_point() && Clock::now() >= impl.m_warningsDue) {
            impl.flushWarnings(false);
        }
        impl.m_input.flush(false);
        // Parked from here: a continuation queued from now on wakes the loop, one queued
        // before runs first.
        (void)impl.m_parked.exchange(true);
        if (impl.drainExecutor()) {
            impl.m_parked.store(false);
            poller.markUsed(ROUTER); // replies went out on it
            active = true;
            continue;
        }
        try {
            const auto spin = active ? impl.m_spinBudget : std::chrono::microseconds(0);
            active = false;
            poller.poll(spin, impl.m_input.waitAtMost(impl.untilWarningsDue()));
        } catch (const zmq::error_t& e) {
            impl.m_parked.store(false);
            if (e.num() == ETERM) {
                break;
            }
            continue;
        }
        impl.m_parked.store(false);
        if (poller.items()[WAKE].revents & ZMQ_POLLIN) {
            std::uint64_t count = 0;
            (void)::read(impl.m_wakeFd, &count, sizeof(count));
        }
        if (poller.items()[ROUTER].revents & ZMQ_POLLIN) {
            active = true;
            // Requests until none is left, in a bounded batch that keeps queued continuations
            // from waiting behind a flood. The last, empty read comes after any reply sent on
            // the way and leaves the socket's descriptor armed; a batch cut short does not.
            bool drained = false;
            for (int n = 0; n < 256 && !impl.m_closing; ++n) {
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
    }
    // Replies already due still go out; later completions are dropped by the closed executor.
    impl.drainExecutor();
    impl.m_pool->close();
    impl.drainExecutor();
    impl.flushWarnings(true);
    impl.m_input.flush(true);
}

void KavuServer::close()
{
    if (!m_impl->m_closing.exchange(true)) {
        m_impl->wake();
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
}

detail::pollable_thread_pool& KavuServer::getExecutor()
{
    if (!m_impl->m_pool) {
        throw IllegalStateException("KavuServer is not running");
    }
    return *m_impl->m_pool;
}

void KavuServer::sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                           const std::string& headerFrame, const std::string& serializedReply)
{
    const std::shared_ptr<Peer>& peer = m_impl->peerOf(id, -1);
    m_impl->send(socket, peer, id, topicIdFrame, headerFrame, serializedReply);
    // Handed over: only now is the request no longer in progress. A send that throws leaves it
    // to the error reply that follows, or to abandonRequest.
    m_impl->answered(*peer, headerFrame);
}

void KavuServer::abandonRequest(const std::string& id, const std::string& headerFrame) noexcept
{
    // A peer not known holds nothing to end.
    auto it = m_impl->m_peers.find(id);
    if (it != m_impl->m_peers.end()) {
        m_impl->answered(*it->second, headerFrame);
    }
}

void KavuServer::chargeRequest(std::size_t bytes)
{
    Peer* peer = m_impl->m_dispatch.peer;
    if (peer && !peer->charges.empty()) {
        peer->charges.back() += bytes;
        peer->chargedBytes += bytes;
    }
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
