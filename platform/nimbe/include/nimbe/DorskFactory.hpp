// The process-wide middleware factory: the middleware that serves a URI's scheme.
#ifndef NIMBE_DORSKFACTORY_HPP
#define NIMBE_DORSKFACTORY_HPP

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe {

/// Middlewares registered by name; a URI is served by the middleware named by the first
/// dot-separated component of its scheme ("kavu.rr", "kavu.ps" -> "kavu"). Thread-safe.
class DorskFactory
{
public:
    /// The single factory, created empty on first use; it releases every middleware at exit.
    static DorskFactory& getInstance()
    {
        static DorskFactory instance;
        return instance;
    }

    ~DorskFactory() { nimbeMap.clear(); }

    DorskFactory(const DorskFactory&) = delete;
    DorskFactory& operator=(const DorskFactory&) = delete;

    /// Registers \p nimbe under \p name, replacing an earlier one of that name.
    /// \throws NimbeException for an empty pointer.
    void registerNimbe(const std::string& name, std::shared_ptr<Nimbe> nimbe)
    {
        if (!nimbe) {
            throw NimbeException("Cannot register an empty middleware as '" + name + "'");
        }
        std::lock_guard<std::mutex> lock(m_mapMutex);
        nimbeMap[name] = std::move(nimbe);
    }

    /// Whether a middleware of that name is registered.
    bool hasNimbe(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        return nimbeMap.count(name) != 0;
    }

    /// The middleware for \p uri's scheme. \throws NimbeException when none is registered.
    std::shared_ptr<Nimbe> getNimbe(const Uri& uri) const
    {
        const std::string name = nameOfScheme(std::string(uri.scheme()));
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto it = nimbeMap.find(name);
        if (it == nimbeMap.end()) {
            throw NimbeException("No middleware registered for URI " + uri.string() +
                                 " (middleware '" + name + "')");
        }
        return it->second;
    }

    template <typename T>
    std::unique_ptr<T> getClient(const Uri& uri,
                                 const Nimbe::RrQosList& qos = rr::qos::QoS::DEFAULT,
                                 const Nimbe::Properties& properties = {})
    {
        return getNimbe(uri)->template getClient<T>(uri, qos, properties);
    }

    template <typename T>
    std::unique_ptr<ps::Publisher<T>>
    getPublisher(const Uri& uri, const Nimbe::PsQosList& qos = ps::qos::QoS::DEFAULT,
                 const Nimbe::Properties& properties = {})
    {
        return getNimbe(uri)->template getPublisher<T>(uri, qos, properties);
    }

    template <typename T>
    std::unique_ptr<ps::Subscriber<T>>
    getSubscriber(const Uri& uri, const Nimbe::PsQosList& qos = ps::qos::QoS::DEFAULT,
                  const Nimbe::Properties& properties = {})
    {
        return getNimbe(uri)->template getSubscriber<T>(uri, qos, properties);
    }

    template <typename T>
    std::unique_ptr<ps::MrvSubscriber<T>>
    getMrvSubscriber(const Uri& uri, const Nimbe::PsQosList& qos = ps::qos::QoS::DEFAULT,
                     const Nimbe::Properties& properties = {})
    {
        return getNimbe(uri)->template getMrvSubscriber<T>(uri, qos, properties);
    }

    /// The middleware name that serves \p scheme ("kavu.rr" -> "kavu"; a trailing "://" is
    /// ignored).
    static std::string nameOfScheme(const std::string& scheme)
    {
        std::string s = scheme;
        auto colon = s.find(':');
        if (colon != std::string::npos) {
            s.erase(colon);
        }
        return s.substr(0, s.find('.'));
    }

    std::map<std::string, std::shared_ptr<Nimbe>> nimbeMap;

private:
    DorskFactory() = default;
    mutable std::mutex m_mapMutex;
};

/// Loads the middleware that serves \p scheme ("kavu.ps://" or "kavu.ps") unless one is
/// registered already, registers it, and returns the factory.
inline DorskFactory& loadNimbeForUri(const std::string& scheme,
                                     const Nimbe::Properties& properties = {})
{
    DorskFactory& factory = DorskFactory::getInstance();
    const std::string name = DorskFactory::nameOfScheme(scheme);
    if (!factory.hasNimbe(name)) {
        factory.registerNimbe(name, loadNimbe(name, properties));
    }
    return factory;
}

} // namespace vexa::nimbe

#endif // NIMBE_DORSKFACTORY_HPP
