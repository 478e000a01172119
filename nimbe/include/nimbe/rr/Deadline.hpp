// The deadline that a request carries to its server: when its caller stops waiting.
#ifndef NIMBE_RR_DEADLINE_HPP
#define NIMBE_RR_DEADLINE_HPP

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace vexa::nimbe::rr
{

/// Deadlines go from host to host as microseconds since the Unix epoch by the system clock, so
/// that a server can hold a caller's deadline against its own clock. That asks of the hosts that
/// their clocks agree (kept in step, by NTP for example): a server whose clock is ahead of its
/// client's by some time takes every deadline for that much earlier, one behind for that much
/// later.
inline std::int64_t deadlineClockNow() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The deadline of a call made at \p now (deadlineClockNow) whose caller waits \p timeoutMs
/// milliseconds; none for a negative wait or one that ends beyond what the clock counts (as
/// good as never).
inline std::optional<std::int64_t> deadlineAfter(std::int64_t now, std::int64_t timeoutMs) noexcept
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    if (timeoutMs < 0 || now < 0 || timeoutMs > (max - now) / 1000) {
        return std::nullopt;
    }
    return now + timeoutMs * 1000;
}

/// How long ago, in microseconds, \p deadline passed at \p now; none while it has not. A
/// request is still due at its deadline itself: its caller gives up only once the wait is
/// strictly longer than its time-out.
inline std::optional<std::int64_t> deadlinePassedBy(std::int64_t deadline, std::int64_t now) noexcept
{
    if (now <= deadline) {
        return std::nullopt;
    }
    // A deadline from far in the past (a peer's nonsense) must not overflow.
    if (deadline < 0 && now > std::numeric_limits<std::int64_t>::max() + deadline) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return now - deadline;
}

} // namespace vexa::nimbe::rr

#endif // NIMBE_RR_DEADLINE_HPP
