// The middleware handle: creates servers, clients, publishers, subscribers and data entities.
#ifndef NIMBE_NIMBE_HPP
#define NIMBE_NIMBE_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <network/uri.hpp>

#include "nimbe/NimbeTypeTraits.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace vexa::nimbe {

using Uri = network::uri;

namespace ps {
template <typename T>
class Publisher;
template <typename T>
class Subscriber;
template <typename T>
class MrvSubscriber;
} // namespace ps

namespace rr {

/// A request/reply server: a service registered under a name is served on the server's URI.
class Server
{
public:
    virtual ~Server() = default;

    /// Serves requests on the calling thread until close() is called.
    virtual void run() = 0;

    /// Makes run() return; safe from any thread, more than once.
    virtual void close() = 0;

    /// Registers \p service under \p serviceName through the binding library of \p libraryName,
    /// whose factory for \p typeName wraps it. Safe while run() serves.
    /// \throws NimbeException when the binding is missing, the service is of the wrong type or
    ///         the name is taken.
    virtual void registerServiceUnsafe(const std::string& serviceName,
                                       std::shared_ptr<RrEntity> service,
                                       const std::string& libraryName,
                                       const std::string& typeName) = 0;

    /// Registers an implementation of the asynchronous service interface T.
    template <typename T>
    void registerService(const std::string& serviceName, std::shared_ptr<T> service)
    {
        using Traits = NimbeTypeTraits<T, false>;
        registerServiceUnsafe(serviceName, std::shared_ptr<RrEntity>(std::move(service)),
                              Traits::libraryName, Traits::name);
    }
};

} // namespace rr

/// A middleware instance. Made by loadNimbe and shared by every entity it creates.
class Nimbe : public std::enable_shared_from_this<Nimbe>
{
public:
    using Properties = std::map<std::string, std::string>;
    using RrQosList = std::vector<std::shared_ptr<rr::qos::QoS>>;
    using PsQosList = std::vector<std::shared_ptr<ps::qos::QoS>>;

    virtual ~Nimbe() = default;

    /// The implementation's name ("kavu").
    virtual std::string getName() const = 0;

    /// A request/reply server bound on \p uri. \throws NimbeException when it cannot bind.
    virtual std::unique_ptr<rr::Server> createServer(const Uri& uri, const RrQosList& qos,
                                                     const Properties& properties) = 0;

    /// The untyped forms behind the templates below: each loads the binding library of
    /// \p libraryName and calls its factory for \p registeredName; the result points at the
    /// interface sub-object and is owned by the caller. \throws NimbeException naming the
    /// library or the factory that is missing, or what the factory throws.
    virtual void* getClientUnsafe(const Uri& uri, const RrQosList& qos, const Properties& properties,
                                  const std::string& registeredName,
                                  const std::string& libraryName) = 0;
    virtual void* getPublisherUnsafe(const Uri& uri, const PsQosList& qos,
                                     const Properties& properties,
                                     const std::string& registeredName,
                                     const std::string& libraryName) = 0;
    virtual void* getSubscriberUnsafe(const Uri& uri, const PsQosList& qos,
                                      const Properties& properties,
                                      const std::string& registeredName,
                                      const std::string& libraryName) = 0;
    virtual void* getMrvSubscriberUnsafe(const Uri& uri, const PsQosList& qos,
                                         const Properties& properties,
                                         const std::string& registeredName,
                                         const std::string& libraryName) = 0;
    virtual void* createDataEntityUnsafe(const std::string& registeredName,
                                         const std::string& libraryName) = 0;

    /// A client of interface T (a client form such as braskinsif::CommandsAsync).
    template <typename T>
    std::unique_ptr<T> getClient(const Uri& uri, const RrQosList& qos = rr::qos::QoS::DEFAULT,
                                 const Properties& properties = {})
    {
        using Traits = NimbeTypeTraits<T, true>;
        return std::unique_ptr<T>(static_cast<T*>(
            getClientUnsafe(uri, qos, properties, Traits::name, Traits::libraryName)));
    }

    /// A publisher of data type T on the topic \p uri.
    template <typename T>
    std::unique_ptr<ps::Publisher<T>> getPublisher(const Uri& uri,
                                                   const PsQosList& qos = ps::qos::QoS::DEFAULT,
                                                   const Properties& properties = {})
    {
        using Traits = NimbeTypeTraits<T, true>;
        return std::unique_ptr<ps::Publisher<T>>(static_cast<ps::Publisher<T>*>(
            getPublisherUnsafe(uri, qos, properties, Traits::name, Traits::libraryName)));
    }

    /// A queued subscriber of data type T on the topic \p uri.
    template <typename T>
    std::unique_ptr<ps::Subscriber<T>> getSubscriber(const Uri& uri,
                                                     const PsQosList& qos = ps::qos::QoS::DEFAULT,
                                                     const Properties& properties = {})
    {
        using Traits = NimbeTypeTraits<T, true>;
        return std::unique_ptr<ps::Subscriber<T>>(static_cast<ps::Subscriber<T>*>(
            getSubscriberUnsafe(uri, qos, properties, Traits::name, Traits::libraryName)));
    }

    /// A most-recent-value subscriber of data type T on the topic \p uri.
    template <typename T>
    std::unique_ptr<ps::MrvSubscriber<T>>
    getMrvSubscriber(const Uri& uri, const PsQosList& qos = ps::qos::QoS::DEFAULT,
                     const Properties& properties = {})
    {
        using Traits = NimbeTypeTraits<T, true>;
        return std::unique_ptr<ps::MrvSubscriber<T>>(static_cast<ps::MrvSubscriber<T>*>(
            getMrvSubscriberUnsafe(uri, qos, properties, Traits::name, Traits::libraryName)));
    }

    /// A new, default data entity of type T from its binding.
    template <typename T>
    std::unique_ptr<T> createDataEntity()
    {
        using Traits = NimbeTypeTraits<T, true>;
        return std::unique_ptr<T>(
            static_cast<T*>(createDataEntityUnsafe(Traits::name, Traits::libraryName)));
    }
};

/// Loads the middleware implementation \p name ("kavu": the library "libnimbe-kavu.so" and its
/// entry "nimbe_create_kavu") and makes an instance with \p properties.
/// \throws NimbeException naming the library or the entry that is missing.
std::shared_ptr<Nimbe> loadNimbe(const std::string& name, const Nimbe::Properties& properties);

/// Finds the exported factory "generated_kavu_<kind>_<registeredName>" in the binding library
/// "libnimbe-kavu-<libraryName>.so", loading it on first use. Libraries are searched in the
/// folders of NIMBE_BINDING_PATH (colon-separated) first, then where the dynamic loader looks.
/// Loaded libraries stay loaded. Thread-safe.
/// \throws NimbeException naming the library or the symbol that is missing.
void* findBindingFactory(const std::string& libraryName, const std::string& kind,
                         const std::string& registeredName);

} // namespace vexa::nimbe

#endif // NIMBE_NIMBE_HPP
