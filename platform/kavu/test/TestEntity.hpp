// A bare middleware entity for tests: records every event and reads what arrives.
#ifndef KAVU_TEST_TESTENTITY_HPP
#define KAVU_TEST_TESTENTITY_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/KavuNimbe.hpp"

namespace kavutest {

using vexa::nimbe::KavuNimbeEvent;

class TestEntity : public vexa::nimbe::EventsHandler, public std::enable_shared_from_this<TestEntity>
{
public:
    virtual ~TestEntity() = default;

    bool events(std::shared_ptr<zmq::socket_t>& socket, KavuNimbeEvent event) override
    {
        std::vector<std::string> message;
        if (event == KavuNimbeEvent::REGISTERED) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_socket = socket;
        }
        if (event == KavuNimbeEvent::POLLER_READABLE && socket) {
            // One message per event, read on the poller thread (its first frame, read ahead by
            // the poller, only through readFrame).
            try {
                do {
                    message.push_back(vexa::nimbe::util::readFrame(*socket));
                } while (socket->get(zmq::sockopt::rcvmore));
            } catch (const zmq::error_t&) {
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            if (!message.empty()) {
                m_messages.push_back(std::move(message));
            }
        }
        m_cv.notify_all();
        if (m_throwOn == event) {
            throw std::runtime_error("listener failure");
        }
        return true;
    }


    /// Waits until \p event has been seen \p count times in all.
    bool waitFor(KavuNimbeEvent event, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return countLocked(event) >= count; });
    }

    int count(KavuNimbeEvent event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return countLocked(event);
    }

    /// The next message read from the entity's socket.
    bool nextMessage(std::vector<std::string>& out,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return !m_messages.empty(); })) {
            return false;
        }
        out = std::move(m_messages.front());
        m_messages.pop_front();
        return true;
    }

    std::shared_ptr<zmq::socket_t> socket()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_socket;
    }

    std::weak_ptr<vexa::nimbe::EventsHandler> handler()
    {
        return std::weak_ptr<vexa::nimbe::EventsHandler>(shared_from_this());
    }

    // Set by a test while the poller may already deliver events.
    std::atomic<KavuNimbeEvent> m_throwOn{KavuNimbeEvent::NONE};

private:
    int countLocked(KavuNimbeEvent event) const
    {
        int n = 0;
        for (auto e : m_events) {
            n += (e == event);
        }
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<KavuNimbeEvent> m_events;
    std::deque<std::vector<std::string>> m_messages;
    std::shared_ptr<zmq::socket_t> m_socket;
};

/// Sends a multipart message without waiting.
inline void sendAll(zmq::socket_t& socket, const std::vector<std::string>& frames)
{
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto flags = zmq::send_flags::dontwait;
        if (i + 1 < frames.size()) {
            flags = flags | zmq::send_flags::sndmore;
        }
        socket.send(zmq::buffer(frames[i]), flags);
    }
}

/// The frames of one message, or none when nothing came within the socket's receive time-out.
inline std::vector<std::string> receiveAll(zmq::socket_t& socket)
{
    std::vector<std::string> frames;
    zmq::message_t frame;
    while (socket.recv(frame)) {
        frames.push_back(frame.to_string());
        if (!socket.get(zmq::sockopt::rcvmore)) {
            break;
        }
    }
    return frames;
}

/// Whether \p replyHeader is the header frame of a reply to a request of header frame
/// \p requestHeader: the request's bytes, then what the server adds of its own (the stamp of
/// its clock, and the deadline it decided for the request), all of which parses as a header
/// with the stamp.
inline bool echoes(const std::string& replyHeader, const std::string& requestHeader)
{
    vexa::nimbe::kavu::rr::KavuHeader parsed;
    return replyHeader.compare(0, requestHeader.size(), requestHeader) == 0 &&
           parsed.ParseFromString(replyHeader) && parsed.has_servertime() &&
           parsed.has_serverclock();
}

} // namespace kavutest

#endif // KAVU_TEST_TESTENTITY_HPP
