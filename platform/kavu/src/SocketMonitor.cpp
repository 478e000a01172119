/*
 * Takes one event off a ZeroMQ monitor socket without blocking and decodes its first frame; the
 * result is empty when no event waits.
 */
#include "kavu/SocketMonitor.hpp"

#include <cstring>

namespace vexa::nimbe::util
{

std::optional<MonitorEvent> readMonitorEvent(zmq::socket_t& monitor)
{
    zmq::message_t eventFrame;
    if (!monitor.recv(eventFrame, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    // The event's number (16 bits) and value (32 bits), then a frame with the endpoint.
    if (monitor.get(zmq::sockopt::rcvmore)) {
        // Read only to be discarded: left queued, it would be taken for the next event.
        zmq::message_t endpoint;
        (void)monitor.recv(endpoint, zmq::recv_flags::dontwait);
    }
    MonitorEvent event;
    if (eventFrame.size() >= sizeof(event.number)) {
        std::memcpy(&event.number, eventFrame.data(), sizeof(event.number));
    }
    // The value starts at byte 2, so a frame of 2 to 5 bytes gives the number alone.
    if (eventFrame.size() >= sizeof(event.number) + sizeof(event.value)) {
        std::memcpy(&event.value, static_cast<const char*>(eventFrame.data()) + sizeof(event.number),
                    sizeof(event.value));
    }
    return event;
}

} // namespace vexa::nimbe::util
