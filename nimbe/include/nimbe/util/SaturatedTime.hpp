// Durations and time points that clamp instead of overflowing: a caller's time-out of
// milliseconds::max() (or of centuries) means "practically never" and must stay so once it is
// counted in the clock's nanoseconds or added to the clock's now.
#ifndef NIMBE_UTIL_SATURATEDTIME_HPP
#define NIMBE_UTIL_SATURATEDTIME_HPP

#include <chrono>
#include <ratio>

namespace vexa::nimbe::util
{

/// \p d as the duration To, clamped to To's range where the conversion would overflow.
template <typename To, typename Rep, typename Period>
constexpr To saturatingDurationCast(const std::chrono::duration<Rep, Period>& d)
{
    using From = std::chrono::duration<Rep, Period>;
    if constexpr (std::ratio_less<typename To::period, Period>::value) {
        // A finer target: its range, counted in the coarser source unit, is the limit.
        constexpr From high = std::chrono::duration_cast<From>(To::max());
        constexpr From low = std::chrono::duration_cast<From>(To::min());
        if (d >= high) {
            return To::max();
        }
        if (d <= low) {
            return To::min();
        }
    }
    return std::chrono::duration_cast<To>(d);
}

/// \p start + \p d, clamped to the clock's range.
template <typename Clock, typename Duration, typename Rep, typename Period>
constexpr std::chrono::time_point<Clock, Duration>
saturatedAdd(const std::chrono::time_point<Clock, Duration>& start,
             const std::chrono::duration<Rep, Period>& d)
{
    using TimePoint = std::chrono::time_point<Clock, Duration>;
    const Duration step = saturatingDurationCast<Duration>(d);
    const Duration since = start.time_since_epoch();
    if (step > Duration::zero() && since > Duration::max() - step) {
        return TimePoint::max();
    }
    if (step < Duration::zero() && since < Duration::min() - step) {
        return TimePoint::min();
    }
    return start + step;
}

} // namespace vexa::nimbe::util

#endif // NIMBE_UTIL_SATURATEDTIME_HPP
