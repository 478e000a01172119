// The poller's receive of a message's first frame on behalf of the handler it calls next.
#ifndef KAVU_READAHEAD_HPP
#define KAVU_READAHEAD_HPP

#include <zmq.hpp>

namespace vexa::nimbe::util::readahead
{

// A poller that hands a socket's messages to a handler one event each must know when none is
// left. Reading the socket's events after every message costs two system calls inside libzmq
// each time; a receive that finds a message costs none. So the poller receives the first frame
// itself and keeps it, on its own thread, for the handler's first readFrame of that socket, and
// stops at the first receive that finds nothing (which also leaves the socket's descriptor
// armed, as a read of its events would).

/// Receives the first frame of the next message on \p socket without waiting and keeps it for
/// this thread's next readFrame of the same socket.
/// \returns false when no message is there (nothing kept).
/// \throws zmq::error_t when the receive fails otherwise (ETERM once the context ends).
bool begin(zmq::socket_t& socket);

/// Moves the frame kept for \p socket into \p frame. \returns false when none is kept for it.
bool take(zmq::socket_t& socket, zmq::message_t& frame);

/// After the handler: a kept frame it did not take is dropped with the rest of its message, so
/// that the next receive starts at a message's beginning. Never throws.
void end(zmq::socket_t& socket) noexcept;

} // namespace vexa::nimbe::util::readahead

#endif // KAVU_READAHEAD_HPP
