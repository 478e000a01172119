// The kavu publisher of a topic, its instance publishers and the delegator that the
// application holds.
#ifndef NIMBE_PS_KAVUPUBLISHER_HPP
#define NIMBE_PS_KAVUPUBLISHER_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/ps/InstancePublisher.hpp"
#include "nimbe/ps/Publisher.hpp"
#include "nimbe/ps/internal/KavuBasePubSub.hpp"
#include "nimbe/util/SaturatedTime.hpp"

namespace vexa::nimbe::ps
{

template <typename T, typename ST> class KavuInstancePublisher;
template <typename T, typename ST> class KavuPublisherDelegator;

/// The publisher of one topic URI ("kavu.ps://*:12781/NAME") for data type T with binding
/// class ST. Owns a DEALER socket on which each sample leaves as three frames (topic id,
/// header, payload) for the middleware to hand to the topic's subscribers.
///
/// Made only by KavuPublisherDelegator, under shared ownership, then init(); the middleware
/// holds it weakly. Threading: any thread may publish, close, createDataEntity; events() runs
/// on the middleware's poller thread. Publications and close are serialised by one mutex.
template <typename T, typename ST>
class KavuPublisher : public internal::KavuBasePubSub<T, ST>,
                      public Publisher<T>,
                      public vexa::nimbe::EventsHandler,
                      public std::enable_shared_from_this<KavuPublisher<T, ST>>
{
    using Base = internal::KavuBasePubSub<T, ST>;
    using State = typename Base::State;

public:
    static constexpr const char* LOGGER_NAME = "nimbeKavuPublisher";
    static constexpr const char* PUBLISHER_BIND_ADDRESS_PREFIX = "tcp://";

    /// Builds the publisher; nothing is registered yet.
    /// \throws NimbeException for a URI that is not of the publish/subscribe profile or that
    ///         names no host, port or topic; what the middleware throws making the socket.
    KavuPublisher(const vexa::nimbe::Uri& uri,
                  const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
                  const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                  const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : Base(uri, standardQoS, nimbeSpecificProperties, kavuNimbe), m_sampleSeq(0),
          m_logger(log4cplus::Logger::getInstance(LOGGER_NAME)), m_isCloseInDestructor(false)
    {
        this->setState(State::INITIALIZING);
        vexa::nimbe::util::checkUri(uri, true, true);
        m_sender = this->getKavuNimbe()->createSender();
        const std::string topicName(uri.path());
        const std::uint32_t topicId = vexa::nimbe::util::topicNameHash(topicName);
        m_topicIdFrame = vexa::nimbe::util::createFrame0(topicId);
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(m_logger,
                            "KavuPublisher topicName:"
                                << topicName << " topicIdHash:" << topicId
                                << " topicIdFrame:" << vexa::nimbe::util::hexStr(m_topicIdFrame));
        }
        m_kavuHeaderFrame.set_topicid(static_cast<std::int32_t>(topicId));
        m_kavuHeaderFrame.set_typehash(ST::typeHash());
        m_bindAddress = std::string(PUBLISHER_BIND_ADDRESS_PREFIX) + std::string(uri.authority());
    }

    KavuPublisher(const KavuPublisher&) = delete;
    KavuPublisher(KavuPublisher&&) = delete;
    KavuPublisher& operator=(const KavuPublisher&) = delete;
    KavuPublisher& operator=(KavuPublisher&&) = delete;

    /// Closes the publisher if nobody did (unregistering without waiting), then closes the
    /// socket. May run on any thread, the poller's included.
    ~KavuPublisher() override
    {
        if (this->getState() != State::CLOSED) {
            m_isCloseInDestructor = true;
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, "KavuPublisher close failed: " << e.what());
            }
        }
    }

    /// The middleware; in every state.
    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return this->getKavuNimbe(); }

    /// Instance publishers are made by the delegator.
    /// \throws IllegalStateException "Not implemented", always.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override
    {
        throw vexa::nimbe::IllegalStateException("Not implemented");
    }

    /// Publishes \p data stamped with the current time; see internalPublish.
    void publish(const T& data, const std::chrono::milliseconds& timeout) override
    {
        internalPublish(nullptr, data, timeout);
    }

    /// Publishes \p data with the source time \p sourceTimestamp; see internalPublish.
    void publish(double sourceTimestamp, const T& data,
                 const std::chrono::milliseconds& timeout) override
    {
        internalPublish(&sourceTimestamp, data, timeout);
    }

    /// A new, empty binding entity. \throws IllegalStateException unless INITIALIZED.
    std::shared_ptr<T> createDataEntity() override
    {
        checkState();
        return createDataEntityInternal<T, ST>();
    }

    /// Unregisters (waiting at most 5000 ms for UNREGISTERED, except on the poller thread),
    /// closes the instance publishers and moves to CLOSED. A second call does nothing. Any
    /// thread.
    void close() override
    {
        if (this->getState() == State::CLOSED) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_publisherMutex);
        // A close that ran while this one waited for the mutex has done everything.
        if (this->getState() == State::CLOSED) {
            return;
        }
        const std::string& identity = m_sender->identity();
        if (!m_isCloseInDestructor) {
            std::weak_ptr<vexa::nimbe::EventsHandler> handler = getEventsHandler();
            this->getKavuNimbe()->unregisterPublisher(m_bindAddress, identity, handler);
            // On the poller thread (a callback closing the publisher) nobody else could deliver
            // UNREGISTERED: waiting would only stall every socket for 5 s.
            if (m_pollerThread.load() != std::this_thread::get_id()) {
                this->waitForEvent(vexa::nimbe::KavuNimbeEvent::UNREGISTERED);
            }
        } else {
            // Being destroyed: no share of this object can be handed out any more.
            std::weak_ptr<vexa::nimbe::EventsHandler> none;
            this->getKavuNimbe()->unregisterPublisher(m_bindAddress, identity, none);
        }
        closeAllInstancePublishers();
        this->setState(State::CLOSED);
    }

    /// Middleware entry, on its poller thread: hands REGISTERED and UNREGISTERED to the
    /// waiting init or close. Always true.
    bool events(std::shared_ptr<zmq::socket_t>& /*socket*/,
                vexa::nimbe::KavuNimbeEvent event) override
    {
        m_pollerThread.store(std::this_thread::get_id());
        if (event == vexa::nimbe::KavuNimbeEvent::REGISTERED) {
            if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(m_logger, "REGISTERED event received for KavuPublisher ");
            }
            this->notifyEvent(event);
        } else if (event == vexa::nimbe::KavuNimbeEvent::UNREGISTERED) {
            if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(m_logger, "UNREGISTERED event received for KavuPublisher ");
            }
            this->notifyEvent(event);
        }
        return true;
    }

    /// Registers with the middleware, waits at most 5000 ms for REGISTERED, then pauses
    /// "kavu.ps.slowJoinerDelayMs" milliseconds so that subscribers can connect before the
    /// first sample, and becomes INITIALIZED. Called once, by the delegator.
    /// \throws NimbeException "KavuPublisher did not receive registered event" (logged at
    ///         ERROR) when no answer came in time, or at once when the middleware refused the
    ///         registration (it cannot bind the address: the middleware logs the cause).
    void init()
    {
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(m_logger, "Register KavuPublisher with NIMBE ");
        }
        std::weak_ptr<vexa::nimbe::EventsHandler> handler = getEventsHandler();
        const std::string& identity = m_sender->identity();
        this->getKavuNimbe()->registerPublisher(m_bindAddress, identity, handler,
                                                this->getNimbeSpecificProperties());
        if (!waitForRegistration()) {
            static const char* const message = "KavuPublisher did not receive registered event";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::NimbeException(message);
        }
        slowJoinerDelay(this->getNimbeSpecificProperties());
        this->setState(State::INITIALIZED);
    }

private:
    friend class KavuInstancePublisher<T, ST>;
    friend class KavuPublisherDelegator<T, ST>;

    void registerInstancePublisher(InstancePublisher<T>* instancePublisher)
    {
        std::lock_guard<std::mutex> lock(m_instPubMutex);
        m_activeInstancePublishers.push_back(instancePublisher);
    }

    void unregisterInstancePublisher(InstancePublisher<T>* instancePublisher)
    {
        std::lock_guard<std::mutex> lock(m_instPubMutex);
        m_activeInstancePublishers.remove(instancePublisher);
    }

    // Called with m_publisherMutex held; an instance publisher's close takes no lock.
    void closeAllInstancePublishers()
    {
        std::lock_guard<std::mutex> lock(m_instPubMutex);
        for (auto* instancePublisher : m_activeInstancePublishers) {
            instancePublisher->close();
        }
    }

    void checkState() const { Base::checkState(); }

    // The wait of init: at most WAIT_FOR_EVENT_MS (steady clock) until REGISTERED is the last
    // event, or UNREGISTERED, with which the middleware answers at once a registration it
    // refuses (it cannot bind the address); no unregistration was asked for yet. True for
    // REGISTERED.
    bool waitForRegistration()
    {
        using vexa::nimbe::KavuNimbeEvent;
        std::unique_lock<std::mutex> lock(this->m_eventMutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(this->WAIT_FOR_EVENT_MS);
        this->m_conditionEvent.wait_until(lock, deadline, [this] {
            return this->m_eventReceived == KavuNimbeEvent::REGISTERED ||
                   this->m_eventReceived == KavuNimbeEvent::UNREGISTERED;
        });
        return this->m_eventReceived == KavuNimbeEvent::REGISTERED;
    }

    std::weak_ptr<vexa::nimbe::EventsHandler> getEventsHandler()
    {
        std::shared_ptr<vexa::nimbe::EventsHandler> self = this->shared_from_this();
        return self;
    }

    static void slowJoinerDelay(const vexa::nimbe::Nimbe::Properties& properties)
    {
        const long delayMs =
            vexa::nimbe::util::getLongProperty(properties, "kavu.ps.slowJoinerDelayMs", 0);
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
    }

    /// One publication: stamps and numbers the sample and hands its three frames, whole, to the
    /// middleware's send queue without waiting. While the queue is full it retries with pauses
    /// of 1, 2, 4 ... ms until \p timeout has passed.
    /// \throws IllegalStateException when not INITIALIZED or \p data is not an ST;
    ///         NimbeException for a negative \p timeout or a payload that does not serialise;
    ///         TimeoutException "timeout" when the queue did not take the sample in time.
    void internalPublish(const double* sourceTimestamp, const T& data,
                         const std::chrono::milliseconds& timeout)
    {
        checkState();
        if (timeout.count() < 0) {
            static const char* const message = "negative timeout given to publish";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::NimbeException(message);
        }
        std::lock_guard<std::mutex> lock(m_publisherMutex);
        // The publisher may have been closed while this call waited for the mutex.
        checkState();

        const auto wallNow = std::chrono::system_clock::now();
        // The retries are bounded on the steady clock, so that a clock step neither cuts nor
        // stretches them.
        auto now = std::chrono::steady_clock::now();
        const auto deadline = vexa::nimbe::util::saturatedAdd(now, timeout);

        if (sourceTimestamp != nullptr) {
            m_kavuHeaderFrame.set_timestamp(*sourceTimestamp);
        } else {
            m_kavuHeaderFrame.set_timestamp(
                std::chrono::duration<double>(wallNow.time_since_epoch()).count());
        }
        m_kavuHeaderFrame.set_sampleseq(m_sampleSeq);
        m_sampleSeq = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_sampleSeq) + 1u);

        std::string kavuHeaderStr;
        m_kavuHeaderFrame.SerializeToString(&kavuHeaderStr);
        const ST& impl = obtainImpl<T, ST>(data, m_logger);

        zmq::message_t frames[3] = {zmq::message_t(m_topicIdFrame.data(), m_topicIdFrame.size()),
                                    zmq::message_t(kavuHeaderStr.data(), kavuHeaderStr.size()),
                                    zmq::message_t()};
        if (!impl.toByteArray(frames[2])) {
            static const char* const message = "Kavu data entity failed to serialize";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::NimbeException(message);
        }
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(m_logger, "Publisher's dealer socket sending topicIdFrame:"
                                          << vexa::nimbe::util::hexStr(m_topicIdFrame));
            LOG4CPLUS_TRACE(m_logger, "Publisher's dealer socket sending kavuHeaderFrameMsg:"
                                          << vexa::nimbe::util::hexStr(kavuHeaderStr));
            LOG4CPLUS_TRACE(m_logger, "Publisher's dealer socket sending kavuDataEntityMsg:"
                                          << vexa::nimbe::util::hexStr(frames[2].to_string()));
        }
        std::chrono::milliseconds sleepTimeMs(1);
        while (now <= deadline) {
            // A refused message is left as it was: the next attempt offers the same frames.
            if (m_sender->send(frames, 3)) {
                return;
            }
            // The queue is full: nothing of this message was taken. The last pause runs to the
            // deadline itself, so the caller's whole time-out is given to the queue.
            const auto timeLeft = deadline - now;
            if (timeLeft <= std::chrono::steady_clock::duration::zero()) {
                break;
            }
            if (timeLeft < sleepTimeMs) {
                std::this_thread::sleep_for(timeLeft);
            } else {
                std::this_thread::sleep_for(sleepTimeMs);
            }
            sleepTimeMs *= 2;
            now = std::chrono::steady_clock::now();
        }
        throw vexa::nimbe::TimeoutException("timeout");
    }

    // Where samples leave; it takes each message whole.
    std::unique_ptr<vexa::nimbe::KavuSender> m_sender;
    std::string m_topicIdFrame;
    vexa::nimbe::kavu::rr::KavuHeader m_kavuHeaderFrame;
    std::string m_bindAddress;
    std::int32_t m_sampleSeq;
    std::mutex m_publisherMutex;
    std::list<InstancePublisher<T>*> m_activeInstancePublishers;
    std::mutex m_instPubMutex;
    log4cplus::Logger m_logger;
    std::atomic<bool> m_isCloseInDestructor;
    // The middleware's poller thread, as seen by events.
    std::atomic<std::thread::id> m_pollerThread{};
};

/// A publisher handle bound to a copy of one instance of T. Shares the publisher it was made
/// from (same topic, socket and sequence numbers) and has a closed state of its own. Any
/// thread; its own publications are serialised by its mutex.
template <typename T, typename ST> class KavuInstancePublisher : public InstancePublisher<T>
{
public:
    static constexpr const char* LOGGER_NAME = "nimbeKavuInstancePublisher";

    /// Copies \p keyInstance and lists itself in \p pubImpl.
    /// \throws IllegalStateException when \p keyInstance is not an ST (nothing is listed).
    KavuInstancePublisher(const T& keyInstance, std::shared_ptr<KavuPublisher<T, ST>>& pubImpl)
        : m_pubImpl(pubImpl), m_logger(log4cplus::Logger::getInstance(LOGGER_NAME)),
          m_isClosed(false)
    {
        const ST& instance = obtainImpl<T, ST>(keyInstance, m_logger);
        m_stKeyInstance.copy(instance);
        m_pubImpl->registerInstancePublisher(this);
    }

    KavuInstancePublisher(const KavuInstancePublisher&) = delete;
    KavuInstancePublisher(KavuInstancePublisher&&) = delete;
    KavuInstancePublisher& operator=(const KavuInstancePublisher&) = delete;
    KavuInstancePublisher& operator=(KavuInstancePublisher&&) = delete;

    /// A new entity holding the values of the instance.
    /// \throws IllegalStateException "InstanceKavuPublisher closed" when closed.
    std::shared_ptr<T> createDataEntity() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkState();
        return std::shared_ptr<T>(m_stKeyInstance.clone());
    }

    /// Leaves the publisher's list; the last owner of the publisher closes it.
    ~KavuInstancePublisher() override
    {
        if (!m_isClosed) {
            close();
        }
        m_pubImpl->unregisterInstancePublisher(this);
    }

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return m_pubImpl->getNimbe(); }

    /// Publishes through the publisher (same rules as its publish).
    /// \throws IllegalStateException "InstanceKavuPublisher closed" when closed.
    void publish(const T& data, const std::chrono::milliseconds& timeout) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkState();
        m_pubImpl->internalPublish(nullptr, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data,
                 const std::chrono::milliseconds& timeout) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkState();
        m_pubImpl->internalPublish(&sourceTimestamp, data, timeout);
    }

    /// Marks the instance publisher closed; takes no lock.
    void close() override { m_isClosed.store(true); }

private:
    void checkState()
    {
        if (m_isClosed) {
            static const char* const message = "InstanceKavuPublisher closed";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::IllegalStateException(message);
        }
    }

    std::shared_ptr<KavuPublisher<T, ST>> m_pubImpl;
    log4cplus::Logger m_logger;
    std::atomic<bool> m_isClosed;
    std::mutex m_mutex;
    ST m_stKeyInstance;
};

/// The publisher the application holds: forwards to a shared KavuPublisher, which it builds
/// and initialises. Destroying it releases its share only; the publisher is closed by its last
/// owner. Any thread.
template <typename T, typename ST> class KavuPublisherDelegator : public Publisher<T>
{
public:
    /// Builds and initialises the publisher (up to 5000 ms plus the slow-joiner pause).
    /// \throws what the publisher's construction or init throws; no delegator remains.
    KavuPublisherDelegator(
        const vexa::nimbe::Uri& uri,
        const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
        const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : m_pubImpl(std::make_shared<KavuPublisher<T, ST>>(uri, standardQoS,
                                                           nimbeSpecificProperties, kavuNimbe))
    {
        m_pubImpl->init();
    }

    KavuPublisherDelegator(const KavuPublisherDelegator&) = delete;
    KavuPublisherDelegator(KavuPublisherDelegator&&) = delete;
    KavuPublisherDelegator& operator=(const KavuPublisherDelegator&) = delete;
    KavuPublisherDelegator& operator=(KavuPublisherDelegator&&) = delete;

    std::shared_ptr<T> createDataEntity() override { return m_pubImpl->createDataEntity(); }

    ~KavuPublisherDelegator() override = default;

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override { return m_pubImpl->getNimbe(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override
    {
        m_pubImpl->publish(data, timeout);
    }

    void publish(double sourceTimestamp, const T& data,
                 const std::chrono::milliseconds& timeout) override
    {
        m_pubImpl->publish(sourceTimestamp, data, timeout);
    }

    void close() override { m_pubImpl->close(); }

    /// An instance publisher over a copy of \p instance.
    /// \throws IllegalStateException "Entity closed" after close, or when \p instance is not
    ///         an ST.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override
    {
        m_pubImpl->checkState();
        return std::make_unique<KavuInstancePublisher<T, ST>>(instance, m_pubImpl);
    }

private:
    std::shared_ptr<KavuPublisher<T, ST>> m_pubImpl;
};

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_KAVUPUBLISHER_HPP
