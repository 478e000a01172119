// One whole message handed to a ZeroMQ socket without waiting.
#ifndef KAVU_WHOLEMESSAGE_HPP
#define KAVU_WHOLEMESSAGE_HPP

#include <cstddef>

#include <zmq.hpp>

namespace vexa::nimbe::kavu
{

enum class SendResult
{
    Sent,
    WouldBlock, // nothing was taken
    Failed,     // logged; the message is lost
};

/// Sends the \p count frames of \p frames on \p target without waiting. ZeroMQ queues a
/// multipart message whole or not at all: once the first frame is accepted the rest are too.
SendResult sendWhole(zmq::socket_t& target, zmq::message_t* frames, std::size_t count);

} // namespace vexa::nimbe::kavu

#endif // KAVU_WHOLEMESSAGE_HPP
