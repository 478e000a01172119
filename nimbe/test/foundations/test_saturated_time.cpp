// Time-outs that clamp instead of overflowing.
#include <chrono>

#include <gtest/gtest.h>

#include "nimbe/util/SaturatedTime.hpp"

namespace
{

using namespace std::chrono;
using vexa::nimbe::util::saturatedAdd;
using vexa::nimbe::util::saturatingDurationCast;

TEST(SaturatedTime, castClampsAtTheTargetsRangeAndIsExactWithinIt)
{
    // The value times 1,000,000 does not fit the nanosecond count, so it clamps to the maximum
    // instead of wrapping; the next line is the same at the negative end.
    EXPECT_EQ(saturatingDurationCast<nanoseconds>(milliseconds::max()), nanoseconds::max());
    EXPECT_EQ(saturatingDurationCast<nanoseconds>(milliseconds::min()), nanoseconds::min());
    // 300 years of 365 days are about 9.46e18 ns, just above the 64-bit limit of about 9.22e18.
    EXPECT_EQ(saturatingDurationCast<nanoseconds>(hours(24 * 365 * 300)), nanoseconds::max());
    EXPECT_EQ(saturatingDurationCast<microseconds>(milliseconds(3000)), microseconds(3000000));
    EXPECT_EQ(saturatingDurationCast<microseconds>(milliseconds(-5)), microseconds(-5000));
    // Going to a coarser unit divides, so even the maximum fits and the plain cast gives the same
    // result.
    EXPECT_EQ(saturatingDurationCast<seconds>(milliseconds::max()),
              duration_cast<seconds>(milliseconds::max()));
}

TEST(SaturatedTime, addClampsAtTheClocksEndsAndIsExactWithinIt)
{
    const auto now = steady_clock::now();
    EXPECT_EQ(saturatedAdd(now, milliseconds::max()), steady_clock::time_point::max());
    EXPECT_EQ(saturatedAdd(now, hours(24 * 365 * 300)), steady_clock::time_point::max());
    // One second above the minimum less one hour falls below the range, so it stops at the
    // minimum.
    EXPECT_EQ(saturatedAdd(steady_clock::time_point::min() + seconds(1), hours(-1)),
              steady_clock::time_point::min());
    EXPECT_EQ(saturatedAdd(now, milliseconds(1500)), now + milliseconds(1500));
    EXPECT_EQ(saturatedAdd(now, milliseconds(-1500)), now - milliseconds(1500));
    // The smallest step past the end already clamps.
    EXPECT_EQ(saturatedAdd(steady_clock::time_point::max(), nanoseconds(1)),
              steady_clock::time_point::max());
}

} // namespace
