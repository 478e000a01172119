// The queued subscriber of the kavu middleware: receives one topic's samples from a
// subscription socket and feeds them into a queued subscriber core; and the delegator that a
// user program holds.
#ifndef NIMBE_PS_KAVUSUBSCRIBER_HPP
#define NIMBE_PS_KAVUSUBSCRIBER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <log4cplus/loggingmacros.h>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/internal/KavuSocketSubscriber.hpp"
#include "nimbe/ps/internal/SubscriberForwarding.hpp"
#include "nimbe/ps/internal/queue/QueuedSubscriber.hpp"

namespace vexa::nimbe::ps
{

/// The socket-fed queued subscriber of data type T with binding class ST (which provides a
/// static typeHash()). Create it in a std::shared_ptr and call init(); the middleware holds it
/// weakly.
///
/// Properties: "kavu.ps.disableTypeHashCheck" (accept any header type hash, default false);
/// "kavu.ps.queueDepth" (events kept before the oldest is dropped, default 100000);
/// "kavu.ps.maxSampleBytes" (largest payload accepted, default 2147483647).
///
/// Threading: events() and the reading of samples run on the middleware's poller thread; the
/// user's operations on any thread (see Subscriber).
template <typename T, typename ST>
class KavuSubscriber : public queue::QueuedSubscriber<T, ST>,
                       public std::enable_shared_from_this<KavuSubscriber<T, ST>>,
                       public internal::KavuSocketSubscriber<T, ST, KavuSubscriber<T, ST>>
{
    using Socket = internal::KavuSocketSubscriber<T, ST, KavuSubscriber<T, ST>>;
    friend Socket;

public:
    static constexpr const char* LOGGER_NAME = "nimbeKavuSubscriber";
    static constexpr std::int32_t DEFAULT_QUEUE_DEPTH = 100000;

    /// \throws NimbeException for a URI that is not a subscribable kavu.ps URI, or as the
    ///         queued core refuses its QoS list or depth.
    KavuSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                   const Nimbe::Properties& nimbeSpecificProperties,
                   const std::shared_ptr<KavuNimbe>& kavuNimbe)
        : queue::QueuedSubscriber<T, ST>(standardQoS, queueDepth(nimbeSpecificProperties),
                                         2147483647),
          Socket(uri, standardQoS, nimbeSpecificProperties, kavuNimbe,
                 {"KavuSubscriber", "KavuSubscriber socket",
                  "Unregistering KavuSubscriber from NIMBE: "},
                 LOGGER_NAME)
    {
    }

    /// Closes the subscriber when it is still open, without waiting for the middleware.
    ~KavuSubscriber() override { this->closeIfOpen(); }

    /// Unregisters from the middleware (waiting at most 5000 ms for it, except from the
    /// poller thread or the destructor), then closes the queued core. A second call only warns.
    void close() override
    {
        if (this->closeSubscription()) {
            queue::QueuedSubscriber<T, ST>::close();
        }
    }

private:
    static std::int32_t queueDepth(const Nimbe::Properties& properties)
    {
        const long depth =
            util::getLongProperty(properties, "kavu.ps.queueDepth", DEFAULT_QUEUE_DEPTH);
        if (depth < 1 || depth > 2147483647L) {
            throw NimbeException("kavu.ps.queueDepth must be between 1 and 2147483647");
        }
        return static_cast<std::int32_t>(depth);
    }

    // Poller thread.
    void deliver(internal::ReceivedSample<ST>&& received)
    {
        std::unique_ptr<T> data(std::move(received.entity));
        this->newData(std::move(data), received.sourceTimestamp, ALIVE_SESSION);
        reportDrops();
    }

    /// Says when the queue had to drop events: at the first drop and at every thousandth.
    void reportDrops()
    {
        const std::uint64_t dropped = this->getDroppedCount();
        if (dropped != m_droppedReported &&
            (m_droppedReported == 0 || dropped / 1000 != m_droppedReported / 1000)) {
            LOG4CPLUS_WARN(this->m_logger, "KavuSubscriber queue full: dropped the oldest event ("
                                               << dropped
                                               << " dropped so far) for KavuSubscriber socket:"
                                               << util::getSubscriberId(this->m_topicIdFrame));
            m_droppedReported = dropped;
        }
    }

    const std::int32_t ALIVE_SESSION = 1;
    const bool m_isTraceable = false;
    std::uint64_t m_droppedReported = 0; // poller thread only
};

/// What the user holds: forwards every operation to the subscriber it owns. Destroying it
/// releases the subscriber, which closes itself when nobody else holds it.
template <typename T, typename ST>
class KavuSubscriberDelegator : public internal::SubscriberForwarding<T, KavuSubscriber<T, ST>>
{
    using Forwarding = internal::SubscriberForwarding<T, KavuSubscriber<T, ST>>;

public:
    /// Creates the subscriber and runs its init().
    /// \throws what the subscriber's constructor or init() throws.
    KavuSubscriberDelegator(const Uri& uri,
                            const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                            const Nimbe::Properties& nimbeSpecificProperties,
                            const std::shared_ptr<KavuNimbe>& kavuNimbe)
        : Forwarding(std::make_shared<KavuSubscriber<T, ST>>(uri, standardQoS,
                                                             nimbeSpecificProperties, kavuNimbe))
    {
        this->m_subImpl->init();
    }
    KavuSubscriberDelegator() = delete;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_KAVUSUBSCRIBER_HPP
