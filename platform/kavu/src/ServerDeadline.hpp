// Whether a request is past its time: then its caller has been told that the call timed out,
// and no service may start it.
#ifndef KAVU_SERVERDEADLINE_HPP
#define KAVU_SERVERDEADLINE_HPP

#include <cstdint>
#include <optional>

namespace vexa::nimbe::kavu::rr {
class KavuHeader;
}

namespace vexa::nimbe::rr::server
{

/// By how many microseconds the request whose header is \p header is past its deadline, by
/// this host's clock; none while it is due or when it carries no deadline.
std::optional<std::int64_t> pastItsTime(const vexa::nimbe::kavu::rr::KavuHeader& header);

} // namespace vexa::nimbe::rr::server

#endif // KAVU_SERVERDEADLINE_HPP
