// A middleware entity for tests that holds the poller thread inside its REGISTERED event until
// released, so that nothing the poller would drain or forward moves meanwhile.
#ifndef KAVU_TEST_POLLERBLOCKER_HPP
#define KAVU_TEST_POLLERBLOCKER_HPP

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <zmq.hpp>

#include "nimbe/KavuNimbe.hpp"

namespace kavutest
{

class PollerBlocker : public vexa::nimbe::EventsHandler,
                      public std::enable_shared_from_this<PollerBlocker>
{
public:
    virtual ~PollerBlocker() = default;

    /// Poller thread: holds it on REGISTERED until release (at most 30 s).
    bool events(std::shared_ptr<zmq::socket_t>&, vexa::nimbe::KavuNimbeEvent event) override
    {
        if (event == vexa::nimbe::KavuNimbeEvent::REGISTERED) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
        }
        return true;
    }

    /// Registers this entity as a publisher on \p bindAddress of \p nimbe (whose poller it then
    /// holds) and waits until the poller is held. \returns false when it was not within 5 s.
    bool hold(vexa::nimbe::KavuNimbe& nimbe, const std::string& bindAddress,
              const std::string& identity = "poller-blocker")
    {
        std::weak_ptr<vexa::nimbe::EventsHandler> handler(
            std::static_pointer_cast<vexa::nimbe::EventsHandler>(shared_from_this()));
        nimbe.registerPublisher(bindAddress, identity, handler, {});
        return waitEntered();
    }

    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_entered; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_released = false;
};

} // namespace kavutest

#endif // KAVU_TEST_POLLERBLOCKER_HPP
