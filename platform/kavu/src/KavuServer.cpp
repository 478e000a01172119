#include "kavu/KavuServerImpl.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu.pb.h"
#include "kavu/KavuNimbeObject.hpp"
#include "kavu/KavuUtil.hpp"
#include "kavu/SocketPoller.hpp"
#include "nimbe/NimbeException.hpp"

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
};

KavuServer::Impl::Impl(KavuServer& server, const Uri& uri, const Nimbe::Properties& props,
                       std::shared_ptr<Nimbe> nimbe, zmq::context_t& context)
    : m_server(server), m_nimbe(std::move(nimbe)), m_uri(uri),
      m_router(context, zmq::socket_type::router), m_spinBudget(util::pollerSpinBudget(props))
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
    m_router.set(zmq::sockopt::sndhwm, 100000);
    m_router.set(zmq::sockopt::rcvhwm, 100000);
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
        m_server.sendReply(m_router, id, f0, f1, header.SerializeAsString());
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger(), "KavuServer: error reply not sent: " << e.what());
    }
}

bool KavuServer::Impl::handleMessage()
{
    zmq::message_t idFrame;
    if (!m_router.recv(idFrame, zmq::recv_flags::dontwait)) {
        return false;
    }
    const std::string id = idFrame.to_string();
    if (!util::getSocketHasRcvMore(m_router)) {
        LOG4CPLUS_WARN(logger(), "KavuServer: message without frames from " << util::hexStr(id));
        return true;
    }
    const std::string f0 = util::readFrame(m_router);
    if (f0.size() < 8) {
        LOG4CPLUS_WARN(logger(), "KavuServer: topic id frame shorter than 8 bytes from "
                                     << util::hexStr(id) << "; message dropped");
        util::discardFrames(m_router);
        return true;
    }
    if (!util::getSocketHasRcvMore(m_router)) {
        LOG4CPLUS_WARN(logger(), "KavuServer: message without header frame from "
                                     << util::hexStr(id) << "; dropped");
        return true;
    }
    const std::string f1 = util::readFrame(m_router);
    KavuHeader header;
    if (!header.ParseFromString(f1)) {
        LOG4CPLUS_WARN(logger(), "KavuServer: header frame does not parse, from "
                                     << util::hexStr(id) << "; message dropped");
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
    try {
        entity->processRequest(m_router, id, f0, f1, header);
    } catch (const std::exception& e) {
        // A request always gets an answer: a caller left without one would wait for ever.
        LOG4CPLUS_ERROR(logger(), "KavuServer: service of topic id " << topicId
                                                                     << " failed: " << e.what());
        util::discardFrames(m_router);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION, e.what());
        return true;
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "KavuServer: service of topic id " << topicId << " failed");
        util::discardFrames(m_router);
        replyError(id, f0, f1, vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION, "Unknown");
        return true;
    }
    util::discardFrames(m_router);
    return true;
}

KavuServer::KavuServer(const Uri& uri, const Nimbe::Properties& properties,
                       std::shared_ptr<Nimbe> nimbe, zmq::context_t& context)
    : m_impl(std::make_unique<Impl>(*this, uri, properties, std::move(nimbe), context))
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
            poller.poll(spin, std::chrono::milliseconds(-1));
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
    // A ROUTER queues a message whole or drops it (unknown or full peer); it never blocks.
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    socket.send(zmq::buffer(id), more);
    socket.send(zmq::buffer(topicIdFrame), more);
    socket.send(zmq::buffer(headerFrame), more);
    socket.send(zmq::buffer(serializedReply), zmq::send_flags::dontwait);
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
