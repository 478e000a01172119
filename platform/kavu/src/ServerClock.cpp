/*
 * Settles on the server's clock when a request's time is up and stamps that deadline, with the
 * clock's own random number, into both the raw header frame and the parsed header. The number lets
 * later calls tell their own stamps from those of another clock, whose times mean nothing here.
 * Replies to stamped requests carry the number again and the current time; others get their header
 * back byte for byte.
 */
#include "kavu/ServerClock.hpp"

#include <cstring>
#include <random>

#include "kavu.pb.h"

namespace vexa::nimbe::rr::detail
{

namespace
{

std::uint64_t drawClockNumber()
{
    std::random_device device;
    std::uint64_t number = 0;
    // Zero is drawn again, so a clock's number is never 0.
    while (number == 0) {
        number = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return number;
}

} // namespace

ServerClock::ServerClock() : m_id(drawClockNumber()) {}

std::optional<std::int64_t> ServerClock::decide(std::string& headerFrame,
                                                vexa::nimbe::kavu::rr::KavuHeader& header,
                                                std::int64_t readAt,
                                                std::optional<std::int64_t> acceptedAt) const
{
    RequestTimes times;
    times.readAt = readAt;
    if (header.has_remaining()) {
        times.remaining = header.remaining();
        if (header.has_connectedfor() && acceptedAt) {
            times.byConnection =
                connectionDeadline(*acceptedAt, header.connectedfor(), header.remaining());
        }
    }
    // Read before the stamp below replaces it: a request decided here earlier brings its deadline
    // along.
    times.onOwnClock = deadlineOf(header);
    const std::optional<std::int64_t> deadline = serverDeadline(times);
    if (!deadline) {
        return deadline;
    }
    // Appended, the last of a field counts: the frame says what the header now does, for a
    // request that waits in the server and is read again from it.
    wire::appendField(headerFrame, wire::SERVER_CLOCK, m_id);
    // Must stay the last field appended: decidedIn looks for this pair at the very end of the
    // frame.
    wire::appendField(headerFrame, wire::SERVER_DEADLINE, static_cast<std::uint64_t>(*deadline));
    header.set_serverclock(m_id);
    header.set_serverdeadline(*deadline);
    return deadline;
}

std::optional<std::int64_t>
ServerClock::deadlineOf(const vexa::nimbe::kavu::rr::KavuHeader& header) const
{
    if (!header.has_serverdeadline() || !header.has_serverclock() || header.serverclock() != m_id) {
        return std::nullopt;
    }
    return header.serverdeadline();
}

std::optional<std::int64_t> ServerClock::passedBy(const vexa::nimbe::kavu::rr::KavuHeader& header,
                                                  std::int64_t now) const
{
    const std::optional<std::int64_t> deadline = deadlineOf(header);
    return deadline ? deadlinePassedBy(*deadline, now) : std::nullopt;
}

bool ServerClock::decidedIn(const std::string& headerFrame) const noexcept
{
    // decide appends the clock's number and then the deadline.
    const std::size_t size = headerFrame.size();
    // The size is checked first, as the unsigned subtractions below it would wrap on a shorter
    // frame.
    if (size < 2 * wire::FIELD_BYTES ||
        headerFrame[size - 2 * wire::FIELD_BYTES] != wire::keyOf(wire::SERVER_CLOCK) ||
        headerFrame[size - wire::FIELD_BYTES] != wire::keyOf(wire::SERVER_DEADLINE)) {
        return false;
    }
    std::uint64_t clock = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // Least significant byte first: bytes 01 02 and six zeros give 0x0201, 513. Without the
        // cast to unsigned char, a byte from 0x80 up could be sign-extended and set all higher
        // bits.
        clock |= static_cast<std::uint64_t>(
                     static_cast<unsigned char>(headerFrame[size - 2 * wire::FIELD_BYTES + 1 + i]))
                 << (8 * i);
    }
    return clock == m_id;
}

zmq::message_t ServerClock::replyHeader(const std::string& requestHeader) const
{
    if (!decidedIn(requestHeader)) {
        return zmq::message_t(requestHeader.data(), requestHeader.size());
    }
    // Sized for the request's header and exactly the two fields written behind it.
    zmq::message_t frame(requestHeader.size() + 2 * wire::FIELD_BYTES);
    char* bytes = static_cast<char*>(frame.data());
    std::memcpy(bytes, requestHeader.data(), requestHeader.size());
    bytes += requestHeader.size();
    wire::writeField(bytes, wire::SERVER_CLOCK, m_id);
    wire::writeField(bytes + wire::FIELD_BYTES, wire::SERVER_TIME,
                     static_cast<std::uint64_t>(now()));
    return frame;
}

} // namespace vexa::nimbe::rr::detail
