// The events of ZeroMQ's socket monitor, as the client connections and the request/reply server
// read them.
#ifndef KAVU_SOCKETMONITOR_HPP
#define KAVU_SOCKETMONITOR_HPP

#include <cstdint>
#include <optional>

#include <zmq.hpp>

namespace vexa::nimbe::util
{

/// One event of a socket monitor (zmq_socket_monitor): its number (a ZMQ_EVENT_ value) and its
/// value, the descriptor of the connection for most events, an error number for the failures.
struct MonitorEvent
{
    /// 0 when the event's first frame was too short to tell it.
    std::uint16_t number = 0;
    /// -1 when the event carried none.
    std::int32_t value = -1;
};

/// Takes the next event of \p monitor, the PAIR connected to a socket's monitor, with its
/// endpoint frame, without waiting; nothing when none is there.
std::optional<MonitorEvent> readMonitorEvent(zmq::socket_t& monitor);

} // namespace vexa::nimbe::util

#endif // KAVU_SOCKETMONITOR_HPP
