// The most-recent-value subscriber of the kavu middleware: receives one topic's samples from a
// subscription socket and keeps the latest of each instance; and the delegator a user holds.
#ifndef NIMBE_PS_KAVUMRVSUBSCRIBER_HPP
#define NIMBE_PS_KAVUMRVSUBSCRIBER_HPP

#include <chrono>
#include <memory>
#include <vector>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/MrvSubscriber.hpp"
#include "nimbe/ps/internal/KavuSocketSubscriber.hpp"
#include "nimbe/ps/internal/queue/MapMrvSubscriber.hpp"

namespace vexa::nimbe::ps
{

/// The socket-fed most-recent-value subscriber of data type T with binding class ST. Create it
/// in a std::shared_ptr and call init(); the middleware holds it weakly.
///
/// Properties: "kavu.ps.disableTypeHashCheck" (default false), "kavu.ps.maxSampleBytes"
/// (default 2147483647).
///
/// Threading: events() and the reading of samples run on the middleware's poller thread;
/// readMostRecent and close on user threads.
template <typename T, typename ST>
class KavuMrvSubscriber : public queue::MapMrvSubscriber<T, ST>,
                          public std::enable_shared_from_this<KavuMrvSubscriber<T, ST>>,
                          public internal::KavuSocketSubscriber<T, ST, KavuMrvSubscriber<T, ST>>
{
    using Socket = internal::KavuSocketSubscriber<T, ST, KavuMrvSubscriber<T, ST>>;
    friend Socket;

public:
    static constexpr const char* LOGGER_NAME = "nimbeKavuMrvSubscriber";

    /// \throws NimbeException for a URI that is not a subscribable kavu.ps URI.
    KavuMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                      const Nimbe::Properties& nimbeSpecificProperties,
                      const std::shared_ptr<KavuNimbe>& kavuNimbe)
        : Socket(
              uri, standardQoS, nimbeSpecificProperties, kavuNimbe,
              {"KavuMrvSubscriber", "subscriber socket", "Unregistering subscriber from NIMBE: "},
              LOGGER_NAME)
    {
    }

    /// Unregisters, without waiting, a subscriber that was never closed, so that its socket
    /// does not go on receiving for nobody.
    ~KavuMrvSubscriber() override { this->closeIfOpen(); }

    /// Unregisters (waiting at most 5000 ms, except from the poller thread or the destructor)
    /// and closes the store. A second call only warns.
    void close() override
    {
        if (this->closeSubscription()) {
            closeMapMrvSubscriber();
        }
    }

    void closeMapMrvSubscriber() { queue::MapMrvSubscriber<T, ST>::close(); }

private:
    // Poller thread.
    void deliver(internal::ReceivedSample<ST>&& received)
    {
        this->newData(std::move(received.entity));
    }
};

/// What the user holds: forwards both operations to the subscriber it owns.
template <typename T, typename ST> class KavuMrvSubscriberDelegator : public MrvSubscriber<T>
{
public:
    /// Creates the subscriber and runs its init().
    /// \throws what the subscriber's constructor or init() throws.
    KavuMrvSubscriberDelegator(const Uri& uri,
                               const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                               const Nimbe::Properties& nimbeSpecificProperties,
                               const std::shared_ptr<KavuNimbe>& kavuNimbe)
        : m_pubImpl(std::make_shared<KavuMrvSubscriber<T, ST>>(uri, standardQoS,
                                                               nimbeSpecificProperties, kavuNimbe))
    {
        m_pubImpl->init();
    }
    KavuMrvSubscriberDelegator() = delete;
    KavuMrvSubscriberDelegator(const KavuMrvSubscriberDelegator&) = delete;
    KavuMrvSubscriberDelegator(KavuMrvSubscriberDelegator&&) = delete;
    KavuMrvSubscriberDelegator& operator=(const KavuMrvSubscriberDelegator&) = delete;
    KavuMrvSubscriberDelegator& operator=(KavuMrvSubscriberDelegator&&) = delete;
    ~KavuMrvSubscriberDelegator() override = default;

    void close() override { m_pubImpl->close(); }
    std::vector<std::shared_ptr<T>>
    readMostRecent(const std::chrono::milliseconds& timeout) override
    {
        return m_pubImpl->readMostRecent(timeout);
    }

private:
    std::shared_ptr<KavuMrvSubscriber<T, ST>> m_pubImpl;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_KAVUMRVSUBSCRIBER_HPP
