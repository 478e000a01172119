/*
 * Carries out the middleware's calls through one Poller, started with the object and stopped with
 * it. Registrations do not touch the poller's state on the calling thread: each becomes a job with
 * its own copies of the arguments, posted to the poller. Clients, publishers, subscribers and data
 * entities come from factories looked up by name in binding libraries, while servers are built
 * here directly.
 */
#include "kavu/KavuNimbeObject.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "Poller.hpp"
#include "kavu/KavuServer.hpp"
#include "kavu/KavuUtil.hpp"

namespace vexa::nimbe {

KavuNimbe::KavuNimbe(const Properties& properties)
    : m_poller(std::make_shared<Poller>(properties))
{
    m_poller->start();
}

// A KavuSender shares the Poller and may keep the object alive longer, so stopping it cannot be
// left to the last owner.
KavuNimbe::~KavuNimbe()
{
    m_poller->stop();
}

zmq::context_t& KavuNimbe::context()
{
    return m_poller->m_context;
}

const Nimbe::Properties& KavuNimbe::properties() const
{
    return m_poller->m_properties;
}

// Works only while a shared_ptr owns the object: otherwise shared_from_this() throws
// std::bad_weak_ptr.
std::shared_ptr<KavuNimbe> KavuNimbe::sharedKavu()
{
    return std::static_pointer_cast<KavuNimbe>(shared_from_this());
}

std::unique_ptr<zmq::socket_t> KavuNimbe::createDealer()
{
    auto dealer = std::make_unique<zmq::socket_t>(m_poller->m_context, zmq::socket_type::dealer);
    // Process, object and counter together keep identities apart, as in kavu-4211-94650000-3;
    // createSender() draws on the same counter, so a dealer and a sender do not collide.
    const std::string identity = "kavu-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                                 std::to_string(++m_poller->m_dealerCounter);
    // The options come before connect(), since ZeroMQ applies the routing id and the high-water
    // mark to connections made afterwards. With linger 0, closing the socket drops what is unsent
    // instead of holding up the context's end.
    dealer->set(zmq::sockopt::routing_id, identity);
    dealer->set(zmq::sockopt::linger, 0);
    dealer->set(zmq::sockopt::sndhwm, 100000);
    dealer->connect(m_poller->m_inprocAddress);
    // Queued before anything the DEALER sends can be waiting for the poller.
    Poller* p = m_poller.get();
    // The flags belong to the poller, so a job sets them and not this thread. The job holds a
    // plain pointer, which does not keep the poller alive.
    p->post([p] {
        p->m_routerPolled = true;
        p->m_itemsDirty = true;
    });
    return dealer;
}

// The sender's constructor posts its lane under this identity, so the sender must exist before
// registerClient() is called with it: a connection takes its lane as it is made.
std::unique_ptr<KavuSender> KavuNimbe::createSender()
{
    std::string identity = "kavu-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                           std::to_string(++m_poller->m_dealerCounter);
    return std::unique_ptr<KavuSender>(new KavuSender(m_poller, std::move(identity)));
}

void KavuNimbe::registerClient(const std::string& identity, const Uri& uri,
                               std::weak_ptr<EventsHandler>& handler, const Properties& /*properties*/)
{
    const std::string address = KavuUriHelper::connectAddress(uri);
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    // The job has its own copies, as the caller's arguments may be gone when it runs; the handler
    // stays weak, so that a waiting registration does not keep it alive.
    p->post([p, identity, address, h] { p->doRegisterClient(identity, address, h); });
}

void KavuNimbe::unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                                 std::shared_ptr<zmq::socket_t>& /*clientSocket*/)
{
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, identity, h] { p->doUnregisterByIdentity(identity, h); });
}

void KavuNimbe::registerPublisher(const std::string& bindAddress, const std::string& identity,
                                  std::weak_ptr<EventsHandler>& handler, const Properties& /*properties*/)
{
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, bindAddress, identity, h] { p->doRegisterPublisher(bindAddress, identity, h); });
}

// The bind address is not needed: publishers leave by identity, through the same job as clients.
void KavuNimbe::unregisterPublisher(const std::string& /*bindAddress*/, const std::string& identity,
                                    std::weak_ptr<EventsHandler>& handler)
{
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, identity, h] { p->doUnregisterByIdentity(identity, h); });
}

void KavuNimbe::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                   std::weak_ptr<EventsHandler>& handler)
{
    const std::string address = KavuUriHelper::connectAddress(uri);
    std::weak_ptr<EventsHandler> h = handler;
    Poller* p = m_poller.get();
    p->post([p, address, topicIdFrame, h] { p->doRegisterSubscriber(address, topicIdFrame, h); });
}

void KavuNimbe::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket,
                                     std::weak_ptr<EventsHandler>& handler)
{
    std::weak_ptr<EventsHandler> h = handler;
    std::shared_ptr<zmq::socket_t> s = socket;
    Poller* p = m_poller.get();
    // A subscriber is found by its socket, not by an identity; the copy in the job keeps that
    // socket alive until the job is done.
    p->post([p, s, h] { p->doUnregisterBySocket(s, h); });
}

std::unique_ptr<rr::Server> KavuNimbe::createServer(const Uri& uri, const RrQosList& /*qos*/,
                                                    const Properties& properties)
{
    // The server spins as its middleware does unless it is told otherwise.
    Properties serverProperties = properties;
    auto spin = m_poller->m_properties.find(util::POLLER_SPIN_PROPERTY);
    if (spin != m_poller->m_properties.end()) {
        // An entry already there is left alone: a server given 20 keeps it though the middleware
        // has 50.
        serverProperties.emplace(*spin);
    }
    return std::make_unique<rr::KavuServer>(uri, serverProperties, shared_from_this(),
                                            m_poller->m_context);
}

void* KavuNimbe::getClientUnsafe(const Uri& uri, const RrQosList& qos, const Properties& properties,
                                 const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const RrQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    // The cast is unchecked: the library's function must have exactly this signature, or the call
    // is undefined. The same holds for the factories below.
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "Client", registeredName));
    auto self = sharedKavu();
    // The factory gets a reference to a local pointer, so it must copy it to hold the middleware
    // beyond the call.
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::getPublisherUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                                    const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const PsQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "Publisher", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::getSubscriberUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                                     const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const PsQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "Subscriber", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::getMrvSubscriberUnsafe(const Uri& uri, const PsQosList& qos, const Properties& properties,
                                        const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)(const Uri&, const PsQosList&, const Properties&, std::shared_ptr<KavuNimbe>&);
    // The signature equals the plain subscriber's, so only the kind string tells the two apart.
    auto factory =
        reinterpret_cast<Factory>(findBindingFactory(libraryName, "MrvSubscriber", registeredName));
    auto self = sharedKavu();
    return factory(uri, qos, properties, self);
}

void* KavuNimbe::createDataEntityUnsafe(const std::string& registeredName, const std::string& libraryName)
{
    using Factory = void* (*)();
    auto factory = reinterpret_cast<Factory>(findBindingFactory(libraryName, "DataEntity", registeredName));
    return factory();
}

} // namespace vexa::nimbe

// C linkage and default visibility keep the name plain and exported, so that it can be looked up
// at run time. The caller must put the raw pointer into a shared_ptr before asking for servers,
// clients, publishers or subscribers, which rely on shared_from_this().
extern "C" __attribute__((visibility("default"))) vexa::nimbe::Nimbe*
nimbe_create_kavu(const vexa::nimbe::Nimbe::Properties& properties)
{
    return new vexa::nimbe::KavuNimbe(properties);
}
