// The most-recent-value subscriber interface of the middleware.
#ifndef NIMBE_PS_MRVSUBSCRIBER_HPP
#define NIMBE_PS_MRVSUBSCRIBER_HPP

#include <chrono>
#include <memory>
#include <vector>

namespace vexa::nimbe::ps {

/// Keeps the latest received value of each instance of data type T. Any thread.
template <typename T>
class MrvSubscriber
{
public:
    /// Stops receiving; later reads throw. More than once is harmless.
    virtual void close() = 0;

    /// Sleeps \p timeout, then returns the latest value of every instance (shared, not copied);
    /// empty when nothing was received.
    /// \throws IllegalStateException "KavuMrvSubscriber already closed";
    ///         NimbeException "negative timeout given to Mrv subscriber readMostRecent".
    virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;

    virtual ~MrvSubscriber() = default;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_MRVSUBSCRIBER_HPP
