// Raw ZeroMQ ends of a request/reply exchange, without the middleware: a DEALER that sends
// hand-made requests to a server, and a ROUTER that answers a client with hand-made replies.
// Shared by the tests of the pointing-kernel and simulator-control bindings and by their
// benchmark (as the raw baseline). Frames: topic id, KavuHeader, payload.
#ifndef SKOPA_INTERFACE_TEST_RAWSOCKETS_HPP
#define SKOPA_INTERFACE_TEST_RAWSOCKETS_HPP

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"

namespace skopa::interfacetest
{

/// One message as a DEALER receives it.
struct RawMessage
{
    std::vector<std::string> frames;
    /// The header frame, parsed (empty when there is none or it does not parse).
    vexa::nimbe::kavu::rr::KavuHeader header() const
    {
        vexa::nimbe::kavu::rr::KavuHeader parsed;
        if (frames.size() > 1) {
            parsed.ParseFromString(frames[1]);
        }
        return parsed;
    }
    const std::string& payload() const { return frames.back(); }
};

/// A DEALER connected to a server on 127.0.0.1. One thread at a time.
class RawRequester
{
public:
    explicit RawRequester(int port) : m_socket(m_context, zmq::socket_type::dealer)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, 5000);
        m_socket.connect("tcp://127.0.0.1:" + std::to_string(port));
    }

    /// The frames of a request for \p service (its path without the leading "/"); no payload
    /// frame when \p payload is empty.
    static std::vector<std::string> requestFrames(const std::string& service,
                                                  const vexa::nimbe::kavu::rr::KavuHeader& header,
                                                  const std::optional<std::string>& payload)
    {
        std::vector<std::string> frames = {
            vexa::nimbe::util::createFrame0(vexa::nimbe::util::topicNameHash("/" + service)),
            header.SerializeAsString()};
        if (payload) {
            frames.push_back(*payload);
        }
        return frames;
    }

    void send(const std::vector<std::string>& frames)
    {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            m_socket.send(zmq::buffer(frames[i]),
                          i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }

    /// The next message, or nothing within 5 s.
    std::optional<RawMessage> receive()
    {
        RawMessage message;
        zmq::message_t frame;
        do {
            if (!m_socket.recv(frame)) {
                return std::nullopt;
            }
            message.frames.push_back(frame.to_string());
        } while (frame.more());
        return message;
    }

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
};

/// A ROUTER on a free port of 127.0.0.1 that answers every request (a message of at least a
/// payload frame; heartbeats are skipped) with the payload set last, echoing its topic and
/// header frames, and keeps the last request it received. Serves on a thread of its own.
class RawReplier
{
public:
    explicit RawReplier(std::string payload = std::string())
        : m_socket(m_context, zmq::socket_type::router), m_payload(std::move(payload))
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind("tcp://127.0.0.1:0");
        const std::string endpoint = m_socket.get(zmq::sockopt::last_endpoint);
        m_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        m_thread = std::thread([this] { serve(); });
    }
    ~RawReplier()
    {
        m_stop = true;
        m_thread.join();
    }
    RawReplier(const RawReplier&) = delete;
    RawReplier& operator=(const RawReplier&) = delete;

    int port() const { return m_port; }
    /// The URI by which a client of the middleware reaches \p service here.
    std::string uri(const std::string& service) const
    {
        return "kavu.rr://127.0.0.1:" + std::to_string(m_port) + "/" + service;
    }
    void answerWith(const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_payload = payload;
    }
    /// The topic, header and payload frames of the last request, empty before the first.
    std::vector<std::string> lastRequest()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastRequest;
    }

private:
    void serve()
    {
        while (!m_stop) {
            zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(20));
            if (!(item.revents & ZMQ_POLLIN)) {
                continue;
            }
            std::vector<zmq::message_t> frames;
            do {
                frames.emplace_back();
                (void)m_socket.recv(frames.back());
            } while (frames.back().more());
            if (frames.size() < 4) {
                continue; // identity, topic and header only: a heartbeat
            }
            std::string payload;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                payload = m_payload;
                m_lastRequest = {frames[1].to_string(), frames[2].to_string(),
                                 frames[3].to_string()};
            }
            m_socket.send(frames[0], zmq::send_flags::sndmore);
            m_socket.send(frames[1], zmq::send_flags::sndmore);
            m_socket.send(frames[2], zmq::send_flags::sndmore);
            m_socket.send(zmq::buffer(payload), zmq::send_flags::none);
        }
    }

    zmq::context_t m_context;
    zmq::socket_t m_socket;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_payload;
    std::vector<std::string> m_lastRequest;
    std::thread m_thread;
};

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_RAWSOCKETS_HPP
