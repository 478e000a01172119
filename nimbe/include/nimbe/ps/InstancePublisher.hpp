// The middleware-neutral publisher of one instance of a data type.
#ifndef NIMBE_PS_INSTANCEPUBLISHER_HPP
#define NIMBE_PS_INSTANCEPUBLISHER_HPP

#include <chrono>
#include <memory>

#include "nimbe/ps/DataEntityFactory.hpp"

namespace vexa::nimbe {
class Nimbe;
}

namespace vexa::nimbe::ps {

/// Publishes samples of T on one topic. Every operation may be called from any thread.
template <typename T>
class InstancePublisher : public virtual DataEntityFactory<T>
{
public:
    /// The middleware that created the publisher; works in every state.
    virtual std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const = 0;

    /// Publishes \p data stamped with the current time. Waits at most \p timeout for the
    /// middleware to take the sample.
    /// \throws IllegalStateException when closed or when \p data is not the middleware's own
    ///         implementation of T; NimbeException for a negative time-out or a sample that
    ///         cannot be sent; TimeoutException "timeout" when it could not be sent in time.
    virtual void publish(const T& data, const std::chrono::milliseconds& timeout) = 0;

    /// As above, with the source time \p sourceTimestamp in seconds since the Unix epoch.
    virtual void publish(double sourceTimestamp, const T& data,
                         const std::chrono::milliseconds& timeout) = 0;

    /// Closes the publisher; later publications fail. Calling it again does nothing.
    virtual void close() = 0;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_INSTANCEPUBLISHER_HPP
