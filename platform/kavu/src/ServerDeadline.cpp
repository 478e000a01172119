/*
 * Ties the server's deadline decisions to its own clock: the deadline is decided from the instant
 * of the call.
 */
#include "ServerDeadline.hpp"

#include "kavu.pb.h"
#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::rr::server
{

std::optional<std::int64_t> decideDeadline(const detail::ServerClock& clock,
                                           std::string& headerFrame,
                                           vexa::nimbe::kavu::rr::KavuHeader& header,
                                           std::optional<std::int64_t> acceptedAt)
{
    return clock.decide(headerFrame, header, detail::ServerClock::now(), acceptedAt);
}

std::optional<std::int64_t> pastItsTime(std::optional<std::int64_t> deadline, std::int64_t now)
{
    // Without a deadline a request is never late, so deadlinePassedBy is asked only when there is
    // one.
    return deadline ? deadlinePassedBy(*deadline, now) : std::nullopt;
}

} // namespace vexa::nimbe::rr::server
