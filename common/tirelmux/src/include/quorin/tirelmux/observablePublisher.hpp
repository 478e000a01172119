// A middleware publisher whose samples are also handed to local observers.
#ifndef QUORIN_TIRELMUX_OBSERVABLEPUBLISHER_HPP
#define QUORIN_TIRELMUX_OBSERVABLEPUBLISHER_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskLogManager.hpp>

#include "nimbe/ps/Publisher.hpp"

namespace quorin::tirelmux
{

/// Publishes each sample of topic type T through the middleware and then hands it to every
/// observer, in the order they were added. Failures of either never reach the caller: the first
/// of a run of failures of one source (the middleware, or one observer) is logged at WARN, its
/// repeats at DEBUG, and the source working again at INFO, so that a dead database or publisher
/// shows at the default level without a line per sample.
///
/// Threading: add every observer before the first Publish. Publish may then be called from any
/// thread; the observers run on the calling thread, one after the other.
template <class T> class ObservablePublisher
{
public:
    using Observer = std::function<void(const T&)>;

    /// Takes the default logger and the publisher, with no observers.
    /// \throws std::invalid_argument for an empty publisher (every Publish would dereference it).
    explicit ObservablePublisher(std::unique_ptr<vexa::nimbe::ps::Publisher<T>> nimbepub)
        : logger(vexa::log::DorskLogManager::GetLogger()), m_nimbepub(std::move(nimbepub))
    {
        if (!m_nimbepub) {
            throw std::invalid_argument("ObservablePublisher needs a middleware publisher");
        }
    }

    ObservablePublisher(const ObservablePublisher&) = delete;
    ObservablePublisher& operator=(const ObservablePublisher&) = delete;

    /// Appends a copy of \p observer_function; no check for duplicates or an empty callback (an
    /// empty one fails on every Publish, absorbed like any failing observer). Not while another
    /// thread publishes.
    void AddObserver(Observer observer_function)
    {
        m_observers.push_back(std::move(observer_function));
        m_observerFailing.emplace_back(false);
    }

    /// A new sample from the middleware publisher's own factory.
    /// \throws what the middleware throws.
    std::shared_ptr<T> createDataEntity() { return m_nimbepub->createDataEntity(); }

    /// Publishes \p data, waiting at most \p timeout for the middleware, then calls every
    /// observer with it, whether or not the publication succeeded. Exceptions derived from
    /// std::exception of the middleware or of an observer are logged and swallowed; any other
    /// exception leaves Publish, and the observers after it are not called.
    void Publish(const T& data, const std::chrono::milliseconds& timeout) const
    {
        PublishToMiddleware(data, timeout);
        NotifyObservers(data);
    }

    /// The first half of Publish: the middleware publication alone, its failure handled as
    /// there. A caller that publishes several topics in one step can send them all before any
    /// observer runs; it calls NotifyObservers with the same, unchanged sample afterwards.
    void PublishToMiddleware(const T& data, const std::chrono::milliseconds& timeout) const
    {
        LOG4CPLUS_DEBUG(logger, "publishing over NIMBE");
        try {
            m_nimbepub->publish(data, timeout);
            Succeeded(m_publishFailing, "publishing to NIMBE works again");
        } catch (const std::exception& e) {
            Failed(m_publishFailing, "Ignoring: publishing to NIMBE failed, due to: ", e);
        }
    }

    /// The second half of Publish: every observer with \p data, their failures handled as
    /// there.
    void NotifyObservers(const T& data) const
    {
        LOG4CPLUS_DEBUG(logger, "notifying observers");
        for (std::size_t i = 0; i < m_observers.size(); ++i) {
            const Observer observer = m_observers[i];
            try {
                observer(data);
                Succeeded(m_observerFailing[i], "callback to observer works again");
            } catch (const std::exception& e) {
                Failed(m_observerFailing[i], "Ignoring: callback to observer failed, due to: ", e);
            }
        }
        LOG4CPLUS_DEBUG(logger, "publish done");
    }

private:
    void Failed(std::atomic<bool>& failing, const char* what, const std::exception& e) const
    {
        if (!failing.exchange(true)) {
            LOG4CPLUS_WARN(logger, what << e.what());
        } else {
            LOG4CPLUS_DEBUG(logger, what << e.what());
        }
    }

    void Succeeded(std::atomic<bool>& failing, const char* what) const
    {
        if (failing.load(std::memory_order_relaxed) && failing.exchange(false)) {
            LOG4CPLUS_INFO(logger, what);
        }
    }

    const log4cplus::Logger logger;
    const std::unique_ptr<vexa::nimbe::ps::Publisher<T>> m_nimbepub;
    std::vector<Observer> m_observers;
    // Whether the middleware, and each observer (by index), failed at its last call. A deque
    // never moves its elements, which atomics could not survive.
    mutable std::atomic<bool> m_publishFailing{false};
    mutable std::deque<std::atomic<bool>> m_observerFailing;
};

} // namespace quorin::tirelmux

#endif // QUORIN_TIRELMUX_OBSERVABLEPUBLISHER_HPP
