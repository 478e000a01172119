#include "kavu/KavuServer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <google/protobuf/message_lite.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "ServerConnection.hpp"
#include "ServerDeadline.hpp"
#include "ServerLedger.hpp"
#include "ServerLiveness.hpp"
#include "ServerSettings.hpp"
#include "kavu.pb.h"
#include "kavu/EventLoop.hpp"
#include "kavu/KavuNimbeObject.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/LentFrame.hpp"
#include "kavu/ServerClock.hpp"
#include "kavu/ServerExecutor.hpp"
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

using vexa::nimbe::kavu::rr::CompletionCode;
using vexa::nimbe::kavu::rr::KavuHeader;
using vexa::nimbe::kavu::rr::ReplyHeader;
using server::Admission;
using server::Clock;
using server::ServerConnection;
using server::WaitingRequest;
using Verdict = server::Admission::Verdict;

// How long a batch of requests goes on before the socket monitor's events are taken.
constexpr std::chrono::milliseconds MONITOR_INTERVAL(1);
// Requests read in one batch, so that the continuations queued on the executor do not wait
// behind a flood.
constexpr int BATCH = 256;
// How long the continuations queued on the executor run in one go, once one has run: a
// service's completions that come due together (each of them a large reply to make and copy)
// do not keep the requests of others unread meanwhile.
constexpr std::chrono::milliseconds EXECUTOR_TIME(5);
// The room for request header frames that the loop keeps from one request to the next.
constexpr std::size_t HEADER_ROOM_KEPT = 4096;

// What a queued reply's last frame charges to its connection, until ZeroMQ lets the frame go
// (on whichever thread that is): the reply's bytes count as waiting for the connection till
// then.
struct ConnectionReplies
{
    std::shared_ptr<ServerConnection> connection;

    void charge(std::size_t bytes) noexcept { connection->queued(bytes); }
    void returned(std::size_t bytes) noexcept { connection->unqueued(bytes); }
};

// The last frame of a reply: a text as it is, or a message serialized straight into the frame.
struct ReplyBody
{
    const std::string* text = nullptr;
    const google::protobuf::MessageLite* message = nullptr;
    std::size_t size = 0;

    static ReplyBody of(const std::string& text) { return ReplyBody{&text, nullptr, text.size()}; }
    // Its size is taken (and cached in the message) here, once.
    static ReplyBody of(const google::protobuf::MessageLite& message)
    {
        const std::size_t size = message.ByteSizeLong();
        if (size > static_cast<std::size_t>(INT_MAX)) {
            throw std::length_error("reply of " + std::to_string(size) +
                                    " bytes cannot be serialized");
        }
        return ReplyBody{nullptr, &message, size};
    }
    void writeTo(char* data) const
    {
        if (message) {
            (void)message->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(data));
        } else if (size > 0) {
            std::memcpy(data, text->data(), size);
        }
    }
};

// The sooner of two waits, each negative when it is for ever.
std::chrono::milliseconds sooner(std::chrono::milliseconds a, std::chrono::milliseconds b)
{
    if (a.count() < 0) {
        return b;
    }
    return b.count() < 0 ? a : std::min(a, b);
}

detail::ServerInputLog::Bounds logBounds(const server::Settings& settings)
{
    detail::ServerInputLog::Bounds told;
    told.requestLimit = settings.requestLimit;
    told.requestBytes = settings.requestBytes;
    told.serverBytes = settings.serverBytes;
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

    // Runs the continuations queued on the executor for EXECUTOR_TIME at most, once one has
    // run; \returns whether it ran any, and sets \p cutShort when it stopped with time used
    // up (more may be queued).
    bool runExecutor(bool& cutShort)
    {
        cutShort = false;
        bool ran = false;
        const auto until = Clock::now() + EXECUTOR_TIME;
        while (m_pool && m_pool->runOne()) {
            ran = true;
            if (Clock::now() >= until) {
                cutShort = true;
                break;
            }
        }
        return ran;
    }
    // Runs all the continuations queued on the executor; \returns whether it ran anything.
    bool drainExecutor()
    {
        bool ran = false;
        while (m_pool && m_pool->runOne()) {
            ran = true;
        }
        return ran;
    }
    // The service registered for \p topicId; null when there is none.
    std::shared_ptr<KavuRrEntity> serviceFor(std::uint32_t topicId);
    // Reads one message and does what its admission says; false when there was none to read.
    bool handleMessage();
    // Reads messages in a bounded batch; \returns whether the socket had nothing left.
    bool readBatch();
    // Answers a request refused by its admission (\p refusal: Refuse).
    void refuse(const std::shared_ptr<ServerConnection>& connection, const std::string& id,
                const std::string& f0, const std::string& f1, const Admission& refusal);
    // Hands one request of \p connection to \p entity: \p socket holds its payload frame, if
    // any, still to be read. \p charged: its bytes, when they were charged while it waited; 0:
    // its dispatcher charges its payload. \p beyond: handed beyond the room for its reply
    // (Admission::beyond).
    void hand(const std::shared_ptr<ServerConnection>& connection, KavuRrEntity& entity,
              zmq::socket_t& socket, const std::string& id, const std::string& f0,
              const std::string& f1, const KavuHeader& header, std::size_t charged,
              bool beyond);
    // Does with the oldest waiting request of \p connection what \p admission says (Hand or
    // Drop).
    void serveNext(const std::shared_ptr<ServerConnection>& connection, const Admission& admission);
    // Hands waiting requests to their services in turns; \returns whether it served any.
    bool serveWaiting();
    void replyError(const std::shared_ptr<ServerConnection>& connection, const std::string& id,
                    const std::string& f0, const std::string& f1, CompletionCode code,
                    const std::string& text);
    // Queues a reply for \p connection, as the ledger's verdict on it says. Server loop.
    // \p answer: a service's reply, not an answer of the server's own.
    void send(zmq::socket_t& socket, const std::shared_ptr<ServerConnection>& connection,
              const std::string& id, const std::string& f0, const std::string& f1,
              const ReplyBody& reply, bool answer);
    // KavuServer::sendReply.
    void sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                   const std::string& headerFrame, const ReplyBody& reply);
    // The request of \p connection whose header frame is \p header no longer waits for its
    // reply: the reply went out, was dropped, or none can be sent.
    void answered(ServerConnection& connection, const std::string& header) noexcept;
    // The held requests for services registered meanwhile go on, those past their time are
    // dropped, and once the grace for registrations is over the rest are answered.
    void settleHeld();

    KavuServer& m_server;
    // Dispatchers refer to this pointer (not a copy of it): it must outlive them, so it is
    // declared before the service table.
    std::shared_ptr<Nimbe> m_nimbe;
    Uri m_uri;
    const server::Settings m_settings;
    zmq::socket_t m_router;
    int m_port = 0;
    // Wakes the loop for a close and for continuations queued on its executor.
    std::shared_ptr<util::LoopWaker> m_waker;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_running{false};
    std::shared_ptr<detail::ServerExecutor> m_pool;
    std::mutex m_servicesMutex;
    std::unordered_map<std::uint32_t, Service> m_services;
    // What is dropped or refused, counted for its warnings.
    detail::ServerInputLog m_input;
    // Server loop only: the connections and what each holds.
    server::Ledger m_ledger;
    // Server loop only: the connections as they come and go.
    std::unique_ptr<server::Liveness> m_liveness;
    // The server's monotonic clock, on which requests' deadlines count and replies are stamped.
    detail::ServerClock m_clock;
    // Server loop only: the header frame of the request being read, whose room is kept from one
    // request to the next (a request that waits takes a copy).
    std::string m_headerFrame;
    // A service was registered since the loop last looked (any thread).
    std::atomic<bool> m_registered{false};
    // A pair of sockets of the server's own: a waiting request's payload goes in, and its
    // service reads it from the other end (m_replayOut), as from the ROUTER.
    zmq::socket_t m_replayIn;
    zmq::socket_t m_replayOut;
    // The request being dispatched, while processRequest runs: its connection, its header
    // frame and whether it has been answered.
    struct Dispatch
    {
        ServerConnection* connection = nullptr;
        const std::string* header = nullptr;
        // Its charge, while it is not answered.
        server::Charges::Handle charge = 0;
        bool answered = false;
        // Its payload was charged while it waited.
        bool charged = false;
        // Its connection as the server holds it, and its routing id: a reply made while it is
        // dispatched need not look its connection up.
        const std::shared_ptr<ServerConnection>* handle = nullptr;
        const std::string* id = nullptr;
    };
    Dispatch m_dispatch;
};

KavuServer::Impl::Impl(KavuServer& server, const Uri& uri, const Nimbe::Properties& props,
                       std::shared_ptr<Nimbe> nimbe, zmq::context_t& context)
    : m_server(server), m_nimbe(std::move(nimbe)), m_uri(uri), m_settings(server::readSettings(props)),
      m_router(context, zmq::socket_type::router), m_input(logger(), logBounds(m_settings)),
      m_ledger(m_settings, uri.string(), m_input), m_replayIn(context, zmq::socket_type::pair),
      m_replayOut(context, zmq::socket_type::pair)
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
    m_router.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(m_settings.maxMessageSize));
    // No limit of ZeroMQ's own, which would drop a reply in silence: what waits for a
    // connection is bounded by the ledger.
    m_router.set(zmq::sockopt::sndhwm, 0);
    // A reply that cannot be routed fails (EHOSTUNREACH) instead of going nowhere in silence:
    // so the server learns by routing id that a connection has gone.
    m_router.set(zmq::sockopt::router_mandatory, 1);
    // Per connection: a client's further requests wait in its own socket and the network.
    m_router.set(zmq::sockopt::rcvhwm, static_cast<int>(std::min<std::size_t>(
                                           m_settings.requestQueue, std::numeric_limits<int>::max())));
    server::Liveness::tune(m_router, m_settings);
    util::raiseFileLimit();
    m_liveness = std::make_unique<server::Liveness>(context, m_router, m_settings, m_ledger,
                                                    m_input, uri.string());
    static std::atomic<std::uint64_t> replays{0};
    const std::string replayAddress = "inproc://kavu-server-replay-" + std::to_string(++replays);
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
    m_ledger.setWaker(m_waker);
}

std::shared_ptr<KavuRrEntity> KavuServer::Impl::serviceFor(std::uint32_t topicId)
{
    std::lock_guard<std::mutex> lock(m_servicesMutex);
    const auto it = m_services.find(topicId);
    return it == m_services.end() ? nullptr : it->second.entity;
}

void KavuServer::Impl::replyError(const std::shared_ptr<ServerConnection>& connection,
                                  const std::string& id, const std::string& f0,
                                  const std::string& f1, CompletionCode code,
                                  const std::string& text)
{
    ReplyHeader header;
    header.set_code(code);
    header.set_exceptionmessage(text);
    try {
        send(m_router, connection, id, f0, f1, ReplyBody::of(header), false);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger(), "KavuServer: error reply not sent: " << e.what());
    }
}

void KavuServer::Impl::refuse(const std::shared_ptr<ServerConnection>& connection,
                              const std::string& id, const std::string& f0, const std::string& f1,
                              const Admission& refusal)
{
    replyError(connection, id, f0, f1, refusal.code, refusal.text);
}

void KavuServer::Impl::answered(ServerConnection& connection, const std::string& header) noexcept
{
    if (m_dispatch.connection == &connection && !m_dispatch.answered &&
        header == *m_dispatch.header) {
        // The request being dispatched: its own charge, which chargeRequest may still add to.
        m_dispatch.answered = true;
        (void)connection.answered(m_dispatch.charge);
        return;
    }
    (void)connection.answered(header);
}

void KavuServer::Impl::send(zmq::socket_t& socket,
                            const std::shared_ptr<ServerConnection>& connectionHandle,
                            const std::string& id, const std::string& f0, const std::string& f1,
                            const ReplyBody& reply, bool answer)
{
    ServerConnection& connection = *connectionHandle;
    const std::size_t charged =
        id.size() + f0.size() + f1.size() + reply.size + server::REPLY_OVERHEAD_BYTES;
    const server::ReplyVerdict verdict =
        m_ledger.reply(connection, charged, answer, util::getFrame0TopicId(f0));
    if (verdict == server::ReplyVerdict::Drop) {
        return;
    }
    // The last frame is lent with what it charges: ZeroMQ hands it back once the reply has
    // left or was dropped, and the charge ends.
    zmq::message_t last =
        util::lendWritten(ConnectionReplies{connectionHandle}, charged, reply.size,
                          [&reply](char* data) { reply.writeTo(data); });
    // A ROUTER without a send limit queues a message whole; it never blocks.
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    if (&socket == &m_router) {
        try {
            (void)socket.send(zmq::buffer(id), more);
        } catch (const zmq::error_t& e) {
            if (e.num() != EHOSTUNREACH) {
                throw;
            }
            // Its connection has gone: what was still due to it is dropped.
            m_liveness->unreachable(connection);
            return;
        }
    } else {
        (void)socket.send(zmq::buffer(id), more);
    }
    (void)socket.send(zmq::buffer(f0), more);
    // The request's header, with the stamp of this server's clock: its client's reference for
    // the deadlines of its next requests.
    zmq::message_t header = m_clock.replyHeader(f1);
    (void)socket.send(header, more);
    (void)socket.send(last, zmq::send_flags::dontwait);
    m_liveness->reached(connection);
    m_ledger.replyQueued(connection, charged, verdict);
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
    (void)m_router.recv(topicFrame, zmq::recv_flags::none);
    // The frame tells the connection it came on. Its routing id frame, made by the ROUTER,
    // does not when it was read ahead (as a poll does).
    const int fd = zmq_msg_get(topicFrame.handle(), ZMQ_SRCFD);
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
    zmq::message_t headerFrame;
    (void)m_router.recv(headerFrame, zmq::recv_flags::none);
    std::string& f1 = m_headerFrame;
    if (f1.capacity() > HEADER_ROOM_KEPT) {
        std::string().swap(f1); // a large header is not kept for the small ones after it
    }
    f1.clear();
    // With room for the server's clock and deadline, which deciding its deadline appends: the
    // frame is made once, whatever is appended.
    f1.reserve(headerFrame.size() + 2 * wire::FIELD_BYTES);
    f1.append(static_cast<const char*>(headerFrame.data()), headerFrame.size());
    KavuHeader header;
    if (!header.ParseFromString(f1)) {
        m_input.malformed(id, "header frame does not parse");
        util::discardFrames(m_router);
        return true;
    }
    // Mostly a known connection on its own TCP connection: one look-up.
    const std::shared_ptr<ServerConnection>* known = m_ledger.find(id);
    if (!known || !(*known)->present() || (fd >= 0 && fd != (*known)->tcp.fd)) {
        known = m_liveness->connectionOf(id, fd);
    }
    if (!known) {
        // Left behind by a connection that has gone: its client has failed the call with it.
        util::discardFrames(m_router);
        return true;
    }
    // Held by this call: the service may answer others meanwhile.
    const std::shared_ptr<ServerConnection> connection = *known;
    const std::uint32_t version = util::getFrame0Version(f0);
    if (version != KavuNimbe::KAVU_VERSION) {
        util::discardFrames(m_router);
        replyError(connection, id, f0, f1, vexa::nimbe::kavu::rr::UNSUPPORTED,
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
    const std::uint32_t topicId = util::getFrame0TopicId(f0);
    const std::shared_ptr<KavuRrEntity> entity = serviceFor(topicId);
    // When its caller stops waiting, on this server's clock, decided as it is read.
    const std::optional<std::int64_t> deadline =
        server::decideDeadline(m_clock, f1, header, connection->acceptedAt);
    // What it charges as it is admitted: its frames before the payload, which is charged as
    // it is read, and what the server keeps for it beside them.
    const std::size_t frames = id.size() + f0.size() + f1.size();
    Admission admission = m_ledger.admit(
        *connection,
        m_ledger.situation(*connection, true, topicId, entity != nullptr,
                           frames + server::REQUEST_OVERHEAD_BYTES, server::pastItsTime(deadline)));
    if (admission.verdict == Verdict::Wait) {
        // Its turn comes after those of its requests in service or waiting before: its payload
        // is read now, and its bytes, payload and all, are looked at again.
        WaitingRequest request;
        request.bytes = frames + server::WAITING_OVERHEAD_BYTES;
        if (util::getSocketHasRcvMore(m_router)) {
            zmq::message_t payload;
            (void)m_router.recv(payload, zmq::recv_flags::none);
            request.bytes += payload.size();
            request.payload = std::move(payload);
            util::discardFrames(m_router);
        }
        admission = m_ledger.admit(*connection,
                                   m_ledger.situation(*connection, true, topicId,
                                                      entity != nullptr, request.bytes,
                                                      std::nullopt));
        if (admission.verdict != Verdict::Refuse) {
            request.topicId = topicId;
            request.f0 = std::move(f0);
            request.f1 = f1;
            request.header = std::move(header);
            request.arrived = Clock::now();
            request.deadline = deadline;
            if (!entity) {
                // Its service is not registered yet: held by its connection for it.
                m_ledger.hold(connection, std::move(request));
                return true;
            }
            connection->wait(std::move(request));
            m_ledger.takeTurn(connection);
            return true;
        }
    } else {
        if (admission.verdict == Verdict::Hand) {
            hand(connection, *entity, m_router, id, f0, f1, header, 0, admission.beyond);
            return true;
        }
        util::discardFrames(m_router);
    }
    if (admission.verdict == Verdict::Refuse) {
        // Answered at once: no service sees it.
        refuse(connection, id, f0, f1, admission);
    } else if (admission.late) {
        m_input.late(id, *admission.late);
    }
    return true;
}

void KavuServer::Impl::hand(const std::shared_ptr<ServerConnection>& connection,
                            KavuRrEntity& entity, zmq::socket_t& socket, const std::string& id,
                            const std::string& f0, const std::string& f1, const KavuHeader& header,
                            std::size_t charged, bool beyond)
{
    // In progress until its reply is handed over (sendReply); the dispatcher adds its payload
    // (chargeRequest), unless it was charged while it waited.
    const std::size_t bytes =
        (charged > 0 ? charged : id.size() + f0.size() + f1.size()) + server::REQUEST_OVERHEAD_BYTES;
    const auto handle = connection->charge(f1, bytes, beyond);
    m_dispatch = Dispatch{connection.get(), &f1, handle, false, charged > 0, &connection, &id};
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
        (void)connection->answered(charge);
        replyError(connection, id, f0, f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION, failure);
    }
}

bool KavuServer::Impl::serveWaiting()
{
    if (!m_ledger.hasTurns()) {
        return false;
    }
    // Connections that went meanwhile first: no work of theirs is started.
    m_liveness->readEvents();
    return m_ledger.takeTurns([this] { return m_stopping.load(); },
                              [this](const std::shared_ptr<ServerConnection>& connection,
                                     const Admission& admission) { serveNext(connection, admission); });
}

void KavuServer::Impl::serveNext(const std::shared_ptr<ServerConnection>& connection,
                                 const Admission& admission)
{
    WaitingRequest request = connection->next();
    if (admission.verdict == Verdict::Drop) {
        if (admission.late) {
            m_input.late(connection->id(), *admission.late);
        }
        return;
    }
    const std::string& id = connection->id();
    const std::shared_ptr<KavuRrEntity> entity = serviceFor(request.topicId);
    if (!entity) {
        // A request waits once its service is registered, and a service is never taken away.
        replyError(connection, id, request.f0, request.f1, vexa::nimbe::kavu::rr::NO_SUCH_INSTANCE,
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
        replyError(connection, id, request.f0, request.f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION,
                   std::string("Request could not be handed to its service: ") + e.what());
        return;
    }
    hand(connection, *entity, m_replayOut, id, request.f0, request.f1, request.header,
         request.bytes, admission.beyond);
}

void KavuServer::Impl::settleHeld()
{
    m_ledger.settleHeld([this](std::uint32_t topicId) { return serviceFor(topicId) != nullptr; },
                        [this](const std::shared_ptr<ServerConnection>& connection,
                               const WaitingRequest& request, const Admission& refusal) {
                            refuse(connection, connection->id(), request.f0, request.f1, refusal);
                        });
}

bool KavuServer::Impl::readBatch()
{
    // Connections that went meanwhile are seen within the batch: their requests still read
    // are dropped.
    auto monitorAt = Clock::now();
    for (int n = 0; n < BATCH && !m_stopping; ++n) {
        if (n > 0 && Clock::now() - monitorAt >= MONITOR_INTERVAL) {
            m_liveness->readEvents();
            monitorAt = Clock::now();
        }
        try {
            if (!handleMessage()) {
                m_liveness->drained(Clock::now());
                return true;
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger(), "KavuServer: bad message dropped: " << e.what());
            try {
                util::discardFrames(m_router);
            } catch (...) {
            }
        }
    }
    return false;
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
        // Closed first: what the services submit as they go is dropped.
        m_impl->m_pool->close();
    }
    {
        // Dispatchers go first, while the middleware pointer they refer to is still here.
        std::lock_guard<std::mutex> lock(m_impl->m_servicesMutex);
        m_impl->m_services.clear();
    }
    m_impl->m_liveness.reset();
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
    // given this one's id, and must not run continuations as the server loop.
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
    server::Liveness& liveness = *impl.m_liveness;
    const zmq::pollitem_t items[] = {{impl.m_router.handle(), 0, ZMQ_POLLIN, 0},
                                     {nullptr, impl.m_waker->fd(), ZMQ_POLLIN, 0},
                                     {liveness.monitor().handle(), 0, ZMQ_POLLIN, 0}};
    util::EventLoop loop("KavuServer", logger(), impl.m_settings.spin);
    util::SocketPoller& poller = loop.poller();
    poller.reset(items, 3);
    while (!impl.m_stopping) {
        // Requests held for services to come: registered meanwhile, past their time, or the
        // grace over.
        if (impl.m_registered.exchange(false) ||
            (impl.m_ledger.hasHeld() && impl.m_ledger.untilHeldDue().count() == 0)) {
            impl.settleHeld();
        }
        if (impl.serveWaiting()) {
            poller.markUsed(ROUTER); // replies may have gone out on it
            loop.worked();
        }
        impl.m_input.flush(false);
        const auto now = Clock::now();
        std::chrono::milliseconds wait = sooner(liveness.watch(now), impl.m_ledger.watch(now));
        // Parked from here: a continuation queued from now on wakes the loop, one queued
        // before runs first.
        impl.m_waker->park();
        bool cutShort = false;
        if (impl.runExecutor(cutShort)) {
            impl.m_waker->unpark();
            poller.markUsed(ROUTER); // replies went out on it
            loop.worked();
            if (cutShort) {
                // The rest after the requests that came meanwhile: theirs may be short.
                liveness.readEvents();
                (void)impl.readBatch();
                if (liveness.unread()) {
                    poller.markUsed(MONITOR);
                }
            }
            continue;
        }
        wait = sooner(sooner(wait, impl.m_ledger.untilTurnsDue()), impl.m_ledger.untilHeldDue());
        if (liveness.drainDue(now)) {
            wait = std::chrono::milliseconds(0);
        }
        const util::EventLoop::Wait waited = loop.wait(impl.m_input.waitAtMost(wait));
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
        if (poller.items()[MONITOR].revents & ZMQ_POLLIN) {
            liveness.readEvents();
        }
        if ((poller.items()[ROUTER].revents & ZMQ_POLLIN) || liveness.drainDue(Clock::now())) {
            loop.worked();
            // Requests until none is left, in a bounded batch. The last, empty read comes
            // after any reply sent on the way and leaves the socket's descriptor armed; a
            // batch cut short does not.
            if (!impl.readBatch()) {
                poller.markUsed(ROUTER);
            }
        }
        if (liveness.unread()) {
            poller.markUsed(MONITOR);
        }
    }
    // Held requests are told there is no such service: none will come now.
    impl.m_ledger.endGrace();
    impl.settleHeld();
    // Replies already due still go out; later completions are dropped by the closed executor.
    impl.drainExecutor();
    impl.m_pool->close();
    impl.drainExecutor();
    liveness.writeAcceptFailures(Clock::now());
    impl.m_input.flush(true);
}

void KavuServer::close()
{
    if (!m_impl->m_stopping.exchange(true)) {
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
    if (m_impl->m_stopping) {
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
    m_impl->sendReply(socket, id, topicIdFrame, headerFrame, ReplyBody::of(serializedReply));
}

void KavuServer::sendReply(zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
                           const std::string& headerFrame, const google::protobuf::MessageLite& reply)
{
    m_impl->sendReply(socket, id, topicIdFrame, headerFrame, ReplyBody::of(reply));
}

void KavuServer::Impl::sendReply(zmq::socket_t& socket, const std::string& id,
                                 const std::string& topicIdFrame, const std::string& headerFrame,
                                 const ReplyBody& reply)
{
    if (&socket != &m_router && &socket != &m_replayOut) {
        // A socket not of this server (a dispatcher driven on its own): no connection of the
        // server to account it to.
        const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
        zmq::message_t last(reply.size);
        reply.writeTo(static_cast<char*>(last.data()));
        (void)socket.send(zmq::buffer(id), more);
        (void)socket.send(zmq::buffer(topicIdFrame), more);
        (void)socket.send(zmq::buffer(headerFrame), more);
        (void)socket.send(last, zmq::send_flags::dontwait);
        return;
    }
    // Mostly the reply to the request being dispatched, whose connection is at hand.
    std::shared_ptr<ServerConnection> connection;
    if (m_dispatch.handle && id == *m_dispatch.id) {
        connection = *m_dispatch.handle;
    } else if (const auto* known = m_ledger.find(id)) {
        connection = *known;
    } else {
        // Its connection has gone and nothing of it is held any more: nowhere to send it.
        return;
    }
    // A request that waited was read by its service from the server's own socket: its reply
    // goes on the ROUTER.
    send(&socket == &m_replayOut ? m_router : socket, connection, id, topicIdFrame, headerFrame,
         reply, true);
    // Handed over: only now is the request no longer in progress. A send that throws leaves it
    // to the error reply that follows, or to abandonRequest.
    answered(*connection, headerFrame);
}

void KavuServer::abandonRequest(const std::string& id, const std::string& headerFrame) noexcept
{
    // A connection not known holds nothing to end.
    if (const auto* connection = m_impl->m_ledger.find(id)) {
        m_impl->answered(**connection, headerFrame);
    }
}

void KavuServer::chargeRequest(std::size_t bytes)
{
    Impl::Dispatch& dispatch = m_impl->m_dispatch;
    if (dispatch.connection && !dispatch.answered && !dispatch.charged) {
        dispatch.connection->addTo(dispatch.charge, bytes);
    }
}

KavuServer::Holding KavuServer::holding() const
{
    const server::Totals& totals = m_impl->m_ledger.totals();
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
