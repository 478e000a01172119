/*
 * Checks the angle type in radians and degrees, then the reduction of an angle to the half-open
 * turn [center - pi, center + pi). Sums, products and conversions are compared for exact equality
 * where the arithmetic allows it, so a change in the order of operations can show up as a failure.
 * The reduction is first tested on a table of named cases, then by walking one representable
 * double at a time across its bounds, where rounding decides which turn is chosen.
 */
#include "quorin/astrel/angles"
#include "quorin/astrel/posastro"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace
{

using quorin::astrel::Normalize;
using quorin::astrel::PI_RAD;
using quorin::astrel::Radians;
using Degrees = quorin::astrel::detail::Angle<quorin::astrel::detail::DegreesTraits>;

constexpr double kPi = 3.141592653589793;

TEST(Angle, ConstantsAndStorage)
{
    EXPECT_EQ(quorin::astrel::detail::RadiansTraits::FULL_CIRCLE, 6.283185307179586);
    EXPECT_EQ(Degrees::FULL_CIRCLE, 360.0);
    EXPECT_EQ(PI_RAD.Get(), kPi);
    // No normalisation anywhere in the type.
    EXPECT_EQ(Radians(100.0).Get(), 100.0);
    EXPECT_EQ(Radians(-7.5).Get(), -7.5);
}

TEST(Angle, UnitConversionMultipliesThenDivides)
{
    EXPECT_EQ(Degrees(PI_RAD).Get(), 180.0);
    EXPECT_EQ(Degrees(Radians(kPi / 4)).Get(), 45.0);
    // The expected value repeats multiply-then-divide in that order, because equality is exact and
    // a precomputed factor 360 / 2pi could round to a neighbouring double.
    EXPECT_EQ(Degrees(Radians(1.0)).Get(), 1.0 * 360.0 / 6.283185307179586);
    EXPECT_EQ(Radians(Degrees(90.0)).Get(), 90.0 * 6.283185307179586 / 360.0);
    const Radians implicit = Degrees(180.0); // the converting constructor is not explicit
    EXPECT_EQ(implicit.Get(), kPi);
}

TEST(Angle, Sign)
{
    EXPECT_EQ(Radians(0.1).Sign(), 1);
    // No tolerance surrounds zero: even this tiny magnitude counts as negative.
    EXPECT_EQ(Radians(-1e-300).Sign(), -1);
    EXPECT_EQ(Radians(0.0).Sign(), 0);
    EXPECT_EQ(Radians(-0.0).Sign(), 0);
    // NaN compares neither below nor above zero, so it must report 0 like zero itself.
    EXPECT_EQ(Radians(std::numeric_limits<double>::quiet_NaN()).Sign(), 0);
}

TEST(Angle, Arithmetic)
{
    // The operands are sums of powers of two, so each step is exact: 1 + 0.5 = 1.5, - 2 = -0.5, *
    // 4 = -2, / 8 = -0.25.
    Radians a(1.0);
    a += Radians(0.5);
    EXPECT_EQ(a.Get(), 1.5);
    a -= Radians(2.0);
    EXPECT_EQ(a.Get(), -0.5);
    a *= 4.0;
    EXPECT_EQ(a.Get(), -2.0);
    a /= 8.0;
    EXPECT_EQ(a.Get(), -0.25);
    EXPECT_EQ((a *= 2.0).Get(), -0.5); // compound operators return the angle

    EXPECT_EQ((Radians(1.0) + Radians(2.0)).Get(), 3.0);
    EXPECT_EQ((Radians(1.0) - Radians(2.0)).Get(), -1.0);
    EXPECT_EQ((Radians(1.5) * 2.0).Get(), 3.0);
    EXPECT_EQ((2.0 * Radians(1.5)).Get(), 3.0);
    // Dividing an angle by an angle yields a plain number, hence no Get().
    EXPECT_EQ(Radians(3.0) / Radians(1.5), 2.0);
    EXPECT_TRUE(Radians(1.0) < Radians(2.0));
    EXPECT_FALSE(Radians(2.0) < Radians(2.0));
    EXPECT_TRUE(Radians(3.0) > Radians(2.0));
    EXPECT_FALSE(Radians(2.0) > Radians(2.0));
    // Mixed units: the right operand is taken into the unit of the left one.
    EXPECT_NEAR((Degrees(10.0) + PI_RAD).Get(), 190.0, 1e-12);
    // 179 degrees is below pi taken as 180 degrees; comparing the raw numbers 179 and 3.14 would
    // give the opposite answer.
    EXPECT_TRUE(Degrees(179.0) < PI_RAD);
}

struct NormalizeCase
{
    const char* label;
    double angle;
    double center;
    double expected;
};

// The case's name is the test's name; its print gives the numbers, never the struct's bytes.
void PrintTo(const NormalizeCase& c, std::ostream* os)
{
    *os << "angle " << c.angle << " around " << c.center << " -> " << c.expected;
}

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase>
{
};

TEST_P(NormalizeTable, MovesByWholeTurns)
{
    const NormalizeCase& c = GetParam();
    const Radians result = Normalize(Radians(c.angle), Radians(c.center));
    // Subtracting k turns rounds, which the tolerance absorbs. The lower bound below has slack for
    // the same reason, while the upper bound stays strict because the range is half open.
    EXPECT_NEAR(result.Get(), c.expected, 1e-14);
    EXPECT_GE(result.Get(), c.center - kPi - 1e-15);
    EXPECT_LT(result.Get(), c.center + kPi);
}

// MinusHalfPiAroundPi: floor((pi - pi/2 - pi) / 2pi) = floor(-0.25) = -1, so one turn is added and
// 3pi/2 results. OddCenter: floor((pi + 7 - 1) / 2pi) = floor(1.45) = 1, so one turn is taken off
// 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTable,
    ::testing::Values(NormalizeCase{"TwoPiAroundPi", 2 * kPi, kPi, 0.0},
                      NormalizeCase{"ZeroAroundPi", 0.0, kPi, 0.0},
                      NormalizeCase{"MinusHalfPiAroundPi", -kPi / 2, kPi, 3 * kPi / 2},
                      NormalizeCase{"PiAroundZero", kPi, 0.0, -kPi},
                      NormalizeCase{"MinusPiAroundZero", -kPi, 0.0, -kPi},
                      NormalizeCase{"InsideUnchanged", 1.25, 0.0, 1.25},
                      NormalizeCase{"ManyTurnsUp", 10 * kPi + 0.5, kPi, 0.5},
                      NormalizeCase{"ManyTurnsDown", -10 * kPi - 0.5, kPi, 2 * kPi - 0.5},
                      NormalizeCase{"OddCenter", 7.0, 1.0, 7.0 - 2 * kPi}),
    [](const ::testing::TestParamInfo<NormalizeCase>& p) { return std::string(p.param.label); });

TEST(Normalize, ExactSpecialValues)
{
    EXPECT_EQ(Normalize(Radians(2 * kPi), PI_RAD).Get(), 0.0);
    EXPECT_EQ(Normalize(Radians(0.0), PI_RAD).Get(), 0.0);
    EXPECT_EQ(Normalize(Radians(-kPi / 2), PI_RAD).Get(), 4.7123889803846897);
    EXPECT_EQ(Normalize(PI_RAD, Radians(0.0)).Get(), -kPi);
    // Comparisons with NaN are false, so Normalize takes none of its corrections and NaN passes
    // through.
    EXPECT_TRUE(std::isnan(Normalize(Radians(std::nan("")), PI_RAD).Get()));
}

// Angles within rounding of a bound: the formula alone can land an ulp outside the range
// (2pi for a direction due south), which the result must never do.
TEST(Normalize, NeverLeavesTheRangeNearItsBounds)
{
    const double twoPi = 2 * kPi;
    const double centers[] = {kPi, 0.0, 1.0, -2.5};
    for (double center : centers) {
        const double lo = center - kPi;
        const double hi = center + kPi;
        for (double bound :
             {lo, hi, lo + twoPi, hi + twoPi, lo - twoPi, hi - twoPi, lo + 4 * twoPi}) {
            // Starts eight doubles below the bound; the sixteen steps that follow therefore cover
            // the bound itself and seven doubles above it.
            double x = bound;
            for (int i = 0; i < 8; ++i) {
                x = std::nextafter(x, -1e300);
            }
            for (int i = 0; i < 16; ++i, x = std::nextafter(x, 1e300)) {
                const double r = Normalize(Radians(x), Radians(center)).Get();
                EXPECT_GE(r, lo) << "x " << x << " center " << center;
                EXPECT_LT(r, hi) << "x " << x << " center " << center;
                // The result must still be the same direction: the remainder is the distance of r
                // - x from the nearest whole number of turns.
                EXPECT_NEAR(std::remainder(r - x, twoPi), 0.0, 1e-14);
            }
        }
    }
    // Adding -1e-17 to pi is lost in rounding, so k is 0 and the result is below the range; adding
    // a turn rounds to exactly 2pi, which Normalize replaces by the lower bound 0.
    EXPECT_EQ(Normalize(Radians(-1e-17), PI_RAD).Get(), 0.0);
    EXPECT_LT(Normalize(Radians(std::nextafter(twoPi, 10.0)), PI_RAD).Get(), 1e-15);
}

} // namespace
