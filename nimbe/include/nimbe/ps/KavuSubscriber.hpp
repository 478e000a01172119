// The queued subscriber of the kavu middleware: receives one topic's samples from a
// subscription socket and feeds them into a queued subscriber core; and the delegator that a
// user program holds.
#ifndef NIMBE_PS_KAVUSUBSCRIBER_HPP
#define NIMBE_PS_KAVUSUBSCRIBER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/Subscriber.hpp"
#include "nimbe/ps/internal/KavuBasePubSub.hpp"
#include "nimbe/ps/internal/KavuSampleReader.hpp"
#include "nimbe/ps/internal/queue/QueuedSubscriber.hpp"

namespace vexa::nimbe::ps {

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
                       public EventsHandler,
                       public internal::KavuBasePubSub<T, ST>
{
    using Base = internal::KavuBasePubSub<T, ST>;
    using State = typename Base::State;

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
          Base(uri, standardQoS, nimbeSpecificProperties, kavuNimbe),
          m_logger(log4cplus::Logger::getInstance(LOGGER_NAME))
    {
        this->setState(State::INITIALIZING);
        util::checkUri(uri, false, true);
        std::uint32_t topicIdHash = 0;
        std::string topicName;
        m_check = internal::makeSampleCheck<ST>(uri, nimbeSpecificProperties,
                                                "KavuSubscriber socket", topicIdHash, topicName);
        m_topicIdFrame = m_check.topicIdFrame;
        m_typeHash = m_check.typeHash;
        LOG4CPLUS_TRACE(m_logger, "KavuSubscriber topicName:" << topicName << " topicIdHash:"
                                                              << topicIdHash << " topicIdFrame:"
                                                              << m_check.id);
    }

    /// Closes the subscriber when it is still open, without waiting for the middleware.
    ~KavuSubscriber() override
    {
        if (this->getState() != State::CLOSED) {
            m_isCloseInDestructor.store(true);
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, "Closing KavuSubscriber failed: " << e.what());
            }
        }
    }

    KavuSubscriber(const KavuSubscriber&) = delete;
    KavuSubscriber& operator=(const KavuSubscriber&) = delete;

    /// Registers with the middleware and waits at most 5000 ms for the subscription socket.
    /// \throws NimbeException "KavuSubscriber did not receive it's subscription socket".
    void init()
    {
        LOG4CPLUS_TRACE(m_logger, "Register KavuSubscriber: " << m_check.id);
        std::weak_ptr<EventsHandler> eventHandler = getEventsHandler();
        this->getKavuNimbe()->registerSubscriber(this->getUri(), m_topicIdFrame, eventHandler);
        if (!this->waitForEvent(KavuNimbeEvent::REGISTERED)) {
            const std::string message = "KavuSubscriber did not receive it's subscription socket";
            LOG4CPLUS_ERROR(m_logger, message);
            throw NimbeException(message);
        }
        this->setState(State::INITIALIZED);
    }

    /// The middleware's entry; poller thread. Always true.
    bool events(std::shared_ptr<zmq::socket_t>& socket, KavuNimbeEvent event) override
    {
        m_pollerThread.store(std::this_thread::get_id());
        try {
            switch (event) {
            case KavuNimbeEvent::REGISTERED: {
                {
                    std::lock_guard<std::mutex> lock(m_socketMutex);
                    m_subscriberSocket = socket;
                }
                LOG4CPLUS_TRACE(m_logger, "REGISTERED event received for KavuSubscriber: " << m_check.id);
                this->notifyEvent(KavuNimbeEvent::REGISTERED);
                break;
            }
            case KavuNimbeEvent::UNREGISTERED:
                LOG4CPLUS_TRACE(m_logger,
                                "UNREGISTERED event received for KavuSubscriber: " << m_check.id);
                this->notifyEvent(KavuNimbeEvent::UNREGISTERED);
                break;
            case KavuNimbeEvent::POLLER_READABLE:
                LOG4CPLUS_TRACE(m_logger,
                                "POLLER_READABLE event received for KavuSubscriber: " << m_check.id);
                readData();
                break;
            default:
                break;
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "KavuSubscriber event handling failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(m_logger, "KavuSubscriber event handling failed");
        }
        return true;
    }

    /// Reads one message; poller thread.
    void readData()
    {
        std::shared_ptr<zmq::socket_t> socket = subscriberSocket();
        if (this->getState() != State::INITIALIZED) {
            LOG4CPLUS_WARN(m_logger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            // Drained, not left: the poller reports the socket readable for as long as the
            // message stays, and would call again at once.
            if (socket) {
                drain(*socket);
            }
            return;
        }
        try {
            auto received = internal::readSample<ST>(*socket, m_check, m_logger);
            if (!received) {
                return;
            }
            std::unique_ptr<T> data(std::move(received->entity));
            this->newData(std::move(data), received->sourceTimestamp, ALIVE_SESSION);
            reportDrops();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Failed to process message. msg:" << e.what());
            util::discardFrames(*socket);
        }
    }

    /// Unregisters from the middleware (waiting at most 5000 ms for it, except from the
    /// poller thread or the destructor), then closes the queued core. A second call only warns.
    void close() override
    {
        if (this->m_state.exchange(State::CLOSED) == State::CLOSED) {
            LOG4CPLUS_WARN(m_logger, "KavuSubscriber already closed. Ignoring...");
            return;
        }
        LOG4CPLUS_TRACE(m_logger, "Closing KavuSubscriber: " << m_check.id);
        std::shared_ptr<zmq::socket_t> socket = subscriberSocket();
        if (socket) {
            LOG4CPLUS_TRACE(m_logger, "Unregistering KavuSubscriber from NIMBE: " << m_check.id);
            if (m_isCloseInDestructor.load()) {
                std::weak_ptr<EventsHandler> noHandler;
                this->getKavuNimbe()->unregisterSubscriber(socket, noHandler);
            } else {
                std::weak_ptr<EventsHandler> eventHandler = getEventsHandler();
                this->getKavuNimbe()->unregisterSubscriber(socket, eventHandler);
                // On the poller thread (a listener closing its subscriber) nobody else could
                // deliver UNREGISTERED: waiting would only stall every socket for 5 s.
                if (m_pollerThread.load() != std::this_thread::get_id()) {
                    this->waitForEvent(KavuNimbeEvent::UNREGISTERED);
                }
            }
        }
        queue::QueuedSubscriber<T, ST>::close();
    }

    /// A weak reference to this subscriber as the middleware's event handler.
    /// \throws std::bad_weak_ptr when no std::shared_ptr owns the subscriber.
    std::weak_ptr<EventsHandler> getEventsHandler()
    {
        std::shared_ptr<EventsHandler> self(this->shared_from_this(), static_cast<EventsHandler*>(this));
        return self;
    }

private:
    static std::int32_t queueDepth(const Nimbe::Properties& properties)
    {
        const long depth = util::getLongProperty(properties, "kavu.ps.queueDepth", DEFAULT_QUEUE_DEPTH);
        if (depth < 1 || depth > 2147483647L) {
            throw NimbeException("kavu.ps.queueDepth must be between 1 and 2147483647");
        }
        return static_cast<std::int32_t>(depth);
    }

    std::shared_ptr<zmq::socket_t> subscriberSocket()
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        return m_subscriberSocket;
    }

    static void drain(zmq::socket_t& socket)
    {
        zmq::message_t frame;
        if (socket.recv(frame, zmq::recv_flags::dontwait)) {
            util::discardFrames(socket);
        }
    }

    /// Says when the queue had to drop events: at the first drop and at every thousandth.
    void reportDrops()
    {
        const std::uint64_t dropped = this->getDroppedCount();
        if (dropped != m_droppedReported && (m_droppedReported == 0 || dropped / 1000 != m_droppedReported / 1000)) {
            LOG4CPLUS_WARN(m_logger, "KavuSubscriber queue full: dropped the oldest event ("
                                         << dropped << " dropped so far) for KavuSubscriber socket:"
                                         << m_check.id);
            m_droppedReported = dropped;
        }
    }

    const std::int32_t ALIVE_SESSION = 1;
    std::string m_topicIdFrame;
    std::int32_t m_typeHash = 0;
    /// Written on the poller thread at REGISTERED, read by close on a user thread.
    std::mutex m_socketMutex;
    std::shared_ptr<zmq::socket_t> m_subscriberSocket;
    log4cplus::Logger m_logger;
    std::atomic_bool m_isCloseInDestructor{false};
    const bool m_isTraceable = false;
    internal::SampleCheck m_check;
    std::atomic<std::thread::id> m_pollerThread{};
    std::uint64_t m_droppedReported = 0; // poller thread only
};

/// What the user holds: forwards every operation to the subscriber it owns. Destroying it
/// releases the subscriber, which closes itself when nobody else holds it.
template <typename T, typename ST>
class KavuSubscriberDelegator : public Subscriber<T>
{
public:
    using DataEventListener = typename Subscriber<T>::DataEventListener;
    using DataEventNotifier = typename Subscriber<T>::DataEventNotifier;

    /// Creates the subscriber and runs its init().
    /// \throws what the subscriber's constructor or init() throws.
    KavuSubscriberDelegator(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                            const Nimbe::Properties& nimbeSpecificProperties,
                            const std::shared_ptr<KavuNimbe>& kavuNimbe)
        : m_subImpl(std::make_shared<KavuSubscriber<T, ST>>(uri, standardQoS,
                                                            nimbeSpecificProperties, kavuNimbe))
    {
        m_subImpl->init();
    }
    KavuSubscriberDelegator() = delete;
    KavuSubscriberDelegator(const KavuSubscriberDelegator&) = delete;
    KavuSubscriberDelegator(KavuSubscriberDelegator&&) = delete;
    KavuSubscriberDelegator& operator=(const KavuSubscriberDelegator&) = delete;
    KavuSubscriberDelegator& operator=(KavuSubscriberDelegator&&) = delete;
    ~KavuSubscriberDelegator() override = default;

    std::shared_ptr<T> createDataEntity() override { return m_subImpl->createDataEntity(); }
    void close() override { m_subImpl->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) override
    {
        return m_subImpl->read(maxSamples);
    }
    std::shared_ptr<T> readInstance(const T& instance) override
    {
        return m_subImpl->readInstance(instance);
    }
    bool readInstance(const T& instance, T& value) override
    {
        return m_subImpl->readInstance(instance, value);
    }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return m_subImpl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override
    {
        return m_subImpl->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t eventCountLimit,
                               const std::chrono::milliseconds& timeout) override
    {
        return m_subImpl->readDataEvents(filter, events, eventCountLimit, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            DataEventListener listener) override
    {
        return m_subImpl->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t eventCountLimit, const std::chrono::milliseconds& timeout) override
    {
        return m_subImpl->poll(eventCountLimit, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 DataEventListener listener) override
    {
        return m_subImpl->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 DataEventNotifier notifier) override
    {
        return m_subImpl->subscribeAsync(filter, std::move(notifier));
    }

private:
    std::shared_ptr<KavuSubscriber<T, ST>> m_subImpl;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_KAVUSUBSCRIBER_HPP
