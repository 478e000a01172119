// The asynchronous request/reply client of the kavu middleware: the core that sends requests
// and matches replies, and the façade that runs reply continuations on a thread of its own.
#ifndef NIMBE_RR_CLIENTASYNC_HPP
#define NIMBE_RR_CLIENTASYNC_HPP

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <opentracing/span.h>
#include <opentracing/tracer.h>
#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "kavu/ServerClockEstimates.hpp"
#include "kavu/ReadAhead.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/ClientRrEntity.hpp"
#include "nimbe/rr/Deadline.hpp"
#include "nimbe/rr/DeferringLoopExecutor.hpp"
#include "nimbe/rr/NotificationQueue.hpp"
#include "nimbe/tracing/ScopeManager.hpp"
#include "nimbe/util/KeptPromise.hpp"
#include "nimbe/util/SaturatedTime.hpp"
#include "nimbe/util/Spares.hpp"

namespace vexa::nimbe::rr::detail
{

/// The type hash that requests of interface Intf carry: Intf::typeHash() when the interface
/// declares one, else none.
template <typename Intf, typename = void> struct InterfaceTypeHash
{
    static bool known() { return false; }
    static std::int32_t value() { return 0; }
};
template <typename Intf> struct InterfaceTypeHash<Intf, std::void_t<decltype(Intf::typeHash())>>
{
    static bool known() { return true; }
    static std::int32_t value() { return static_cast<std::int32_t>(Intf::typeHash()); }
};

/// Reply messages whose parts stay allocated from one call to the next: the poller parses a
/// reply into one it takes, and the decoding of a reply gives it back once it has taken its
/// result out. A parse keeps the header and the data of the message it reuses, so that a client
/// at work allocates them once rather than per call. Any thread.
template <typename TRep> class SpareReplies
{
public:
    /// A message to parse a reply into: a spare one, else a new one.
    TRep take()
    {
        std::optional<TRep> spare = m_spares.take();
        return spare ? std::move(*spare) : TRep();
    }

    /// \p reply, done with, for a later take; dropped when enough are kept.
    void give(TRep&& reply) noexcept { (void)m_spares.give(std::move(reply)); }

private:
    vexa::nimbe::util::Spares<TRep, 64> m_spares;
};

/// The core of an asynchronous client of interface Intf, with request message TReq and reply
/// message TRep. Requests leave through the middleware's sender as three frames (topic id,
/// header with the request id, request): sent on the caller's thread while the middleware's
/// poller has nothing else to do for the connection, else taken by the poller from its queue;
/// replies are read on the middleware's poller thread and matched to their requests by id. Pending requests
/// fail with TimeoutException "timeout" after the call time-out, and with NimbeException "Client
/// disconnected" on disconnection and on close. A request made while no server is connected
/// (before the first connection, or between a lost connection and the next) waits in the
/// middleware for the next connection, within its call time-out; the client stays usable
/// across a disconnection. A waiting request whose call has failed is withdrawn from the
/// middleware in the same step, so that it never reaches a server afterwards (unless it was
/// among the few that the middleware had handed to the connection already).
/// Those few, and any that a stopped or busy server takes late, carry the time their caller
/// still waits (and, once a reply of the server was read, when that is on the server's clock):
/// the server drops a request whose time has run out instead of starting it (Deadline.hpp).
///
/// Always owned by a std::shared_ptr (the façade makes it); the middleware holds it weakly.
/// Threading: sendRequest, asyncConnect and registerConnectionListener from any thread;
/// events, reply matching and connection listeners on the poller thread; time-outs also on the
/// request-monitor thread (running while a finite call time-out is set). Locks are taken one at
/// a time; only the listener locks nest.
template <typename Intf, typename TReq, typename TRep>
class ClientAsyncImpl : public virtual ClientRrEntity,
                        public vexa::nimbe::EventsHandler,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>>
{
public:
    enum class State : int
    {
        INITIALIZING = 0,
        INITIALIZED = 1,
        CLOSED = 2,
    };

    static constexpr const char* LOGGER_NAME = "nimbeKavuClientAsyncImpl";
    static constexpr std::int64_t NO_TIMEOUT = 2147483647;

    /// Builds the client; nothing is registered yet. The call time-out is the reply-time QoS,
    /// else the property "kavu.rr.callTimeoutSec" (whole seconds, when at least 1), else none.
    /// \throws NimbeException for a URI that is not of the request/reply profile or names no
    ///         host, port or service; what the middleware throws making the sender.
    ClientAsyncImpl(const vexa::nimbe::Uri& uri,
                    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
                    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                    const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : WAIT_FOR_EVENT_MS(5000), REQUEST_MONITOR_LOOP_DELAY_MS(1000), m_uri(uri),
          m_standardQoS(standardQoS), m_nimbeSpecificProperties(nimbeSpecificProperties),
          m_kavuNimbe(kavuNimbe), m_logger(log4cplus::Logger::getInstance(LOGGER_NAME)),
          m_requestIdGen(0), m_state(State::INITIALIZING),
          m_last_lifecycle_nimbe_event(vexa::nimbe::KavuNimbeEvent::NONE), m_connected(false),
          m_isCloseInDestructor(false), m_kavuVersion(vexa::nimbe::KavuNimbe::KAVU_VERSION),
          m_callTimeoutMilliSec(NO_TIMEOUT), m_registrationRequested(false)
    {
        vexa::nimbe::util::checkUri(uri, true, false);
        m_serverClock = vexa::nimbe::util::serverClockOf(std::string(uri.host()) + ":" +
                                                         std::string(uri.port()));
        m_sender = m_kavuNimbe->createSender();
        const std::string topicName(uri.path());
        const std::uint32_t topicId = vexa::nimbe::util::topicNameHash(topicName);
        m_topicIdFrame = vexa::nimbe::util::createFrame0(topicId);
        m_heartbeatHeaderFrame = vexa::nimbe::kavu::rr::KavuHeader().SerializeAsString();

        const long property = vexa::nimbe::util::getLongProperty(nimbeSpecificProperties,
                                                                 "kavu.rr.callTimeoutSec", 0);
        const long replyTime = vexa::nimbe::util::getReplyTimeQoS(standardQoS);
        if (replyTime == NO_TIMEOUT && property >= 1) {
            // Seconds beyond what milliseconds can count are as good as never.
            constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
            m_callTimeoutMilliSec = property > maxSeconds
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : static_cast<std::int64_t>(property) * 1000;
        } else {
            m_callTimeoutMilliSec = replyTime;
        }
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(m_logger,
                            "ClientAsyncImpl topicName:"
                                << topicName << " topicIdHash:" << topicId
                                << " topicIdFrame:" << vexa::nimbe::util::hexStr(m_topicIdFrame)
                                << "Call timeout in milliseconds:" << m_callTimeoutMilliSec);
        }
    }

    ClientAsyncImpl(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl(ClientAsyncImpl&&) = delete;
    ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl& operator=(ClientAsyncImpl&&) = delete;

    /// Middleware entry, on its poller thread. Always true.
    bool events(std::shared_ptr<zmq::socket_t>& socket, vexa::nimbe::KavuNimbeEvent event) override
    {
        using vexa::nimbe::KavuNimbeEvent;
        m_pollerThread.store(std::this_thread::get_id());
        switch (event) {
        case KavuNimbeEvent::POLLER_READABLE:
            trace("POLLER_READABLE event received for ClientAsync ");
            readData();
            break;
        case KavuNimbeEvent::REGISTERED:
            trace("REGISTERED event received for ClientAsync ");
            {
                std::lock_guard<std::mutex> lock(m_eventMutex);
                m_clientSocket = socket;
                m_last_lifecycle_nimbe_event = KavuNimbeEvent::REGISTERED;
            }
            m_conditionEvent.notify_one();
            break;
        case KavuNimbeEvent::UNREGISTERED:
            trace("UNREGISTERED event received for ClientAsync ");
            {
                std::lock_guard<std::mutex> lock(m_eventMutex);
                m_last_lifecycle_nimbe_event = KavuNimbeEvent::UNREGISTERED;
            }
            m_conditionEvent.notify_one();
            break;
        case KavuNimbeEvent::CONNECTED:
            trace("CONNECTED event received for ClientAsync ");
            {
                std::lock_guard<std::mutex> lock(m_requestMapMutex);
                m_connected = true;
                if (m_connectPromise) {
                    m_connectPromise->set_value();
                    m_connectPromise.reset();
                }
            }
            notifyConnectionChange(true);
            break;
        case KavuNimbeEvent::DISCONNECTED:
            trace("DISCONNECTED event received for ClientAsync ");
            {
                // The requests pending at the loss fail here, each withdrawn from the middleware
                // as it fails; one entered after waits for the next connection.
                std::lock_guard<std::mutex> lock(m_requestMapMutex);
                cancelAllPendingRequests();
                m_connected = false;
            }
            notifyConnectionChange(false);
            break;
        case KavuNimbeEvent::HEARTBEAT_REQUEST:
            trace("HEARTBEAT_REQUEST event received for ClientAsync ");
            checkForPendingRequestsTimeout();
            sendHeartbeat();
            break;
        default:
            break;
        }
        return true;
    }

    /// The middleware; in every state.
    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return m_kavuNimbe; }

    /// A future ready once the client is connected (at once when it already is).
    /// \throws IllegalStateException unless INITIALIZED; NimbeException "Connect called with
    ///         already set promise" while an earlier one still waits.
    vexa::nimbe::future<void> asyncConnect() override
    {
        checkState();
        std::lock_guard<std::mutex> lock(m_requestMapMutex);
        if (m_connectPromise) {
            static const char* const message = "Connect called with already set promise";
            LOG4CPLUS_WARN(m_logger, message);
            throw vexa::nimbe::NimbeException(message);
        }
        m_connectPromise = std::make_unique<boost::promise<void>>();
        auto connected = m_connectPromise->get_future();
        if (m_connected) {
            m_connectPromise->set_value();
            m_connectPromise.reset();
        }
        return connected;
    }

    /// Adds a listener called on the poller thread with true on every connect and false on
    /// every disconnect; it hears only later changes. A listener that throws is logged and does
    /// not keep the others from being called. It must not register listeners itself.
    ListenerRegistration registerConnectionListener(ConnectionListener listener) override
    {
        std::lock_guard<std::mutex> lock(m_connectionListenersMutex);
        return m_connectionListeners.add(std::move(listener));
    }

    /// Unregisters (waiting at most 5000 ms for UNREGISTERED), fails every pending request with
    /// "Client disconnected", moves to CLOSED and ends the request monitor. Harmless when
    /// repeated.
    /// \throws what ended the request monitor, after the client is CLOSED.
    void close() override
    {
        // From here on a request that the middleware drops was pending at the close.
        m_closing = true;
        std::shared_ptr<zmq::socket_t> clientSocket;
        {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            clientSocket = m_clientSocket;
        }
        // A registration is withdrawn even when it was never answered: a late answer would
        // otherwise leave the middleware serving a dead client.
        if (m_registrationRequested.exchange(false)) {
            const std::string& identity = m_sender->identity();
            if (m_isCloseInDestructor) {
                std::weak_ptr<vexa::nimbe::EventsHandler> none;
                m_kavuNimbe->unregisterClient(identity, none, clientSocket);
            } else {
                std::weak_ptr<vexa::nimbe::EventsHandler> handler = getEventsHandler();
                m_kavuNimbe->unregisterClient(identity, handler, clientSocket);
                // On the poller thread (a callback closing its client) nobody else could
                // deliver UNREGISTERED: waiting would only stall every socket for 5 s.
                if (clientSocket && m_pollerThread.load() != std::this_thread::get_id()) {
                    waitForLifeCycleEvent(vexa::nimbe::KavuNimbeEvent::UNREGISTERED);
                }
            }
        }
        {
            // CLOSED and the cancellation in one critical section: a request is either
            // entered before it and failed here, or refused by sendRequest.
            std::lock_guard<std::mutex> lock(m_requestMapMutex);
            m_state = State::CLOSED;
            cancelAllPendingRequests();
        }
        {
            // The monitor tests the state under this mutex: it cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(m_requestMonitorMutex);
        }
        m_requestMonitorCond.notify_all();
        if (m_requestMonitorFuture.valid()) {
            m_requestMonitorFuture.get();
        }
    }

    /// Closes the client unless it is closed, without waiting for UNREGISTERED.
    ~ClientAsyncImpl() override
    {
        if (m_state != State::CLOSED) {
            m_isCloseInDestructor = true;
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, "ClientAsync close failed: " << e.what());
            }
        }
    }

    /// Registers with the middleware and waits at most 5000 ms for REGISTERED, then starts the
    /// request monitor when a call time-out is set. Called once, by the façade.
    /// \throws NimbeException "ClientAsyncImpl did not receive registered event".
    void init()
    {
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(m_logger, "Register ClientAsyncImpl with NIMBE ");
        }
        std::weak_ptr<vexa::nimbe::EventsHandler> handler = getEventsHandler();
        // A request that the middleware could not carry fails as a refused one would.
        std::weak_ptr<ClientAsyncImpl> self = this->shared_from_this();
        m_sender->setLossHandler([self](std::int64_t id) {
            if (auto core = self.lock()) {
                core->failUnsent(static_cast<int>(id));
            }
        });
        const std::string& identity = m_sender->identity();
        m_registrationRequested = true;
        m_kavuNimbe->registerClient(identity, m_uri, handler, m_nimbeSpecificProperties);
        if (!waitForLifeCycleEvent(vexa::nimbe::KavuNimbeEvent::REGISTERED)) {
            static const char* const message = "ClientAsyncImpl did not receive registered event";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::NimbeException(message);
        }
        m_state = State::INITIALIZED;
        if (m_callTimeoutMilliSec != NO_TIMEOUT) {
            m_requestMonitorFuture = std::async(std::launch::async, [this] {
                (void)pthread_setname_np(pthread_self(), "nimbe-monitor");
                requestMonitor();
            });
        }
    }

    /// Sends \p request (its header replaced by an empty one) and returns the future of its
    /// reply. Never waits on the socket. With a call time-out, the request carries the time
    /// its caller still waits as it leaves (and when that is on its server's clock, once a reply
    /// of the server was read) to the server, which starts no request past it; without one it
    /// carries none. While no server is connected, the request waits in the middleware for the
    /// next connection, within its time-out.
    /// \throws IllegalStateException unless INITIALIZED; NimbeException "Failed to send
    ///         request, send queue full." when the middleware's send queue is full, or when as
    ///         many of this client's requests as "kavu.sendQueueCapacity" wait in the middleware
    ///         (for the poller, or for a server). A request the middleware fails to send later
    ///         fails its future with the same text.
    vexa::nimbe::future<TRep> sendRequest(TReq& request, std::unique_ptr<opentracing::Span> span)
    {
        checkState();
        const int id = m_requestIdGen.fetch_add(1);
        auto ticket = m_sender->newTicket(id);
        if (!ticket) {
            // As many requests as the middleware holds for one client wait already.
            refuseFull();
        }
        // Its state in a block that the replies of earlier calls left: it is let go on the
        // executor, once the reply's continuation has run.
        boost::promise<TRep> promise = vexa::nimbe::util::keptPromise<TRep>();
        vexa::nimbe::future<TRep> reply = promise.get_future();
        // Read before the time the call's age counts from: the server never starts a request
        // that its caller may already have been told has timed out.
        const std::optional<DeadlineClock::time_point> due =
            m_callTimeoutMilliSec == NO_TIMEOUT
                ? std::nullopt
                : dueAfter(DeadlineClock::now(), m_callTimeoutMilliSec);
        if (due) {
            ticket->setDue(*due);
        }
        {
            std::lock_guard<std::mutex> lock(m_requestMapMutex);
            if (m_state != State::INITIALIZED) {
                // Closed since the state check: the cancellation has run already.
                ticket->withdraw();
                refuseClosed();
            }
            enter(id, std::move(promise), ticket);
        }
        bool sent = false;
        try {
            sent = sendRequestInternal(request, id, due, std::move(span), ticket);
        } catch (...) {
            ticket->withdraw();
            forget(id);
            throw;
        }
        if (!sent) {
            ticket->withdraw();
            forget(id);
            refuseFull();
        }
        return reply;
    }

    /// The spare reply messages that this client's replies are parsed into; the decoding of a
    /// reply gives its message back there. Any thread.
    const std::shared_ptr<SpareReplies<TRep>>& spareReplies() const noexcept
    {
        return m_spareReplies;
    }

    /// Fails with TimeoutException "timeout" every pending request sent at least \p age ago,
    /// and withdraws it should it still wait for a server: for a caller whose own wait for the
    /// reply has ended, so that the call it reports failed cannot reach the server later. A
    /// request that the middleware is handing to ZeroMQ at this moment is failed once that is
    /// over. Any thread.
    void expireRequests(std::chrono::milliseconds age) { expire(age, false); }

private:
    using RequestMap =
        std::map<int, std::tuple<std::chrono::steady_clock::time_point, boost::promise<TRep>,
                                 std::shared_ptr<vexa::nimbe::SendTicket>>>;

    // The caller holds m_requestMapMutex. Withdraws the request (waiting, should the poller be
    // handing it to ZeroMQ, until that is over), fails its promise with \p failure and erases
    // it; the entry after it. A request that has left ends as any sent call does.
    template <typename E>
    typename RequestMap::iterator fail(typename RequestMap::iterator it, const E& failure)
    {
        std::get<2>(it->second)->withdraw();
        const auto next = std::next(it);
        auto promise = takeOut(it);
        it = next;
        try {
            promise.set_exception(boost::copy_exception(failure));
        } catch (...) {
        }
        return it;
    }

    // The caller holds m_requestMapMutex. Enters request \p id, sent now, in a node that an
    // earlier request left, when there is one: a client at work allocates no node per call.
    void enter(int id, boost::promise<TRep> promise, const std::shared_ptr<vexa::nimbe::SendTicket>& ticket)
    {
        const auto now = std::chrono::steady_clock::now();
        if (m_spareNodes.empty()) {
            m_requestMap.emplace(id, std::make_tuple(now, std::move(promise), ticket));
            return;
        }
        typename RequestMap::node_type node = std::move(m_spareNodes.back());
        m_spareNodes.pop_back();
        node.key() = id;
        std::get<0>(node.mapped()) = now;
        std::get<1>(node.mapped()) = std::move(promise);
        std::get<2>(node.mapped()) = ticket;
        m_requestMap.insert(std::move(node));
    }

    // The caller holds m_requestMapMutex. Takes the entry at \p it out of the map and returns
    // its promise; the node, emptied (its ticket let go, so that the sender can reuse it), is
    // kept for a later request.
    boost::promise<TRep> takeOut(typename RequestMap::iterator it)
    {
        typename RequestMap::node_type node = m_requestMap.extract(it);
        boost::promise<TRep> promise = std::move(std::get<1>(node.mapped()));
        std::get<2>(node.mapped()).reset();
        if (m_spareNodes.size() < SPARE_NODES) {
            m_spareNodes.push_back(std::move(node));
        }
        return promise;
    }

    void trace(const char* text)
    {
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(m_logger, text);
        }
    }

    [[noreturn]] void refuseClosed() const
    {
        static const char* const message = "ClientAsync closed";
        LOG4CPLUS_ERROR(m_logger, message);
        throw vexa::nimbe::IllegalStateException(message);
    }

    void checkState() const
    {
        const State state = m_state;
        if (state == State::CLOSED) {
            refuseClosed();
        }
        if (state == State::INITIALIZING) {
            static const char* const message = "ClientAsync is not INITIALIZED";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::IllegalStateException(message);
        }
    }

    bool waitForLifeCycleEvent(const vexa::nimbe::KavuNimbeEvent& event)
    {
        std::unique_lock<std::mutex> lock(m_eventMutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_FOR_EVENT_MS);
        return m_conditionEvent.wait_until(lock, deadline,
                                           [&] { return m_last_lifecycle_nimbe_event == event; });
    }

    std::weak_ptr<vexa::nimbe::EventsHandler> getEventsHandler()
    {
        std::shared_ptr<vexa::nimbe::EventsHandler> self = this->shared_from_this();
        return self;
    }

    // Poller thread. Listener failures are logged here so that one listener can neither keep
    // the others from their call nor reach the poller.
    void notifyConnectionChange(bool connected)
    {
        std::lock_guard<std::mutex> lock(m_connectionListenersMutex);
        m_connectionListeners.visit([&](ConnectionListener& listener) {
            try {
                listener(connected);
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, "Connection listener failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(m_logger, "Connection listener failed");
            }
        });
    }

    void forget(int id)
    {
        std::lock_guard<std::mutex> lock(m_requestMapMutex);
        auto pending = m_requestMap.find(id);
        if (pending != m_requestMap.end()) {
            (void)takeOut(pending);
        }
    }

    // What a request that the middleware cannot carry fails with, logged at ERROR.
    vexa::nimbe::NimbeException sendQueueFull() const
    {
        static const char* const message = "Failed to send request, send queue full.";
        LOG4CPLUS_ERROR(m_logger, message);
        return vexa::nimbe::NimbeException(message);
    }

    [[noreturn]] void refuseFull() const { throw sendQueueFull(); }

    // Poller thread: the middleware could not carry request \p id (a failed send, logged
    // there); its call fails as a refused request does. Once the client is closing, the
    // middleware drops what comes after its unregistration: such a call was pending at the
    // close, and ends as the close ends every pending call.
    void failUnsent(int id)
    {
        if (m_closing) {
            failRequest(id, "Client disconnected");
            return;
        }
        const vexa::nimbe::NimbeException failure = sendQueueFull();
        std::lock_guard<std::mutex> lock(m_requestMapMutex);
        auto pending = m_requestMap.find(id);
        if (pending != m_requestMap.end()) {
            fail(pending, failure);
        }
    }

    // The caller holds m_requestMapMutex.
    void cancelAllPendingRequests()
    {
        LOG4CPLUS_INFO(m_logger, "Cancel " << m_requestMap.size() << " pending requests. ");
        const vexa::nimbe::NimbeException disconnected("Client disconnected");
        for (auto it = m_requestMap.begin(); it != m_requestMap.end();) {
            it = fail(it, disconnected);
        }
    }

    // A request times out once its age is strictly greater than the call time-out.
    void checkForPendingRequestsTimeout()
    {
        expire(std::chrono::milliseconds(m_callTimeoutMilliSec), true);
    }

    // Fails with "timeout" the requests older than \p age (or as old, unless \p strictly).
    void expire(std::chrono::milliseconds age, bool strictly)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_requestMapMutex);
        for (auto it = m_requestMap.begin(); it != m_requestMap.end();) {
            // Saturated: an age of centuries must not wrap around into the past.
            const auto due = vexa::nimbe::util::saturatedAdd(std::get<0>(it->second), age);
            if (now > due || (!strictly && now == due)) {
                it = fail(it, vexa::nimbe::TimeoutException("timeout"));
            } else {
                ++it;
            }
        }
    }

    // Its own thread, until close.
    void requestMonitor()
    {
        while (m_state == State::INITIALIZED) {
            checkForPendingRequestsTimeout();
            std::unique_lock<std::mutex> lock(m_requestMonitorMutex);
            m_requestMonitorCond.wait_for(lock,
                                          std::chrono::milliseconds(REQUEST_MONITOR_LOOP_DELAY_MS),
                                          [&] { return m_state == State::CLOSED; });
        }
    }

    // \p due: when the caller stops waiting, none without a time-out.
    bool sendRequestInternal(TReq& request, std::int32_t id,
                             std::optional<DeadlineClock::time_point> due,
                             std::unique_ptr<opentracing::Span> span,
                             std::shared_ptr<vexa::nimbe::SendTicket> ticket)
    {
        request.mutable_header()->Clear();
        zmq::message_t frames[3] = {zmq::message_t(m_topicIdFrame.data(), m_topicIdFrame.size()),
                                    headerFrame(id, due, span.get()),
                                    zmq::message_t(request.ByteSizeLong())};
        request.SerializePartialToArray(frames[2].data(), static_cast<int>(frames[2].size()));
        // The sender takes a message whole, in the order of the calls: no lock of our own.
        return m_sender->send(frames, 3, std::move(ticket));
    }

    // The header frame of request \p id: all that a request's header carries is set here.
    zmq::message_t headerFrame(std::int32_t id, std::optional<DeadlineClock::time_point> due,
                               opentracing::Span* span) const
    {
        vexa::nimbe::kavu::rr::KavuHeader header;
        header.set_sampleseq(id);
        // The call's due time on the server's clock, by the server's stamps read so far.
        const auto onServer = due ? m_serverClock->deadlineFor(deadlineMicros(*due)) : std::nullopt;
        if (onServer) {
            header.set_serverclock(onServer->clock);
            header.set_serverdeadline(onServer->deadline);
        }
        if (InterfaceTypeHash<Intf>::known()) {
            header.set_typehash(InterfaceTypeHash<Intf>::value());
        }
        if (span) {
            // The span's own tracer writes its context (the no-op one none: then the request
            // carries no trace field); the global tracer need not be asked for it again.
            std::string context = vexa::nimbe::util::tracing::serializeSpan(*span);
            if (!context.empty()) {
                header.set_trace(std::move(context));
            }
        }
        const std::size_t size = header.ByteSizeLong();
        zmq::message_t frame(size + (due ? wire::LEAVING_BYTES : 0));
        header.SerializeToArray(frame.data(), static_cast<int>(size));
        if (due) {
            // The last fields, written anew by the middleware as the request leaves.
            wire::putLeaving(static_cast<char*>(frame.data()) + size,
                             microsBetween(DeadlineClock::now(), *due));
        }
        return frame;
    }

    // Poller thread: one message of the client socket.
    void readData()
    {
        std::shared_ptr<zmq::socket_t> socketHolder = m_clientSocket;
        if (!socketHolder) {
            return;
        }
        zmq::socket_t& socket = *socketHolder;
        try {
            const std::string frame0 = vexa::nimbe::util::readFrame(socket);
            if (frame0.size() < 8) {
                LOG4CPLUS_WARN(m_logger,
                               "ClientAsync: expecting topic id frame to be atleast 8 bytes ");
                vexa::nimbe::util::discardFrames(socket);
                return;
            }
            const std::uint32_t topicId = vexa::nimbe::util::getFrame0TopicId(frame0);
            const std::uint32_t version = vexa::nimbe::util::getFrame0Version(frame0);
            if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(m_logger, "Kavu ClientAsync: Got topicId = "
                                              << topicId << " version=" << version);
            }
            if (version != m_kavuVersion) {
                failForeignVersion(socket);
                return;
            }
            if (!vexa::nimbe::util::getSocketHasRcvMore(socket)) {
                LOG4CPLUS_WARN(m_logger, "Malformed message received, missing frames.");
                return;
            }
            // The header and the payload are parsed where ZeroMQ received them.
            zmq::message_t frame;
            receiveFrame(socket, frame);
            vexa::nimbe::kavu::rr::KavuHeader header;
            if (!header.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
                LOG4CPLUS_WARN(m_logger, "Parsing kavuHeader failed for ASyncClient socket");
                vexa::nimbe::util::discardFrames(socket);
                return;
            }
            if (!vexa::nimbe::util::getSocketHasRcvMore(socket)) {
                LOG4CPLUS_WARN(m_logger, "Malformed message received, missing frames.");
                return;
            }
            if (!header.has_sampleseq()) {
                LOG4CPLUS_WARN(m_logger, "Malformed header received (missing sample seq).");
                vexa::nimbe::util::discardFrames(socket);
                return;
            }
            const int id = header.sampleseq();
            if (header.has_servertime() && header.has_serverclock()) {
                // Sent before now: a reference for the deadlines on the server's clock.
                m_serverClock->note(header.serverclock(), header.servertime(),
                                    deadlineMicros(DeadlineClock::now()));
            }
            receiveFrame(socket, frame);
            // Frames beyond the payload would otherwise be read as the next reply.
            vexa::nimbe::util::discardFrames(socket);
            TRep reply = m_spareReplies->take();
            if (!reply.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
                vexa::nimbe::kavu::rr::ReplyHeader replyHeader;
                if (!replyHeader.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
                    LOG4CPLUS_WARN(m_logger,
                                   "Reply not recognized for ASyncClient socket. Ignoring reply!");
                    // The header names the request: fail it now rather than leave its caller
                    // waiting for a reply that has come and will not come again.
                    failRequest(id, "Reply not recognized for ASyncClient socket");
                    return;
                }
                reply.Clear();
                *reply.mutable_header() = replyHeader;
            }
            std::lock_guard<std::mutex> lock(m_requestMapMutex);
            auto pending = m_requestMap.find(id);
            if (pending != m_requestMap.end()) {
                auto promise = takeOut(pending);
                // The parsed reply itself, moved: its value, without a copy of its parts.
                promise.set_value(std::move(reply));
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Failed to process reply. msg:" << e.what());
            try {
                vexa::nimbe::util::discardFrames(socket);
            } catch (const std::exception&) {
            }
        }
    }

    // Poller thread: the next frame of the message being read (the first as the poller read it
    // ahead). \throws zmq::error_t when none is there.
    static void receiveFrame(zmq::socket_t& socket, zmq::message_t& frame)
    {
        if (!vexa::nimbe::util::readahead::take(socket, frame) &&
            !socket.recv(frame, zmq::recv_flags::dontwait)) {
            throw zmq::error_t();
        }
    }

    void failRequest(int id, const char* message)
    {
        std::lock_guard<std::mutex> lock(m_requestMapMutex);
        auto pending = m_requestMap.find(id);
        if (pending != m_requestMap.end()) {
            fail(pending, vexa::nimbe::NimbeException(message));
        }
    }

    // A reply of another protocol version: dropped, and only the request it names fails. The
    // other pending requests are no business of that peer.
    void failForeignVersion(zmq::socket_t& socket)
    {
        static const char* const message = "Kavu ClientAsync: VERSION MISMATCH!!!!!";
        LOG4CPLUS_ERROR(m_logger, message);
        vexa::nimbe::kavu::rr::KavuHeader header;
        const bool named = vexa::nimbe::util::getSocketHasRcvMore(socket) &&
                           header.ParseFromString(vexa::nimbe::util::readFrame(socket)) &&
                           header.has_sampleseq();
        vexa::nimbe::util::discardFrames(socket);
        if (!named) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_requestMapMutex);
        auto pending = m_requestMap.find(header.sampleseq());
        if (pending != m_requestMap.end()) {
            fail(pending, vexa::nimbe::NimbeException(message));
        }
    }

    // Poller thread.
    void sendHeartbeat()
    {
        if (m_state != State::INITIALIZED || !m_connected) {
            return;
        }
        zmq::message_t frames[2] = {
            zmq::message_t(m_topicIdFrame.data(), m_topicIdFrame.size()),
            zmq::message_t(m_heartbeatHeaderFrame.data(), m_heartbeatHeaderFrame.size())};
        // A full queue drops the heartbeat; the middleware asks again.
        if (m_sender->send(frames, 2)) {
            trace("ClientAsync sent heartbeat back to NIMBE");
        }
    }

    const std::int32_t WAIT_FOR_EVENT_MS;
    const std::int32_t REQUEST_MONITOR_LOOP_DELAY_MS;
    const vexa::nimbe::Uri m_uri;
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>> m_standardQoS;
    const vexa::nimbe::Nimbe::Properties m_nimbeSpecificProperties;
    const std::shared_ptr<vexa::nimbe::KavuNimbe> m_kavuNimbe;
    log4cplus::Logger m_logger;
    std::atomic<int> m_requestIdGen;
    // Where requests and heartbeats leave; it takes each message whole, from any thread.
    std::unique_ptr<vexa::nimbe::KavuSender> m_sender;
    // What the clients of this process know of their server's clock (shared with them).
    std::shared_ptr<ServerClockEstimate> m_serverClock;
    std::string m_topicIdFrame;
    std::mutex m_eventMutex;
    std::condition_variable m_conditionEvent;
    std::shared_ptr<zmq::socket_t> m_clientSocket;
    std::atomic<State> m_state;
    vexa::nimbe::KavuNimbeEvent m_last_lifecycle_nimbe_event;
    std::mutex m_requestMapMutex;
    // Per pending request: when it was sent, the promise of its reply, its claim on leaving.
    RequestMap m_requestMap;
    // Under m_requestMapMutex: nodes of completed requests, emptied, for the next ones.
    static constexpr std::size_t SPARE_NODES = 64;
    std::vector<typename RequestMap::node_type> m_spareNodes;
    std::atomic_bool m_connected;
    // Set as close begins (any thread), read by the loss handler.
    std::atomic_bool m_closing{false};
    std::unique_ptr<boost::promise<void>> m_connectPromise;
    std::atomic_bool m_isCloseInDestructor;
    std::string m_heartbeatHeaderFrame;
    std::mutex m_connectionListenersMutex;
    vexa::nimbe::rr::details::NotificationQueue<ConnectionListener> m_connectionListeners;
    std::uint32_t m_kavuVersion;
    std::int64_t m_callTimeoutMilliSec;
    std::future<void> m_requestMonitorFuture;
    std::condition_variable m_requestMonitorCond;
    std::mutex m_requestMonitorMutex;
    // Whether registerClient was called and not yet undone.
    std::atomic_bool m_registrationRequested;
    // The middleware's poller thread, as seen by events.
    std::atomic<std::thread::id> m_pollerThread{};
    // Shared with the continuations that decode the replies, which may outlive the core.
    const std::shared_ptr<SpareReplies<TRep>> m_spareReplies =
        std::make_shared<SpareReplies<TRep>>();
};

} // namespace vexa::nimbe::rr::detail

namespace vexa::nimbe::rr
{

/// The asynchronous client that the application holds: owns the core and an executor whose
/// thread runs every reply continuation attached with m_executor, one at a time, in the order
/// their futures completed. The bindings' client classes derive virtually from it.
///
/// Threading: any thread. close and the destructor join the executor thread; on that thread
/// itself (from a continuation) they run the continuations already queued and leave the thread
/// to end once the calling continuation returns.
template <typename Intf, typename TReq, typename TRep>
class ClientAsyncImpl : public virtual ClientRrEntity,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>>
{
public:
    using Core = detail::ClientAsyncImpl<Intf, TReq, TRep>;

    /// Runs an executor's loop: its closures one at a time until it is closed and drained.
    template <typename Ex> class ExecutorTask
    {
    public:
        explicit ExecutorTask(Ex& executor) : m_executor(executor) {}
        void operator()() const { m_executor.loop(); }

    private:
        Ex& m_executor;
    };

    /// Builds the core, registers it (at most 5000 ms) and starts the executor thread.
    /// \throws NimbeException "ClientAsyncImpl did not receive registered event", or what the
    ///         URI check or the socket creation throws; no thread is left running.
    ClientAsyncImpl(const vexa::nimbe::Uri& uri,
                    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
                    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                    const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : m_clientAsyncImpl(
              std::make_shared<Core>(uri, standardQoS, nimbeSpecificProperties, kavuNimbe)),
          m_closed(false), m_sharedExecutor(std::make_shared<DeferringLoopExecutor>()),
          m_executor(*m_sharedExecutor)
    {
        m_clientAsyncImpl->init();
        // The thread shares the executor: closed or destroyed from one of its own closures,
        // the client is gone before the loop that runs that closure has returned.
        m_executorThread = std::make_unique<std::thread>([executor = m_sharedExecutor] {
            // Named, so that its share of the process's work can be told apart (top -H, /proc).
            (void)pthread_setname_np(pthread_self(), "nimbe-replies");
            const ExecutorTask<DeferringLoopExecutor> task(*executor);
            task();
        });
    }

    ClientAsyncImpl(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;

    /// Closes the client (see close).
    ~ClientAsyncImpl() override
    {
        try {
            close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(Core::LOGGER_NAME),
                            "ClientAsync close failed: " << e.what());
        }
    }

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override
    {
        return m_clientAsyncImpl->getNimbe();
    }

    /// Closes the core (every pending request fails with "Client disconnected"), then closes
    /// the executor and joins its thread, which first runs the continuations already queued.
    /// Later calls return at once.
    /// \throws what ended the core's request monitor, after the thread is joined.
    void close() override
    {
        if (m_closed.exchange(true)) {
            return;
        }
        std::exception_ptr failure;
        try {
            m_clientAsyncImpl->close();
        } catch (...) {
            failure = std::current_exception();
        }
        m_executor.close();
        if (m_executorThread && m_executorThread->joinable()) {
            if (m_executorThread->get_id() == std::this_thread::get_id()) {
                // Closed from a continuation: the continuations of the failed requests run
                // here, before close returns, as they would before a join; the loop ends once
                // the closure that called close returns.
                while (m_executor.try_executing_one()) {
                }
                m_executorThread->detach();
            } else {
                m_executorThread->join();
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    vexa::nimbe::future<void> asyncConnect() override { return m_clientAsyncImpl->asyncConnect(); }

    ListenerRegistration registerConnectionListener(ConnectionListener listener) override
    {
        return m_clientAsyncImpl->registerConnectionListener(listener);
    }

    /// Sends \p request; attach the continuation with m_executor. See the core's sendRequest.
    vexa::nimbe::future<TRep> sendRequest(TReq& request, std::unique_ptr<opentracing::Span> span)
    {
        return m_clientAsyncImpl->sendRequest(request, std::move(span));
    }

    /// See the core's expireRequests.
    void expireRequests(std::chrono::milliseconds age) { m_clientAsyncImpl->expireRequests(age); }

    /// See the core's spareReplies.
    const std::shared_ptr<detail::SpareReplies<TRep>>& spareReplies() const noexcept
    {
        return m_clientAsyncImpl->spareReplies();
    }

private:
    std::shared_ptr<Core> m_clientAsyncImpl;
    std::unique_ptr<std::thread> m_executorThread;
    std::atomic<bool> m_closed;
    // Owned with the executor thread, which may outlive the client (see the constructor).
    std::shared_ptr<DeferringLoopExecutor> m_sharedExecutor;

protected:
    DeferringLoopExecutor& m_executor;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_CLIENTASYNC_HPP
