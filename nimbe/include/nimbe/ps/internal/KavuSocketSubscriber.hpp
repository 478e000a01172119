// The socket side that the queued and the most-recent-value subscribers of the kavu middleware
// share: registration for a subscription socket, the middleware's events, the reading of each
// sample, and unregistration on close.
#ifndef NIMBE_PS_INTERNAL_KAVUSOCKETSUBSCRIBER_HPP
#define NIMBE_PS_INTERNAL_KAVUSOCKETSUBSCRIBER_HPP

#include <atomic>
#include <cstdint>
#include <exception>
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
#include "nimbe/ps/internal/KavuBasePubSub.hpp"
#include "nimbe/ps/internal/KavuSampleReader.hpp"

namespace vexa::nimbe::ps::internal
{

/// How a subscriber names itself in its log lines and errors.
struct SocketSubscriberTexts
{
    /// "KavuSubscriber": starts most lines ("<name> did not receive it's subscription socket").
    const char* className;
    /// "KavuSubscriber socket": the socket in the texts of a refused message.
    const char* socketName;
    /// The TRACE line that precedes the unregistration, up to the id.
    const char* unregistering;
};

/// The socket-fed subscriber of data type T with binding class ST, less its store: Derived
/// (deriving from this and from std::enable_shared_from_this<Derived>) keeps the samples. It
/// provides deliver(ReceivedSample<ST>&&), called on the poller thread with each accepted
/// sample, and close(), which calls closeSubscription() and then closes its store.
///
/// Threading: events() and readData() on the middleware's poller thread; init and close on
/// user threads (close also from a callback on the poller thread, or in the destructor).
template <typename T, typename ST, typename Derived>
class KavuSocketSubscriber : public EventsHandler, public KavuBasePubSub<T, ST>
{
    using PubSub = KavuBasePubSub<T, ST>;
    using State = typename PubSub::State;

public:
    KavuSocketSubscriber(const KavuSocketSubscriber&) = delete;
    KavuSocketSubscriber& operator=(const KavuSocketSubscriber&) = delete;

    /// Registers with the middleware and waits at most 5000 ms for the subscription socket.
    /// \throws NimbeException "<class> did not receive it's subscription socket";
    ///         std::bad_weak_ptr when no std::shared_ptr owns the subscriber.
    void init()
    {
        LOG4CPLUS_TRACE(m_logger, "Register " << m_texts.className << ": " << m_check.id);
        std::weak_ptr<EventsHandler> eventHandler = getEventsHandler();
        this->getKavuNimbe()->registerSubscriber(this->getUri(), m_topicIdFrame, eventHandler);
        if (!this->waitForEvent(KavuNimbeEvent::REGISTERED)) {
            const std::string message =
                std::string(m_texts.className) + " did not receive it's subscription socket";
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
                std::lock_guard<std::mutex> lock(m_socketMutex);
                m_subscriberSocket = socket;
            }
                LOG4CPLUS_TRACE(m_logger, "REGISTERED event received for " << m_texts.className
                                                                           << ": " << m_check.id);
                this->notifyEvent(KavuNimbeEvent::REGISTERED);
                break;
            case KavuNimbeEvent::UNREGISTERED:
                LOG4CPLUS_TRACE(m_logger, "UNREGISTERED event received for " << m_texts.className
                                                                             << ": " << m_check.id);
                this->notifyEvent(KavuNimbeEvent::UNREGISTERED);
                break;
            case KavuNimbeEvent::POLLER_READABLE:
                LOG4CPLUS_TRACE(m_logger, "POLLER_READABLE event received for "
                                              << m_texts.className << ": " << m_check.id);
                readData();
                break;
            default:
                break;
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, m_texts.className << " event handling failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(m_logger, m_texts.className << " event handling failed");
        }
        return true;
    }

    /// Reads one message and hands its sample to the store; poller thread.
    void readData()
    {
        if (this->getState() != State::INITIALIZED) {
            LOG4CPLUS_WARN(m_logger,
                           "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            // The middleware drops a message its handler leaves unread.
            return;
        }
        std::shared_ptr<zmq::socket_t> socket = subscriberSocket();
        try {
            auto received = readSample<ST>(*socket, m_check, m_logger);
            if (received) {
                static_cast<Derived*>(this)->deliver(std::move(*received));
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Failed to process message. msg:" << e.what());
            util::discardFrames(*socket);
        }
    }

    /// A weak reference to this subscriber as the middleware's event handler.
    /// \throws std::bad_weak_ptr when no std::shared_ptr owns the subscriber.
    std::weak_ptr<EventsHandler> getEventsHandler()
    {
        std::shared_ptr<EventsHandler> self(static_cast<Derived*>(this)->shared_from_this(),
                                            static_cast<EventsHandler*>(this));
        return self;
    }

protected:
    /// \throws NimbeException for a URI that is not a subscribable kavu.ps URI.
    KavuSocketSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& standardQoS,
                         const Nimbe::Properties& nimbeSpecificProperties,
                         const std::shared_ptr<KavuNimbe>& kavuNimbe,
                         const SocketSubscriberTexts& texts, const char* loggerName)
        : PubSub(uri, standardQoS, nimbeSpecificProperties, kavuNimbe),
          m_logger(log4cplus::Logger::getInstance(loggerName)), m_texts(texts)
    {
        this->setState(State::INITIALIZING);
        util::checkUri(uri, false, true);
        std::uint32_t topicIdHash = 0;
        std::string topicName;
        m_check = makeSampleCheck<ST>(uri, nimbeSpecificProperties, texts.socketName, topicIdHash,
                                      topicName);
        m_topicIdFrame = m_check.topicIdFrame;
        m_typeHash = m_check.typeHash;
        m_isDisableTypeHashCheck = m_check.disableTypeHashCheck;
        LOG4CPLUS_TRACE(m_logger, texts.className << " topicName:" << topicName << " topicIdHash:"
                                                  << topicIdHash << " topicIdFrame:" << m_check.id);
    }

    /// The socket side of close: marks the subscriber CLOSED and unregisters it, waiting at most
    /// 5000 ms for UNREGISTERED except from the poller thread (nobody else could deliver it)
    /// or the destructor. \returns false, after a WARN, when it was closed already.
    bool closeSubscription()
    {
        if (this->m_state.exchange(State::CLOSED) == State::CLOSED) {
            LOG4CPLUS_WARN(m_logger, m_texts.className << " already closed. Ignoring...");
            return false;
        }
        LOG4CPLUS_TRACE(m_logger, "Closing " << m_texts.className << ": " << m_check.id);
        std::shared_ptr<zmq::socket_t> socket = subscriberSocket();
        if (socket) {
            LOG4CPLUS_TRACE(m_logger, m_texts.unregistering << m_check.id);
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
        return true;
    }

    /// For Derived's destructor: closes a subscriber still open, without waiting for the
    /// middleware (no share of the subscriber can be handed out any more).
    void closeIfOpen()
    {
        if (this->getState() != State::CLOSED) {
            m_isCloseInDestructor.store(true);
            try {
                static_cast<Derived*>(this)->close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger,
                                "Closing " << m_texts.className << " failed: " << e.what());
            }
        }
    }

    std::string m_topicIdFrame;
    std::int32_t m_typeHash = 0;
    /// Written on the poller thread at REGISTERED, read by close on a user thread.
    std::mutex m_socketMutex;
    std::shared_ptr<zmq::socket_t> m_subscriberSocket;
    log4cplus::Logger m_logger;
    std::atomic_bool m_isCloseInDestructor{false};
    bool m_isDisableTypeHashCheck = false;

private:
    std::shared_ptr<zmq::socket_t> subscriberSocket()
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        return m_subscriberSocket;
    }

    const SocketSubscriberTexts m_texts;
    SampleCheck m_check;
    std::atomic<std::thread::id> m_pollerThread{};
};

} // namespace vexa::nimbe::ps::internal

#endif // NIMBE_PS_INTERNAL_KAVUSOCKETSUBSCRIBER_HPP
