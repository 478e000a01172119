/*
 * Offers the frames to the socket in order, never waiting, and maps each outcome to a SendResult.
 */
#include "WholeMessage.hpp"

#include <log4cplus/loggingmacros.h>

#include "PollerLog.hpp"

namespace vexa::nimbe::kavu
{

SendResult sendWhole(zmq::socket_t& target, zmq::message_t* frames, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto flags = zmq::send_flags::dontwait;
        if (i + 1 < count) {
            flags = flags | zmq::send_flags::sndmore;
        }
        try {
            if (!target.send(frames[i], flags)) {
                // A refusal of frame 0 leaves nothing queued, so it counts as WouldBlock; a
                // refusal at frame 1 or later means a message already begun.
                return i == 0 ? SendResult::WouldBlock : SendResult::Failed;
            }
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(pollerLogger(),
                            "KavuNimbe: forward failed code:" << e.num() << " msg:" << e.what());
            return SendResult::Failed;
        }
    }
    return SendResult::Sent;
}

} // namespace vexa::nimbe::kavu
