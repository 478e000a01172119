// The middleware-neutral publisher of a topic.
#ifndef NIMBE_PS_PUBLISHER_HPP
#define NIMBE_PS_PUBLISHER_HPP

#include <memory>

#include "nimbe/ps/InstancePublisher.hpp"

namespace vexa::nimbe::ps {

/// The publisher of a topic, as the application holds it.
template <typename T>
class Publisher : public virtual InstancePublisher<T>
{
public:
    /// A publisher handle bound to a copy of \p instance, publishing on the same topic.
    /// \throws IllegalStateException when the publisher is closed or \p instance is not the
    ///         middleware's own implementation of T.
    virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) = 0;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_PUBLISHER_HPP
