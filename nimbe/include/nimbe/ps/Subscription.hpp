// The handle of a subscription made on a queued subscriber.
#ifndef NIMBE_PS_SUBSCRIPTION_HPP
#define NIMBE_PS_SUBSCRIPTION_HPP

namespace vexa::nimbe::ps {

/// A subscription lasts exactly as long as its handle stays open: close() or destruction ends
/// it. One handle must not be closed from two threads at once; different handles may.
class Subscription
{
public:
    /// Ends the subscription; later calls do nothing. Once it returns, an asynchronous
    /// subscription's callback is not running and is never called again (except when close()
    /// is called from inside that very callback, which then finishes its current call).
    virtual void close() = 0;
    virtual ~Subscription() = default;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_SUBSCRIPTION_HPP
