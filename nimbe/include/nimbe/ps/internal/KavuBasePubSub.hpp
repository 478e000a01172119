// The common base of the kavu publishers and subscribers, and the conversions between a
// middleware-neutral data type and its binding class.
#ifndef NIMBE_PS_INTERNAL_KAVUBASEPUBSUB_HPP
#define NIMBE_PS_INTERNAL_KAVUBASEPUBSUB_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/Qos.hpp"

namespace vexa::nimbe::ps::internal {

/// Life-cycle base of a publish/subscribe entity over data type T with binding class ST: the
/// creation arguments, the state with its check, and the hand-over of REGISTERED and
/// UNREGISTERED from the middleware's poller thread to the thread that waits for them.
///
/// Threading: notifyEvent runs on the poller thread, waitForEvent on the thread that
/// initialises or closes the entity; the copied arguments are read-only after construction.
/// The state is atomic; which of its own locks covers a state change is the deriving entity's
/// choice.
template <typename T, typename ST>
class KavuBasePubSub
{
public:
    static constexpr const char* LOGGER_NAME = "nimbeKavuBasePubSub";

    /// Keeps the four creation arguments.
    /// \throws NimbeException "Uri <uri> is not Kavu PubSub profile" when \p uri is not of the
    ///         publish/subscribe profile (logged at ERROR first).
    KavuBasePubSub(const vexa::nimbe::Uri& uri,
                   const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
                   const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                   const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : WAIT_FOR_EVENT_MS(5000), m_state(State::INITIALIZING), m_uri(uri),
          m_standardQoS(standardQoS), m_nimbeSpecificProperties(nimbeSpecificProperties),
          m_kavuNimbe(kavuNimbe), m_eventReceived(vexa::nimbe::KavuNimbeEvent::NONE),
          m_logger(log4cplus::Logger::getInstance(LOGGER_NAME))
    {
        if (!vexa::nimbe::KavuUriHelper::isPubSubUri(m_uri)) {
            const std::string message = "Uri " + m_uri.string() + " is not Kavu PubSub profile";
            LOG4CPLUS_ERROR(m_logger, message);
            throw vexa::nimbe::NimbeException(message);
        }
    }

    virtual ~KavuBasePubSub() = default;

    KavuBasePubSub(const KavuBasePubSub&) = delete;
    KavuBasePubSub& operator=(const KavuBasePubSub&) = delete;

protected:
    enum class State : int
    {
        INITIALIZING = 0,
        INITIALIZED = 1,
        CLOSED = 2,
    };

    State getState() const { return m_state.load(); }
    void setState(State state) { m_state.store(state); }

    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& getStandardQoS() const
    {
        return m_standardQoS;
    }
    const vexa::nimbe::Uri& getUri() const { return m_uri; }
    const vexa::nimbe::Nimbe::Properties& getNimbeSpecificProperties() const
    {
        return m_nimbeSpecificProperties;
    }
    const std::shared_ptr<vexa::nimbe::KavuNimbe>& getKavuNimbe() const { return m_kavuNimbe; }

    /// Waits at most WAIT_FOR_EVENT_MS (steady clock) until \p event is the last event
    /// notified; true at once when it already is. Neither logs nor throws.
    bool waitForEvent(const vexa::nimbe::KavuNimbeEvent& event)
    {
        std::unique_lock<std::mutex> lock(m_eventMutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_FOR_EVENT_MS);
        return m_conditionEvent.wait_until(lock, deadline,
                                           [&] { return m_eventReceived == event; });
    }

    /// Records \p event as the last event received and wakes a waiter. Poller thread.
    void notifyEvent(const vexa::nimbe::KavuNimbeEvent& event)
    {
        {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            m_eventReceived = event;
        }
        m_conditionEvent.notify_one();
    }

    /// Returns when INITIALIZED.
    /// \throws IllegalStateException "Entity closed" or "Entity is not INITIALIZED" (logged at
    ///         ERROR first).
    void checkState() const
    {
        const State state = m_state.load();
        if (state == State::CLOSED) {
            LOG4CPLUS_ERROR(m_logger, "Entity closed");
            throw vexa::nimbe::IllegalStateException("Entity closed");
        }
        if (state == State::INITIALIZING) {
            LOG4CPLUS_ERROR(m_logger, "Entity is not INITIALIZED");
            throw vexa::nimbe::IllegalStateException("Entity is not INITIALIZED");
        }
    }

    int32_t WAIT_FOR_EVENT_MS;
    std::atomic<State> m_state;
    const vexa::nimbe::Uri m_uri;
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>> m_standardQoS;
    const vexa::nimbe::Nimbe::Properties m_nimbeSpecificProperties;
    std::shared_ptr<vexa::nimbe::KavuNimbe> m_kavuNimbe;
    std::mutex m_eventMutex;
    vexa::nimbe::KavuNimbeEvent m_eventReceived;
    std::condition_variable m_conditionEvent;
    log4cplus::Logger m_logger;
};

} // namespace vexa::nimbe::ps::internal

namespace vexa::nimbe::ps {

/// A new, empty binding entity for the application, as its data type. Any thread.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal()
{
    return std::make_shared<ST>();
}

/// A new, empty binding entity for the receiving side. Any thread.
template <typename ST>
std::unique_ptr<ST> createDataEntityImpl()
{
    return std::make_unique<ST>();
}

/// \p dataEntity viewed as its binding class; nothing is copied.
/// \throws IllegalStateException "data type for instance or value is incorrect. Not a Kavu
///         supported type" (logged at ERROR on \p logger) for any other implementation of T.
template <typename T, typename ST>
const ST& obtainImpl(const T& dataEntity, log4cplus::Logger& logger)
{
    try {
        return dynamic_cast<const ST&>(dataEntity);
    } catch (const std::bad_cast&) {
        static const char* const message =
            "data type for instance or value is incorrect. Not a Kavu supported type";
        LOG4CPLUS_ERROR(logger, message);
        throw vexa::nimbe::IllegalStateException(message);
    }
}

} // namespace vexa::nimbe::ps

#endif // NIMBE_PS_INTERNAL_KAVUBASEPUBSUB_HPP
