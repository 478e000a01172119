// The program's request/reply server and the loading of middleware implementations.
#ifndef FENNO_NIMBE_REPLIER_HPP
#define FENNO_NIMBE_REPLIER_HPP

#include <fenno/exception.hpp>
#include <fenno/logging.hpp>
#include <fenno/trace.hpp>

#include <log4cplus/loggingmacros.h>

#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "network/uri.hpp"
#include "nimbe/DorskFactory.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeTypeTraits.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace fenno::dorsk
{

/// Loads each named middleware implementation, in order, and registers it with the process-wide
/// factory under its name. The first failure leaves as the middleware's exception; the names
/// after it are not loaded.
inline void LoadMiddlewares(const std::vector<std::string>& names)
{
    auto& factory = vexa::nimbe::DorskFactory::getInstance();
    const vexa::nimbe::Nimbe::Properties properties;
    for (const auto& name : names) {
        factory.registerNimbe(name, vexa::nimbe::loadNimbe(name, properties));
    }
}

/// Owns the middleware's request/reply server of one endpoint and the thread that runs it.
/// Services registered by name are served from then on; Close (or the destructor) closes the
/// server, whose thread first sends the replies already due, and joins the thread.
/// Construction, registration and Close on the main thread.
class Replier
{
public:
    /// Creates the server for `uri` (its scheme's middleware must be loaded) and starts its
    /// thread. \throws the middleware's exception; no thread runs then.
    explicit Replier(const network::uri& uri,
                     std::optional<vexa::nimbe::Nimbe::Properties> properties = std::nullopt)
    {
        FENNO_TRACE_ENTRY(GetLogger());
        const auto props = properties ? *properties : vexa::nimbe::Nimbe::Properties{};
        auto nimbe = vexa::nimbe::DorskFactory::getInstance().getNimbe(uri);
        m_server = nimbe->createServer(uri, vexa::nimbe::rr::qos::QoS::DEFAULT, props);
        Assert(static_cast<bool>(m_server), __FILE__, "Replier", __LINE__);
        LOG4CPLUS_DEBUG(GetLogger(), "Created NIMBE server for <" << uri.string() << ">");
        vexa::nimbe::rr::Server* server = m_server.get();
        m_thread = std::thread([server] {
            // Named, so that its share of the process's work can be told apart (top -H, /proc).
            (void)pthread_setname_np(pthread_self(), "nimbe-server");
            server->run();
        });
    }

    Replier(const Replier&) = delete;
    Replier& operator=(const Replier&) = delete;

    ~Replier()
    {
        FENNO_TRACE_ENTRY(GetLogger());
        Close();
    }

    /// Serves `service` (an asynchronous service interface T) under `name`, through the binding
    /// that T's type-name traits name. \throws the middleware's refusal.
    template <typename T> void RegisterService(const std::string& name, std::shared_ptr<T> service)
    {
        FENNO_TRACE_ENTRY(GetLogger());
        Assert(static_cast<bool>(m_server), __FILE__, "RegisterService", __LINE__);
        std::shared_ptr<vexa::nimbe::rr::RrEntity> entity = service;
        m_server->registerServiceUnsafe(
            name, entity, std::string(vexa::nimbe::NimbeTypeTraits<T, false>::libraryName),
            std::string(vexa::nimbe::NimbeTypeTraits<T, false>::name));
        LOG4CPLUS_DEBUG(GetLogger(), "Registered service <" << name << ">");
    }

    /// Declared for symmetry with RegisterService; the middleware offers no way to withdraw one
    /// service, so this refuses with fenno::Exception.
    void UnregisterService(const std::string& name);

    /// Closes the server and joins its thread; later calls do nothing. Replies that are due when
    /// it is called still go out. Called before the state machine is destroyed, so that no
    /// request reaches a service whose adapter is gone. Never throws.
    void Close() noexcept
    {
        if (m_closed || !m_server) {
            return;
        }
        m_closed = true;
        try {
            m_server->close();
            if (!m_thread.joinable()) {
                LOG4CPLUS_ERROR(GetLogger(), "Thread not joinable!");
                return;
            }
            m_thread.join();
        } catch (...) {
            LOG4CPLUS_ERROR(GetLogger(), "Unknown exception when closing NIMBE server!");
            if (m_thread.joinable()) {
                // The thread may still use the server: leave both to the end of the process
                // rather than free the server under it or end with a joinable thread.
                m_thread.detach();
                (void)m_server.release();
            }
        }
        LOG4CPLUS_DEBUG(GetLogger(), "Terminated NIMBE server thread.");
    }

private:
    std::unique_ptr<vexa::nimbe::rr::Server> m_server;
    std::thread m_thread;
    bool m_closed = false;
};

inline void Replier::UnregisterService(const std::string& name)
{
    FENNO_TRACE_ENTRY(GetLogger());
    throw Exception("UnregisterService is not supported (service " + name + ")");
}

} // namespace fenno::dorsk

#endif // FENNO_NIMBE_REPLIER_HPP
