// Reading and checking one published sample (topic frame, header frame, payload frame) from a
// subscription socket: the part that the queued and the most-recent-value subscribers share.
#ifndef NIMBE_PS_INTERNAL_KAVUSAMPLEREADER_HPP
#define NIMBE_PS_INTERNAL_KAVUSAMPLEREADER_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/ps/internal/KavuBasePubSub.hpp"

namespace vexa::nimbe::ps::internal {

/// The checks a subscriber applies to every message, fixed at its construction.
struct SampleCheck
{
    /// Frame 0 that every message of the topic carries.
    std::string topicIdFrame;
    /// The subscriber's type hash; the header's must equal it unless disableTypeHashCheck.
    std::int32_t typeHash = 0;
    bool disableTypeHashCheck = false;
    /// Largest payload frame accepted, bytes (at most INT_MAX: the parser takes an int).
    std::size_t maxSampleBytes = static_cast<std::size_t>(std::numeric_limits<int>::max());
    /// Printable id of the subscriber, for log lines and error texts.
    std::string id;
    /// "KavuSubscriber socket" or "subscriber socket", as the subscriber's texts say.
    std::string socketName;
};

/// One decoded sample and the source time stamp of its header.
template <typename ST>
struct ReceivedSample
{
    std::unique_ptr<ST> entity;
    double sourceTimestamp = 0.0;
};

/// Reads one message from \p socket. Returns nothing for a message of another topic, which is
/// drained whole so that its other frames are never taken for the start of a message.
/// Runs on the poller thread.
/// \throws std::runtime_error (or zmq::error_t, NimbeException from the frame helpers) for a
///         message that cannot be taken; the caller logs it and discards the rest.
template <typename ST>
std::optional<ReceivedSample<ST>> readSample(zmq::socket_t& socket, const SampleCheck& check,
                                             log4cplus::Logger& logger)
{
    LOG4CPLUS_TRACE(logger, "Read topicIdFrame from " << check.socketName << ": " << check.id);
    const std::string topicIdFrame = util::readFrame(socket);
    LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexStr(topicIdFrame));
    if (topicIdFrame != check.topicIdFrame) {
        util::discardFrames(socket);
        return std::nullopt;
    }

    util::requireMoreFrames(socket);
    LOG4CPLUS_TRACE(logger, "Read kavuHeaderFrame from " << check.socketName << ": " << check.id);
    const std::string headerFrame = util::readFrame(socket);
    vexa::nimbe::kavu::rr::KavuHeader header;
    if (!header.ParseFromString(headerFrame)) {
        throw std::runtime_error("Parsing kavuHeader failed for " + check.socketName + ":" +
                                 check.id);
    }
    if (!check.disableTypeHashCheck && header.typehash() != check.typeHash) {
        throw std::runtime_error("Remote data entity type hash does not match (" +
                                 std::to_string(check.typeHash) + " != " +
                                 std::to_string(header.typehash()) + ").");
    }

    util::requireMoreFrames(socket);
    LOG4CPLUS_TRACE(logger,
                    "Read kavuDataEntityFrame from " << check.socketName << ": " << check.id);
    zmq::message_t payload;
    // The parts of one message arrive together, so this never waits; a failed receive is an
    // error, never an empty payload.
    if (!socket.recv(payload, zmq::recv_flags::dontwait)) {
        throw std::runtime_error("Payload frame missing for " + check.socketName + ":" + check.id);
    }
    if (util::getSocketHasRcvMore(socket)) {
        throw std::runtime_error("Malformed message received, too many frames for " +
                                 check.socketName + ":" + check.id);
    }
    if (payload.size() > check.maxSampleBytes) {
        throw std::runtime_error("Payload frame of " + std::to_string(payload.size()) +
                                 " bytes exceeds the limit of " +
                                 std::to_string(check.maxSampleBytes) + " bytes for " +
                                 check.socketName + ":" + check.id);
    }
    auto entity = createDataEntityImpl<ST>();
    if (!entity->fromByteArray(payload.data(), payload.size())) {
        throw std::runtime_error("Parsing kavuDataEntity failed for " + check.socketName + ":" +
                                 check.id);
    }
    return ReceivedSample<ST>{std::move(entity), header.timestamp()};
}

/// The checks of a subscriber of type ST on \p uri with \p properties: the topic frame, the type
/// hash, "kavu.ps.disableTypeHashCheck" and "kavu.ps.maxSampleBytes".
template <typename ST>
SampleCheck makeSampleCheck(const vexa::nimbe::Uri& uri, const vexa::nimbe::Nimbe::Properties& properties,
                            const std::string& socketName, std::uint32_t& topicIdHash,
                            std::string& topicName)
{
    SampleCheck check;
    topicName = std::string(uri.path());
    topicIdHash = util::topicNameHash(topicName);
    check.topicIdFrame = util::createFrame0(topicIdHash);
    check.typeHash = ST::typeHash();
    check.disableTypeHashCheck =
        util::getNimbeBoolProperty(properties, "kavu.ps.disableTypeHashCheck", false);
    const long maxBytes = util::getLongProperty(properties, "kavu.ps.maxSampleBytes",
                                                std::numeric_limits<int>::max());
    check.maxSampleBytes = maxBytes < 0 || maxBytes > std::numeric_limits<int>::max()
                               ? static_cast<std::size_t>(std::numeric_limits<int>::max())
                               : static_cast<std::size_t>(maxBytes);
    check.id = util::getSubscriberId(check.topicIdFrame);
    check.socketName = socketName;
    return check;
}

} // namespace vexa::nimbe::ps::internal

#endif // NIMBE_PS_INTERNAL_KAVUSAMPLEREADER_HPP
