// Test support: a raw ZeroMQ peer's view of the client's messages.
#ifndef NIMBE_TEST_RR_RAWFRAMES_HPP
#define NIMBE_TEST_RR_RAWFRAMES_HPP

#include <string>
#include <vector>

#include <zmq.hpp>

namespace rrtest
{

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
