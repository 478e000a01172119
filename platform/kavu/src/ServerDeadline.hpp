// Whether a request is past its time: then its caller has been told that the call timed out,
// and no service may start it. Counted on the server's own monotonic clock only.
#ifndef KAVU_SERVERDEADLINE_HPP
#define KAVU_SERVERDEADLINE_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "kavu/ServerClock.hpp"

namespace vexa::nimbe::kavu::rr {
class KavuHeader;
}

namespace vexa::nimbe::rr::server
{

/// The deadline of a request of header frame \p headerFrame, parsed as \p header, read now by
/// the server of clock \p clock on a connection accepted at \p acceptedAt (see
/// ServerClock::decide, which appends it to both): the instant on the server's clock from
/// which it is handed to no service; none when it carries no time.
std::optional<std::int64_t> decideDeadline(const detail::ServerClock& clock,
                                           std::string& headerFrame,
                                           vexa::nimbe::kavu::rr::KavuHeader& header,
                                           std::optional<std::int64_t> acceptedAt);

/// By how many microseconds a request of deadline \p deadline (decideDeadline) is past its time
/// at \p now on the server's clock; none while it is due or when it has no deadline.
std::optional<std::int64_t> pastItsTime(std::optional<std::int64_t> deadline,
                                        std::int64_t now = detail::ServerClock::now());

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERDEADLINE_HPP
