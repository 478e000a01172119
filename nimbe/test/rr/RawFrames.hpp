// Test support: a raw ZeroMQ peer's view of the client's messages.
#ifndef NIMBE_TEST_RR_RAWFRAMES_HPP
#define NIMBE_TEST_RR_RAWFRAMES_HPP

#include <string>
#include <vector>

#include <zmq.hpp>

namespace rrtest
{

/// A raw ROUTER peer bound on a free port of 127.0.0.1, whose receives give up after 5 s.
struct RawRouter
{
    explicit RawRouter(zmq::context_t& context) : socket(context, zmq::socket_type::router)
    {
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.bind("tcp://127.0.0.1:0");
        const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
        port = endpoint.substr(endpoint.rfind(':') + 1);
    }

    zmq::socket_t socket;
    std::string port;
};

/// The frames of the next message on \p socket (none when its receive times out).
inline std::vector<std::string> receiveFrames(zmq::socket_t& socket)
{
    std::vector<std::string> frames;
    do {
        zmq::message_t frame;
        if (!socket.recv(frame)) {
            break;
        }
        frames.push_back(frame.to_string());
    } while (socket.get(zmq::sockopt::rcvmore));
    return frames;
}

/// Sends \p frames as one message on \p socket.
inline void sendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames)
{
    for (std::size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]),
                    i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

} // namespace rrtest

#endif // NIMBE_TEST_RR_RAWFRAMES_HPP
