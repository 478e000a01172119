// The common interface of request/reply clients and their listener registration handle.
#ifndef NIMBE_RR_CLIENTRRENTITY_HPP
#define NIMBE_RR_CLIENTRRENTITY_HPP

#include <functional>
#include <memory>

#include "nimbe/Future.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace vexa::nimbe {
class Nimbe;
}

namespace vexa::nimbe::rr {

/// Handle returned by registerConnectionListener. Its expiry function removes the listener and
/// runs at most once, on unregister(). Dropping the handle keeps the listener registered for the
/// client's whole life (callers commonly ignore the handle), as does release().
class ListenerRegistration
{
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> onExpiration)
        : m_onExpiration(std::move(onExpiration))
    {
    }
    ListenerRegistration(ListenerRegistration&& other) noexcept
        : m_onExpiration(std::move(other.m_onExpiration))
    {
        other.m_onExpiration = nullptr;
    }
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept
    {
        if (this != &other) {
            m_onExpiration = std::move(other.m_onExpiration);
            other.m_onExpiration = nullptr;
        }
        return *this;
    }
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;

    ~ListenerRegistration() = default;

    /// Removes the listener now. Exceptions of the expiry function are swallowed: a
    /// registration is often dropped in a destructor.
    void unregister() noexcept
    {
        auto onExpiration = std::move(m_onExpiration);
        m_onExpiration = nullptr;
        if (onExpiration) {
            try {
                onExpiration();
            } catch (...) {
            }
        }
    }

    /// Keeps the listener registered and forgets the expiry function.
    void release() noexcept { m_onExpiration = nullptr; }

private:
    std::function<void()> m_onExpiration;
};

/// The common interface of request/reply clients.
class ClientRrEntity : public virtual RrEntity
{
public:
    using ConnectionListener = std::function<void(bool)>;

    ~ClientRrEntity() override = default;

    /// The middleware that created the client.
    virtual std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const = 0;

    /// Closes the client; does nothing unless overridden.
    virtual void close() {}

    /// A future that becomes ready once the client is connected to its server.
    virtual vexa::nimbe::future<void> asyncConnect() = 0;

    /// Adds a listener called with true on each connect and false on each disconnect.
    virtual ListenerRegistration registerConnectionListener(ConnectionListener listener) = 0;
};

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_CLIENTRRENTITY_HPP
