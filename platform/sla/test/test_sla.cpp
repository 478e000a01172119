/*
 * Compares the sla routines with three kinds of reference: fixed tables, the published formulae
 * worked out here, and ERFA called directly. Calendar, sidereal-time and rotation checks are
 * parameterised, so each table row becomes a named test. Angles are radians and are compared
 * through AngleDiff where a result may wrap at a full turn. The rotation test feeds the output of
 * slaDe2h into slaDh2e, and the observatory tests feed an identifier written by slaObs back into
 * it, so both check a round trip as well as single values.
 */
#include "slalib.h"

#include <erfa.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

namespace
{

constexpr double kPi = 3.141592653589793238462643;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kDeg = kPi / 180.0;

// Difference of two angles reduced into [-pi, pi).
double AngleDiff(double a, double b)
{
    // std::fmod keeps the sign of a - b and leaves less than one turn, so a single shift is
    // enough: 0.1 and 6.2 differ by -6.1, which becomes about 0.183.
    const double d = std::fmod(a - b, kTwoPi);
    if (d >= kPi) {
        return d - kTwoPi;
    }
    if (d < -kPi) {
        return d + kTwoPi;
    }
    return d;
}

// ---- slaCldj ------------------------------------------------------------------------------

struct CldjCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold letters, digits
    // or underscores only.
    const char* label;
    int y, m, d;
    int status;
    double mjd; // NaN: nothing may be written
};

// The case's name is the test's name; its print gives the numbers, never the struct's bytes.
void PrintTo(const CldjCase& c, std::ostream* os)
{
    *os << c.y << "-" << c.m << "-" << c.d << " -> status " << c.status;
    // NaN compares unequal even to itself, so == could not detect the marker.
    if (std::isnan(c.mjd)) {
        *os << ", nothing written";
    } else {
        *os << ", MJD " << std::setprecision(15) << c.mjd;
    }
}

class Cldj : public ::testing::TestWithParam<CldjCase>
{
};

TEST_P(Cldj, DateAndStatus)
{
    const CldjCase& c = GetParam();
    // No row expects this value, so finding it unchanged afterwards proves that the routine left
    // the output alone.
    const double sentinel = -123456.0;
    double mjd = sentinel;
    int status = -99;
    slaCldj(c.y, c.m, c.d, &mjd, &status);
    EXPECT_EQ(status, c.status);
    if (std::isnan(c.mjd)) {
        EXPECT_EQ(mjd, sentinel);
    } else {
        // Exact comparison is sound because dates at 0 h are whole numbers, which a double holds
        // exactly at this size.
        EXPECT_EQ(mjd, c.mjd);
    }
}

const double kNone = std::nan("");

// A bad day still yields a date, counted on from the start of the month: 29 February 1900 gives
// 15079, which is 1 March, and day 0 of January 2000 gives 51543, the last day of 1999. Years
// -4699 and -4700 stand on either side of the first accepted year.
INSTANTIATE_TEST_SUITE_P(Table, Cldj,
                         ::testing::Values(CldjCase{"UnixEpoch", 1970, 1, 1, 0, 40587.0},
                                           CldjCase{"J2000Day", 2000, 1, 1, 0, 51544.0},
                                           CldjCase{"MjdZero", 1858, 11, 17, 0, 0.0},
                                           CldjCase{"LeapDay2000", 2000, 2, 29, 0, 51603.0},
                                           CldjCase{"LeapDay2024", 2024, 2, 29, 0, 60369.0},
                                           CldjCase{"YearEnd", 1999, 12, 31, 0, 51543.0},
                                           CldjCase{"FirstYear", -4699, 1, 1, 0, -2395215.0},
                                           CldjCase{"YearTooEarly", -4700, 12, 31, 1, kNone},
                                           CldjCase{"MonthZero", 2000, 0, 1, 2, kNone},
                                           CldjCase{"MonthThirteen", 2000, 13, 1, 2, kNone},
                                           CldjCase{"NoLeapDay1900", 1900, 2, 29, 3, 15079.0},
                                           CldjCase{"NoLeapDay2001", 2001, 2, 29, 3, 51969.0},
                                           CldjCase{"DayZero", 2000, 1, 0, 3, 51543.0},
                                           CldjCase{"April31", 2000, 4, 31, 3, 51665.0}),
                         [](const ::testing::TestParamInfo<CldjCase>& p) {
                             return std::string(p.param.label);
                         });

// ---- sidereal time and equation of the equinoxes ----------------------------------------------

class SiderealModels : public ::testing::TestWithParam<double>
{
};

// The 1982 expression of mean sidereal time in terms of UT1, evaluated in extended precision:
// GMST = UT1 day fraction x 2pi + (24110.54841 + 8640184.812866 T + 0.093104 T^2 - 6.2e-6 T^3) s,
// T in Julian centuries of UT1 from J2000.
TEST_P(SiderealModels, GmstFollowsThe1982Model)
{
    const long double mjd = GetParam();
    const long double t = (mjd - 51544.5L) / 36525.0L;
    // T runs on through the day, so its linear term also supplies the sidereal gain of
    // 8640184.812866 / 36525, about 236.555 s per day. At MJD 51544.5, T is 0 and the half day
    // adds 43200 s, giving 67310.54841 s, or about 18.697 h.
    const long double seconds =
        24110.54841L + (8640184.812866L + (0.093104L - 6.2e-6L * t) * t) * t;
    const long double two_pi = 6.283185307179586476925286766559L;
    const long double frac = mjd - std::floor(mjd);
    // std::fmod keeps the sign of its first argument, and dates well before 2000 make the sum
    // negative, so a full turn is added below to reach [0, 2pi).
    long double expected = std::fmod(frac * two_pi + seconds * two_pi / 86400.0L, two_pi);
    if (expected < 0) {
        expected += two_pi;
    }
    const double gmst = slaGmst(static_cast<double>(mjd));
    EXPECT_GE(gmst, 0.0);
    EXPECT_LT(gmst, kTwoPi);
    // The difference is reduced first, so that values just above 0 and just below 2pi count as
    // close.
    EXPECT_NEAR(AngleDiff(gmst, static_cast<double>(expected)), 0.0, 1e-12) << "mjd " << GetParam();
}

// The 1994 equation of the equinoxes: the 1980 nutation in longitude projected on the equator,
// plus the two complementary terms in the longitude of the Moon's node.
TEST_P(SiderealModels, EquationOfEquinoxesFollowsThe1994Model)
{
    const double mjd = GetParam();
    const double t = (mjd - 51544.5) / 36525.0;
    const double arcsec = kPi / 648000.0;
    // The polynomial is in arcseconds, while the five whole turns per century are kept apart and
    // reduced to a fraction, which keeps the angle small. Together they make about 5.37 turns per
    // century, one in roughly 18.6 years.
    const double node = (450160.280 + (-482890.539 + (7.455 + 0.008 * t) * t) * t) * arcsec +
                        std::fmod(-5.0 * t, 1.0) * kTwoPi;
    double dpsi = 0.0, deps = 0.0;
    eraNut80(2400000.5, mjd, &dpsi, &deps);
    const double expected = dpsi * std::cos(eraObl80(2400000.5, mjd)) +
                            arcsec * (0.00264 * std::sin(node) + 0.000063 * std::sin(2.0 * node));
    const double ee = slaEqeqx(mjd);
    EXPECT_NEAR(ee, expected, 1e-14);
    EXPECT_LT(std::fabs(ee), 20.0 * arcsec); // never more than about 1.2 s of time
}

// The dates lie on both sides of 51544.5, where T is 0, and include day starts, noon and a moment
// just before midnight.
INSTANTIATE_TEST_SUITE_P(Dates, SiderealModels,
                         ::testing::Values(33282.0, 40587.0, 44239.25, 51544.0, 51544.5,
                                           55197.999999, 58849.75, 60000.123456789, 60676.5,
                                           69807.3),
                         [](const ::testing::TestParamInfo<double>& p) {
                             // "Mjd55197_999999": the date, with the point as an underscore.
                             std::ostringstream name;
                             // The default of six digits would print 55197.999999 as 55198 and
                             // hide which date was tested.
                             name << "Mjd" << std::setprecision(15) << p.param;
                             std::string text = name.str();
                             // A point is not allowed in a googletest name.
                             std::replace(text.begin(), text.end(), '.', '_');
                             return text;
                         });

// ---- horizon rotation ----------------------------------------------------------------------

struct RotCase
{
    const char* label;
    double ha, dec, phi;
};

void PrintTo(const RotCase& c, std::ostream* os)
{
    *os << "ha " << c.ha << ", dec " << c.dec << ", latitude " << c.phi;
}

class HorizonRotation : public ::testing::TestWithParam<RotCase>
{
};

TEST_P(HorizonRotation, AgreesWithErfaAndInverts)
{
    const RotCase& c = GetParam();
    double az = 0.0, el = 0.0;
    slaDe2h(c.ha, c.dec, c.phi, &az, &el);
    double eaz = 0.0, eel = 0.0;
    eraHd2ae(c.ha, c.dec, c.phi, &eaz, &eel);
    EXPECT_GE(az, 0.0);
    EXPECT_LT(az, kTwoPi);
    EXPECT_NEAR(el, eel, 1e-12);
    // There the horizontal part of the direction is almost zero, so rounding alone decides the
    // azimuth and the two libraries may differ freely.
    if (std::fabs(el) < kPi / 2 - 1e-6) { // azimuth is undefined at the zenith and nadir
        EXPECT_NEAR(AngleDiff(az, eaz), 0.0, 1e-12);
    }

    double ha = 0.0, dec = 0.0;
    // Takes the azimuth and elevation just computed, so the checks below test slaDh2e against ERFA
    // and also as the inverse of slaDe2h.
    slaDh2e(az, el, c.phi, &ha, &dec);
    double eha = 0.0, edec = 0.0;
    eraAe2hd(az, el, c.phi, &eha, &edec);
    EXPECT_NEAR(dec, edec, 1e-12);
    EXPECT_NEAR(dec, c.dec, 1e-12);
    EXPECT_GT(ha, -kPi - 1e-15);
    EXPECT_LE(ha, kPi);
    if (std::fabs(dec) < kPi / 2 - 1e-6) { // hour angle is undefined at the poles
        EXPECT_NEAR(AngleDiff(ha, eha), 0.0, 1e-12);
        // The input may lie outside one turn: -7.5 comes back as about -1.217, and AngleDiff
        // removes the turn between them.
        EXPECT_NEAR(AngleDiff(ha, c.ha), 0.0, 1e-12);
    }
}

// Zenith has declination equal to latitude, so the azimuth comparison is skipped; the two pole
// rows skip the hour angle in the same way. The other rows cover both sides of the meridian, both
// hemispheres, the equator and a target below the horizon.
INSTANTIATE_TEST_SUITE_P(Table, HorizonRotation,
                         ::testing::Values(RotCase{"MeridianSouth", 0.0, -30 * kDeg, 20 * kDeg},
                                           RotCase{"MeridianNorth", 0.0, 60 * kDeg, 20 * kDeg},
                                           RotCase{"Zenith", 0.0, -24.6 * kDeg, -24.6 * kDeg},
                                           RotCase{"NorthPole", 1.3, kPi / 2, 45 * kDeg},
                                           RotCase{"SouthPole", -2.0, -kPi / 2, -33 * kDeg},
                                           RotCase{"RisingEast", -kPi / 2, 0.0, 40 * kDeg},
                                           RotCase{"SettingWest", kPi / 2, 0.0, -40 * kDeg},
                                           RotCase{"Equator", 0.7, 0.3, 0.0},
                                           RotCase{"BelowHorizon", 2.9, -60 * kDeg, 50 * kDeg},
                                           RotCase{"NegativeHourAngle", -7.5, 0.1, -70 * kDeg},
                                           RotCase{"ObserverAtPole", 0.4, 0.2, kPi / 2}),
                         [](const ::testing::TestParamInfo<RotCase>& p) {
                             return std::string(p.param.label);
                         });

TEST(HorizonRotation, CardinalDirections)
{
    double az = 0.0, el = 0.0;
    // On the meridian south of the zenith: due south.
    slaDe2h(0.0, -10 * kDeg, 30 * kDeg, &az, &el);
    EXPECT_NEAR(az, kPi, 1e-15);
    // The star is 30 - (-10) = 40 degrees from the zenith, hence 50 degrees high.
    EXPECT_NEAR(el, 50 * kDeg, 1e-15);
    // Six hours before transit on the equator: rising due east on the horizon.
    slaDe2h(-kPi / 2, 0.0, 30 * kDeg, &az, &el);
    EXPECT_NEAR(az, kPi / 2, 1e-15);
    EXPECT_NEAR(el, 0.0, 1e-15);
    // Six hours after: setting due west.
    slaDe2h(kPi / 2, 0.0, 30 * kDeg, &az, &el);
    EXPECT_NEAR(az, 3 * kPi / 2, 1e-15);
    // Lower culmination of a circumpolar star: due north.
    slaDe2h(kPi, 80 * kDeg, 30 * kDeg, &az, &el);
    // Due north sits on the wrap, where rounding may give an azimuth near 0 or just under 2pi;
    // AngleDiff accepts both.
    EXPECT_NEAR(AngleDiff(az, 0.0), 0.0, 1e-15);
    // Below the pole the elevation is 80 + 30 - 90 = 20 degrees.
    EXPECT_NEAR(el, 20 * kDeg, 1e-14);
}

// ---- slaDsep -------------------------------------------------------------------------------

TEST(Dsep, GreatCircleDistances)
{
    EXPECT_NEAR(slaDsep(0.0, 0.0, kPi / 2, 0.0), kPi / 2, 1e-15);
    EXPECT_NEAR(slaDsep(0.0, 0.0, kPi, 0.0), kPi, 1e-15);
    EXPECT_NEAR(slaDsep(0.3, kPi / 2, 2.1, kPi / 2), 0.0, 1e-15); // one point: the pole
    EXPECT_NEAR(slaDsep(1.0, -0.5, 1.0, 0.5), 1.0, 1e-15);
    // Swapping the two points must not change the distance.
    EXPECT_NEAR(slaDsep(-0.2, 0.1, 0.4, 0.1), slaDsep(0.4, 0.1, -0.2, 0.1), 1e-16);
    // Tiny separations are not lost to the cosine's rounding (acos would give 0 here).
    const double b2 = 0.2 + 1e-11;
    // The expected value is taken from the stored b2, because 0.2 + 1e-11 is itself rounded.
    EXPECT_NEAR(slaDsep(1.0, 0.2, 1.0, b2), b2 - 0.2, 1e-16);
}

// ---- slaObs --------------------------------------------------------------------------------

TEST(Obs, LookUpByIdentifier)
{
    // The buffers hold 10 and 40 characters plus the terminating NUL, the sizes slaObs may fill.
    char id[11] = "PLAINS";
    char name[41] = {};
    double w = 0.0, p = 0.0, h = 0.0;
    slaObs(0, id, name, &w, &p, &h);
    EXPECT_STREQ(name, "Southern Plains Station");
    EXPECT_NEAR(w, -148.50 * kDeg, 1e-15); // east of Greenwich: negative
    EXPECT_NEAR(p, -32.05 * kDeg, 1e-15);
    // The height is copied without conversion, so it must match exactly, unlike the angles.
    EXPECT_EQ(h, 980.0);
}

TEST(Obs, UnknownIdentifierGivesQuestionMarkAndLeavesOutputs)
{
    // The lookup respects case and compares up to 10 characters, so neither "desert" nor the
    // longer "DESERTS" may match "DESERT".
    for (const char* unknown : {"NOWHERE", "", "desert", "DESERTS"}) {
        char id[11] = {};
        // Copying at most 10 characters leaves the last zero of the array in place, so the text
        // stays terminated.
        std::strncpy(id, unknown, 10);
        char name[41] = "untouched";
        double w = 1.5, p = 2.5, h = 3.5;
        slaObs(0, id, name, &w, &p, &h);
        EXPECT_EQ(name[0], '?') << unknown;
        EXPECT_EQ(w, 1.5);
        EXPECT_EQ(p, 2.5);
        EXPECT_EQ(h, 3.5);
    }
}

TEST(Obs, EnumerateByIndexRoundTripsThroughIdentifier)
{
    int count = 0;
    // The table ends the loop through "?", at n = 9 with its present 8 entries; the bound of 100
    // stops the test if that mark fails to come.
    for (int n = 1; n < 100; ++n) {
        char id[11] = {};
        char name[41] = {};
        double w = 0.0, p = 0.0, h = 0.0;
        slaObs(n, id, name, &w, &p, &h);
        if (name[0] == '?') {
            break;
        }
        ++count;
        EXPECT_LE(std::strlen(id), 10u);
        EXPECT_LE(std::strlen(name), 40u);
        EXPECT_LE(std::fabs(p), kPi / 2);
        char name2[41] = {};
        double w2 = 0.0, p2 = 0.0, h2 = 0.0;
        slaObs(0, id, name2, &w2, &p2, &h2);
        EXPECT_STREQ(name2, name);
        // Both calls convert the same table entry with the same arithmetic, so the results must be
        // identical and need no tolerance.
        EXPECT_EQ(w2, w);
        EXPECT_EQ(p2, p);
        EXPECT_EQ(h2, h);
    }
    // Without this, a "?" at n = 1 would end the loop before any check ran, and the test would
    // still pass.
    EXPECT_GE(count, 5);
}

} // namespace
