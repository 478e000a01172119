// The most-recent-value subscriber of the kavu middleware: receives one topic's samples from a
// subscription socket and keeps the latest of each instance; and the delegator a user holds.
#ifndef NIMBE_PS_KAVUMRVSUBSCRIBER_HPP
#define NIMBE_PS_KAVUMRVSUBSCRIBER_HPP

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
#include "nimbe/Qos.hpp"
#include "nimbe/ps/MrvSubscriber.hpp"
#include "nimbe/ps/internal/KavuBasePubSub.hpp"
#include "nimbe/ps/internal/KavuSampleReader.hpp"
#include "nimbe/ps/internal/queue/MapMrvSubscriber.hpp"

namespace vexa::nimbe::ps {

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
                          public EventsHandler,
                          public std::enable_shared_from_this<KavuMrvSubscriber<T, ST>>,
                          public internal::KavuBasePubSub<T, ST>
{
    using Base = internal::KavuBasePubSub<T, ST>;
    using State = typename Base::State;

public:
    static constexpr const char* LOGGER_NAME = "nimbeKavuMrvSubscriber";

    /// \throws NimbeException for a URI that is not a subscribable kavu.ps URI.
    KavuMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                      const Nimbe::Properties& nimbeSpecificProperties,
                      const std::shared_ptr<KavuNimbe>& kavuNimbe)
        : Base(uri, standardQoS, nimbeSpecificProperties, kavuNimbe),
          m_logger(log4cplus::Logger::getInstance(LOGGER_NAME))
    {
        this->setState(State::INITIALIZING);
        util::checkUri(uri, false, true);
        std::uint32_t topicIdHash = 0;
        std::string topicName;
        m_check = internal::makeSampleCheck<ST>(uri, nimbeSpecificProperties, "subscriber socket",
                                                topicIdHash, topicName);
        m_topicIdFrame = m_check.topicIdFrame;
        m_typeHash = m_check.typeHash;
        m_isDisableTypeHashCheck = m_check.disableTypeHashCheck;
        LOG4CPLUS_TRACE(m_logger, "KavuMrvSubscriber topicName:" << topicName << " topicIdHash:"
                                                                 << topicIdHash << " topicIdFrame:"
                                                                 << m_check.id);
    }

    /// Unregisters, without waiting, a subscriber that was never closed, so that its socket
    /// does not go on receiving for nobody.
    ~KavuMrvSubscriber() override
    {
        if (this->getState() != State::CLOSED) {
            m_isCloseInDestructor.store(true);
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, "Closing KavuMrvSubscriber failed: " << e.what());
            }
        }
    }

    KavuMrvSubscriber(const KavuMrvSubscriber&) = delete;
    KavuMrvSubscriber& operator=(const KavuMrvSubscriber&) = delete;

    /// Registers with the middleware and waits at most 5000 ms for the subscription socket.
    /// \throws NimbeException "KavuMrvSubscriber did not receive it's subscription socket".
    void init()
    {
        LOG4CPLUS_TRACE(m_logger, "Register KavuMrvSubscriber: " << m_check.id);
        std::weak_ptr<EventsHandler> eventHandler = getEventsHandler();
        this->getKavuNimbe()->registerSubscriber(this->getUri(), m_topicIdFrame, eventHandler);
        if (!this->waitForEvent(KavuNimbeEvent::REGISTERED)) {
            const std::string message = "KavuMrvSubscriber did not receive it's subscription socket";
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
                LOG4CPLUS_TRACE(m_logger,
                                "REGISTERED event received for KavuMrvSubscriber: " << m_check.id);
                this->notifyEvent(KavuNimbeEvent::REGISTERED);
                break;
            }
            case KavuNimbeEvent::POLLER_READABLE:
                LOG4CPLUS_TRACE(m_logger,
                                "POLLER_READABLE event received for KavuMrvSubscriber: " << m_check.id);
                readData();
                break;
            case KavuNimbeEvent::UNREGISTERED:
                LOG4CPLUS_TRACE(m_logger,
                                "UNREGISTERED event received for KavuMrvSubscriber: " << m_check.id);
                this->notifyEvent(KavuNimbeEvent::UNREGISTERED);
                break;
            default:
                break;
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "KavuMrvSubscriber event handling failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(m_logger, "KavuMrvSubscriber event handling failed");
        }
        return true;
    }

    /// Reads one message and stores its sample; poller thread.
    void readData()
    {
        std::shared_ptr<zmq::socket_t> socket = subscriberSocket();
        if (this->getState() != State::INITIALIZED) {
            LOG4CPLUS_WARN(m_logger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            // Drained: a message left in the socket would be reported again at once.
            if (socket) {
                zmq::message_t frame;
                if (socket->recv(frame, zmq::recv_flags::dontwait)) {
                    util::discardFrames(*socket);
                }
            }
            return;
        }
        try {
            auto received = internal::readSample<ST>(*socket, m_check, m_logger);
            if (received) {
                this->newData(std::move(received->entity));
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Failed to process message. msg:" << e.what());
            util::discardFrames(*socket);
        }
    }

    /// Unregisters (waiting at most 5000 ms, except from the poller thread or the destructor)
    /// and closes the store. A second call only warns.
    void close() override
    {
        if (this->m_state.exchange(State::CLOSED) == State::CLOSED) {
            LOG4CPLUS_WARN(m_logger, "KavuMrvSubscriber already closed. Ignoring...");
            return;
        }
        LOG4CPLUS_TRACE(m_logger, "Closing KavuMrvSubscriber: " << m_check.id);
        std::shared_ptr<zmq::socket_t> socket = subscriberSocket();
        if (socket) {
            LOG4CPLUS_TRACE(m_logger, "Unregistering subscriber from NIMBE: " << m_check.id);
            if (m_isCloseInDestructor.load()) {
                std::weak_ptr<EventsHandler> noHandler;
                this->getKavuNimbe()->unregisterSubscriber(socket, noHandler);
            } else {
                std::weak_ptr<EventsHandler> eventHandler = getEventsHandler();
                this->getKavuNimbe()->unregisterSubscriber(socket, eventHandler);
                if (m_pollerThread.load() != std::this_thread::get_id()) {
                    this->waitForEvent(KavuNimbeEvent::UNREGISTERED);
                }
            }
        }
        closeMapMrvSubscriber();
    }

    /// \throws std::bad_weak_ptr when no std::shared_ptr owns the subscriber.
    std::weak_ptr<EventsHandler> getEventsHandler()
    {
        std::shared_ptr<EventsHandler> self(this->shared_from_this(), static_cast<EventsHandler*>(this));
        return self;
    }

    void closeMapMrvSubscriber() { queue::MapMrvSubscriber<T, ST>::close(); }

private:
    std::shared_ptr<zmq::socket_t> subscriberSocket()
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        return m_subscriberSocket;
    }

    std::string m_topicIdFrame;
    std::int32_t m_typeHash = 0;
    std::mutex m_socketMutex;
    std::shared_ptr<zmq::socket_t> m_subscriberSocket;
    log4cplus::Logger m_logger;
    bool m_isDisableTypeHashCheck = false;
    internal::SampleCheck m_check;
    std::atomic_bool m_isCloseInDestructor{false};
    std::atomic<std::thread::id> m_pollerThread{};
};

/// What the user holds: forwards both operations to the subscriber it owns.
template <typename T, typename ST>
class KavuMrvSubscriberDelegator : public MrvSubscriber<T>
{
public:
    /// Creates the subscriber and runs its init().
    /// \throws what the subscriber's constructor or init() throws.
    KavuMrvSubscriberDelegator(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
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
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override
    {
        return m_pubImpl->readMostRecent(timeout);
    }

private:
    std::shared_ptr<KavuMrvSubscriber<T, ST>> m_pubImpl;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_KAVUMRVSUBSCRIBER_HPP
