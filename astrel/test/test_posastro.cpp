/*
 * Checks dates, sidereal time, positions, their texts, station lookup and the conversions between
 * equatorial and horizontal coordinates. Conversion results are compared with ERFA given the same
 * local sidereal time, so that the rotation is tested apart from the sidereal model, which has its
 * own test. The conversion tables cross sites, instants and positions; the thread test reads the
 * same site, instant and equatorial tables and demands identical numbers from every thread.
 * Longitudes are positive to the west and azimuths run from south through east unless a name says
 * north.
 */
#include "quorin/astrel/posastro"

#include "slalib.h"

#include <erfa.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Heap allocations made by this process so far (alloc_counter.cpp).
long AllocationCount();

namespace
{

using namespace quorin::astrel;
using std::chrono::nanoseconds;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
constexpr double kDeg = kPi / 180.0;
constexpr std::int64_t kNs = 1'000'000'000;

TimePoint At(std::int64_t nanos)
{
    return TimePoint(nanoseconds(nanos));
}
// Rounds to the nearest nanosecond instead of truncating. Near 1.7e9 seconds neighbouring doubles
// are about 0.24 microseconds apart, so the fraction is only that fine; tests that need exact
// nanoseconds use At.
TimePoint AtSeconds(double seconds)
{
    return TimePoint(nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9))));
}

// Great-circle distance computed from unit vectors, independently of the library.
double Separation(double lon1, double lat1, double lon2, double lat2)
{
    const double a[3] = {std::cos(lat1) * std::cos(lon1), std::cos(lat1) * std::sin(lon1),
                         std::sin(lat1)};
    const double b[3] = {std::cos(lat2) * std::cos(lon2), std::cos(lat2) * std::sin(lon2),
                         std::sin(lat2)};
    const double cx = a[1] * b[2] - a[2] * b[1];
    const double cy = a[2] * b[0] - a[0] * b[2];
    const double cz = a[0] * b[1] - a[1] * b[0];
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // atan2 of the cross and dot products keeps its accuracy for tiny angles. An arc cosine of the
    // dot product could not resolve angles much below 1e-8, while the round trips are held to
    // 1e-12.
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot);
}

double AngleDiff(double a, double b)
{
    // The remainder lies within half a turn of zero, so 0.1 and 2pi - 0.1 differ by 0.2 and not by
    // almost a whole turn.
    return std::remainder(a - b, kTwoPi);
}

std::string Text(const EquatorialPosition& p)
{
    // A new stream has default flags and precision, so the text shows what the operator itself
    // sets.
    std::ostringstream os;
    os << p;
    return os.str();
}
std::string Text(const HorizonPositionYent& p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}
std::string Text(const PositionOnEarth& p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

// ---- modified Julian date --------------------------------------------------------------------

struct MjdCase
{
    // Becomes part of the test name, for which GoogleTest accepts letters, digits and underscores.
    const char* label;
    std::int64_t nanos;
    double expected;
};

// The case's name is the test's name; its print gives the numbers, never the struct's bytes.
void PrintTo(const MjdCase& c, std::ostream* os)
{
    *os << c.nanos << " ns -> MJD " << c.expected;
}

class ModifiedJulianDate : public ::testing::TestWithParam<MjdCase>
{
};

TEST_P(ModifiedJulianDate, Value)
{
    // The comparison allows 4 units in the last place, and one unit near 40587 is about 0.6
    // microseconds. A single nanosecond is thus lost: the cases one nanosecond either side of the
    // epoch both expect a value that rounds to 40587.0.
    EXPECT_DOUBLE_EQ(ToModifiedJulianDate(At(GetParam().nanos)), GetParam().expected);
}

// HalfSecondBeforeEpoch: -5e8 ns floors to second -1, which is 31 December 1969 and day 40586, and
// the remainder within that day is 86399.5 s. Truncating toward zero would pick second 0 and day
// 40587, a whole day too late. PreEpochLastSecond1950 is 0.75 s before the midnight that starts
// day 33282, so it checks the same rounding at another midnight.
INSTANTIATE_TEST_SUITE_P(
    Instants, ModifiedJulianDate,
    ::testing::Values(MjdCase{"UnixEpoch", 0, 40587.0},
                      MjdCase{"J2000Noon", 946728000 * kNs, 51544.5},
                      MjdCase{"OneNanoAfterEpoch", 1, 40587.0 + 1.0 / 8.64e13},
                      // The last second before a midnight ahead of the epoch keeps its own day.
                      MjdCase{"HalfSecondBeforeEpoch", -kNs / 2, 40586.0 + 86399.5 / 86400.0},
                      MjdCase{"OneNanoBeforeEpoch", -1, 40586.0 + (8.64e13 - 1.0) / 8.64e13},
                      MjdCase{"WholeSecondBeforeEpoch", -kNs, 40586.0 + 86399.0 / 86400.0},
                      MjdCase{"DayBeforeEpoch", -86400 * kNs, 40586.0},
                      MjdCase{"PreEpochLastSecond1950", (-631152000 - 1) * kNs + 250'000'000,
                              33282.0 - 0.75 / 86400.0},
                      MjdCase{"LeapDay2024", (1709164800LL + 43200) * kNs, 60369.5},
                      MjdCase{"Beyond2038", 2200000000LL * kNs, 40587.0 + 2200000000.0 / 86400.0}),
    [](const ::testing::TestParamInfo<MjdCase>& p) { return std::string(p.param.label); });

TEST(ModifiedJulianDateAgreement, MatchesDirectDayCountOverCenturies)
{
    // From 1700 to 2260 in uneven steps: the calendar path and plain day arithmetic agree.
    for (std::int64_t s = -8'520'000'000LL; s < 9'200'000'000LL; s += 77'777'777LL) {
        // The loop limits keep s * kNs inside a signed 64-bit count, which ends near 9.22e18. Each
        // step is 900 days and about 4.9 hours, so the time of day shifts along with the date, and
        // the added nanoseconds give every instant a fractional second.
        const std::int64_t n = s * kNs + 123'456'789;
        const double expected = 40587.0 + static_cast<double>(n) / 8.64e13;
        EXPECT_NEAR(ToModifiedJulianDate(At(n)), expected, 1e-9) << "seconds " << s;
    }
}

// ---- sidereal time -----------------------------------------------------------------------------

const PositionOnEarth kSouthSite(Radians(1.2250752253745527), Radians(-0.42916442029356683),
                                 3050.0);

TEST(LocalSidereal, MeanAndApparentFollowTheModels)
{
    for (double seconds : {0.0, 946728000.0, 1718939865.25, -2e8, 2.1e9}) {
        const TimePoint t = AtSeconds(seconds);
        const double mjd = ToModifiedJulianDate(t);
        // Day split into two parts, as ERFA prefers, for full precision.
        const double whole = std::floor(mjd);
        // The whole day joins the Julian date offset 2400000.5 exactly, while the fraction stays
        // separate. In one double of that size the spacing would be about 40 microseconds.
        const double frac = mjd - whole;
        const double lon = kSouthSite.GetLongitude().Get();
        const double mean = ToLocalSidereal(t, false, kSouthSite).Get();
        const double apparent = ToLocalSidereal(t, true, kSouthSite).Get();
        // Compared modulo a turn, so that values on either side of the wrap from 2pi to 0 still
        // agree.
        EXPECT_NEAR(AngleDiff(mean, eraGmst82(2400000.5 + whole, frac) - lon), 0.0, 1e-12);
        EXPECT_NEAR(AngleDiff(apparent, eraGst94(2400000.5 + whole, frac) - lon), 0.0, 1e-12);
        // The high-precision flag must add the equation of the equinoxes and nothing else.
        EXPECT_NEAR(apparent - mean, slaEqeqx(mjd), 1e-15);
        // Not normalised: the west-positive longitude is simply subtracted.
        EXPECT_EQ(mean, slaGmst(mjd) - lon);
    }
}

TEST(LocalSidereal, FartherWestIsEarlier)
{
    const TimePoint t = AtSeconds(1718939865.25);
    const PositionOnEarth west(Radians(1.5), Radians(0.3), 0.0);
    const PositionOnEarth east(Radians(-0.5), Radians(0.3), 0.0);
    const double lw = ToLocalSidereal(t, false, west).Get();
    const double le = ToLocalSidereal(t, false, east).Get();
    EXPECT_LT(lw, le);
    // The longitudes differ by 1.5 - (-0.5) = 2 rad. The plain comparison and subtraction work
    // because neither result is reduced to one turn; with a reduction, the two could fall on
    // opposite sides of a wrap.
    EXPECT_NEAR(le - lw, 2.0, 1e-14);
}

// ---- positions, texts --------------------------------------------------------------------------

TEST(Positions, StoredUnchangedAndAzimuthConventions)
{
    // Both values lie outside the usual ranges, above 2pi and below -pi/2, to show that the
    // constructor neither wraps nor rejects them.
    const EquatorialPosition e(Radians(7.0), Radians(-2.0));
    EXPECT_EQ(e.GetRa().Get(), 7.0);
    EXPECT_EQ(e.GetDec().Get(), -2.0);
    const HorizonPositionYent h(Radians(-0.1), Radians(3 * kPi / 2));
    EXPECT_EQ(h.GetAlt().Get(), -0.1);
    EXPECT_EQ(h.GetAz().Get(), 3 * kPi / 2);
    // The north-based azimuth is pi minus the south-based one: pi - 3pi/2 = -pi/2. Callers that
    // need 0 to 2pi must normalise it themselves.
    EXPECT_EQ(h.GetAzSlalib().Get(), -kPi / 2); // not normalised
    EXPECT_EQ(HorizonPositionYent(Radians(0), Radians(0)).GetAzSlalib().Get(), kPi);
    EXPECT_EQ(kSouthSite.GetLongitude().Get(), 1.2250752253745527);
    EXPECT_EQ(kSouthSite.GetLatitude().Get(), -0.42916442029356683);
    EXPECT_EQ(kSouthSite.GetHeight(), 3050.0);
}

TEST(Positions, AngularDistances)
{
    EXPECT_NEAR(EquatorialPosition(Radians(0), Radians(0))
                    .GetAngle(EquatorialPosition(Radians(kPi / 2), Radians(0)))
                    .Get(),
                kPi / 2, 1e-15);
    EXPECT_NEAR(EquatorialPosition(Radians(1.0), Radians(-0.5))
                    .GetAngle(EquatorialPosition(Radians(1.0), Radians(0.5)))
                    .Get(),
                1.0, 1e-15);
    // The south-based azimuth gives the same distance as the north-based one.
    const HorizonPositionYent a(Radians(0.3), Radians(0.4)), b(Radians(1.1), Radians(5.0));
    // The reference is computed from north-based azimuths while GetAngle works on the south-based
    // ones, so the two agree only if the mirroring keeps distances.
    const double expected = Separation(a.GetAzSlalib().Get(), a.GetAlt().Get(),
                                       b.GetAzSlalib().Get(), b.GetAlt().Get());
    EXPECT_NEAR(a.GetAngle(b).Get(), expected, 1e-15);
    EXPECT_NEAR(b.GetAngle(a).Get(), expected, 1e-15);
}

TEST(Texts, ExactForms)
{
    EXPECT_EQ(Text(HorizonPositionYent(Radians(kPi / 4), PI_RAD)),
              "{alt = 45 [deg], az = 180 [deg]}");
    // Ten significant digits, without trailing zeros in the default notation. The spacing differs
    // between "lon= " and "lat=", and the comparison holds the operator to it character by
    // character.
    EXPECT_EQ(Text(kSouthSite), "{lon= 1.225075225 [rad], lat=-0.4291644203 [rad], h=3050 [m]}");
    EXPECT_EQ(Text(EquatorialPosition(Radians(1.0), Radians(-0.5))),
              "{ra = 57.29577951 [deg], dec = -28.64788976 [deg]}");
}

TEST(Texts, StreamKeepsItsOwnSettings)
{
    std::ostringstream os;
    os.setf(std::ios::fixed, std::ios::floatfield);
    os.precision(3);
    // The trailing 1.0 is written after the operator has returned, so its three decimals show that
    // flags and precision are both back.
    os << HorizonPositionYent(Radians(kPi / 4), PI_RAD) << ' ' << 1.0;
    // Precision 10 inside, in the stream's own (fixed) notation; 3 again afterwards.
    EXPECT_EQ(os.str(), "{alt = 45.0000000000 [deg], az = 180.0000000000 [deg]} 1.000");
    EXPECT_EQ(os.precision(), 3);
    EXPECT_TRUE(os.flags() & std::ios::fixed);
}

// A stream buffer that fails on the first write of a digit.
class FailingBuf : public std::streambuf
{
protected:
    // No put area is ever set, so every character arrives here. Non-digits are accepted and
    // dropped, which lets "{ra = " through and makes the failure happen at the number, after the
    // operator has already changed the precision.
    int_type overflow(int_type c) override
    {
        if (c >= '0' && c <= '9') {
            throw std::runtime_error("device gone");
        }
        return c;
    }
};

TEST(Texts, SettingsRestoredWhenWritingThrows)
{
    FailingBuf buf;
    std::ostream os(&buf);
    // With badbit in the exception mask the stream passes the buffer's exception on. Without it
    // the inserter would swallow the exception and only set the bit, and the operator would never
    // be left by unwinding.
    os.exceptions(std::ios::badbit);
    os.precision(4);
    os.setf(std::ios::scientific, std::ios::floatfield);
    EXPECT_ANY_THROW(os << EquatorialPosition(Radians(1.0), Radians(0.5)));
    // 4 and not 10: the saver's destructor ran while the exception unwound the operator.
    EXPECT_EQ(os.precision(), 4);
    EXPECT_TRUE(os.flags() & std::ios::scientific);
}

// ---- stations ----------------------------------------------------------------------------------

TEST(Station, KnownIdentifier)
{
    char id[11] = "DESERT";
    char name[41] = {};
    double w = 0, p = 0, h = 0;
    // The expected site is read straight from slaObs, so no coordinates are written into the test.
    // Equality is exact because the lookup passes longitude, latitude and height through without
    // conversion.
    slaObs(0, id, name, &w, &p, &h);
    const PositionOnEarth site(std::string("DESERT"));
    EXPECT_EQ(site.GetLongitude().Get(), w);
    EXPECT_EQ(site.GetLatitude().Get(), p);
    EXPECT_EQ(site.GetHeight(), h);
    EXPECT_GT(w, 0.0); // west of Greenwich
}

TEST(Station, LongIdentifierLookedUpByItsFirstTen)
{
    // This identifier is exactly ten characters long, the most that LookUpStation copies. The
    // longer one is cut to the same ten and must find the same station.
    const PositionOnEarth full(std::string("NORTHCOAST"));
    const PositionOnEarth longer(std::string("NORTHCOAST-EXTENSION"));
    EXPECT_EQ(longer.GetLongitude().Get(), full.GetLongitude().Get());
    EXPECT_EQ(longer.GetLatitude().Get(), full.GetLatitude().Get());
    EXPECT_EQ(longer.GetHeight(), full.GetHeight());
}

TEST(Station, UnknownIdentifierThrowsWithTheWholeText)
{
    for (const std::string id : {"NOWHERE", "", "UNKNOWN-STATION-NAME-42"}) {
        try {
            PositionOnEarth site(id);
            // Reached only if the constructor returned. The failure is non-fatal, so the remaining
            // identifiers are still tried.
            ADD_FAILURE() << "no exception for '" << id << "'";
        } catch (const PosAstroException& e) {
            // The message quotes the caller's full string, although for the longest identifier
            // only "UNKNOWN-ST" was looked up.
            EXPECT_EQ(std::string(e.what()), "Invalid station ID '" + id + "'");
        }
    }
}

// ---- azimuth turns
// -------------------------------------------------------------------------------

struct TurnCase
{
    const char* label;
    double hour_angle; // the position is put at this hour angle at the test instant
    double dec;
    double expected_az; // from south
};

void PrintTo(const TurnCase& c, std::ostream* os)
{
    *os << "hour angle " << c.hour_angle << ", dec " << c.dec << " -> az " << c.expected_az;
}

class AzimuthTurn : public ::testing::TestWithParam<TurnCase>
{
};

TEST_P(AzimuthTurn, NorthBasedBecomesSouthBased)
{
    const TurnCase& c = GetParam();
    const PositionOnEarth site(Radians(0.4), Radians(30 * kDeg), 100.0);
    const TimePoint t = AtSeconds(1718939865.25);
    const double lst = ToLocalSidereal(t, false, site).Get();
    // The function computes lst - ra, so passing lst - hour_angle gives the wanted hour angle
    // back. This needs the same site, instant and precision flag as the sidereal time above.
    const HorizonPositionYent h =
        EquatorialToHorizontal(Radians(lst - c.hour_angle), Radians(c.dec), t, false, site);
    // A plain difference, not one modulo a turn: for SouthToZero an azimuth just below 2pi would
    // be the right direction but would fail here.
    EXPECT_NEAR(h.GetAz().Get(), c.expected_az, 1e-12);
    EXPECT_GE(h.GetAz().Get(), 0.0);
    EXPECT_LT(h.GetAz().Get(), kTwoPi);
}

// At latitude 30 degrees, declination -10 crosses the meridian in the south, north-based pi,
// giving pi - pi = 0; declination 60 crosses it in the north, giving pi - 0 = pi. East keeps its
// number, pi - pi/2 = pi/2. West gives pi - 3pi/2 = -pi/2, which normalises to 3pi/2.
INSTANTIATE_TEST_SUITE_P(Cardinal, AzimuthTurn,
                         ::testing::Values(TurnCase{"SouthToZero", 0.0, -10 * kDeg, 0.0},
                                           TurnCase{"NorthToPi", 0.0, 60 * kDeg, kPi},
                                           TurnCase{"EastStays", -kPi / 2, 0.0, kPi / 2},
                                           TurnCase{"WestStays", kPi / 2, 0.0, 3 * kPi / 2}),
                         [](const ::testing::TestParamInfo<TurnCase>& p) {
                             return std::string(p.param.label);
                         });

// ---- conversions over a table of sites, times and positions -------------------------------------

struct Site
{
    const char* label;
    // Longitude and latitude in radians, longitude positive to the west, and height in metres.
    double lon, lat, h;
};
const Site kSites[] = {
    {"SouthDesert", 1.2250752253745527, -0.42916442029356683, 3050.0},
    {"NorthEast", -0.3, 0.9, 400.0},
    {"Equator", 1.4, 0.0, 2750.0},
    {"NearSouthPole", -2.1, -1.3, 3100.0},
    {"NorthWest", 2.7, 0.34, 4100.0},
};

// The tables below are combined into hundreds of cases: each part prints its label only, so that
// a case reads "(SouthDesert, J2000Noon, Meridian)"; the numbers are in the tables.
void PrintTo(const Site& s, std::ostream* os)
{
    *os << s.label;
}

// Instants in seconds from the Unix epoch: before it, on whole and fractional seconds, and past
// the end of 32-bit seconds.
struct Instant
{
    const char* label;
    double seconds;
};
// 2147483648.5 is 2^31 + 0.5, just past the largest signed 32-bit count of seconds. The negative
// entry makes the date code round down before the epoch.
const Instant kInstants[] = {
    {"UnixEpoch", 0.0},
    {"J2000Noon", 946728000.0},
    {"June2024Fractional", 1718939865.123456789},
    {"July1969", -14182940.0},
    {"Past2038Rollover", 2147483648.5},
};

void PrintTo(const Instant& t, std::ostream* os)
{
    *os << t.label;
}

struct EqCase
{
    const char* label;
    // The marker has to be tested with isnan, since NaN is unequal even to itself.
    double hour_angle; // NaN: use ra instead
    double ra;
    double dec;
};

void PrintTo(const EqCase& c, std::ostream* os)
{
    *os << c.label;
}

// Where an hour angle is given, the fixture ignores the ra column; ComputeAll does the reverse and
// reads only ra and dec. The rows put positions on the meridian on both sides of the zenith, at
// and beside the poles, and at both ends of the right ascension range.
const EqCase kEquatorial[] = {
    {"Meridian", 0.0, 0.0, -0.2},
    {"MeridianNorth", 0.0, 0.0, 0.8},
    {"NorthPole", std::nan(""), 1.0, kPi / 2},
    {"SouthPole", std::nan(""), 4.0, -kPi / 2},
    {"NearNorthPole", 2.0, 0.0, kPi / 2 - 1e-7},
    {"EastRising", -1.7, 0.0, 0.1},
    {"WestSetting", 1.9, 0.0, -0.3},
    {"AntiMeridian", kPi, 0.0, -0.6},
    {"RaZero", std::nan(""), 0.0, 0.05},
    {"RaNearTwoPi", std::nan(""), kTwoPi - 1e-9, -1.0},
};

struct HorCase
{
    const char* label;
    double alt, az;
};

void PrintTo(const HorCase& c, std::ostream* os)
{
    *os << c.label;
}

// At Zenith and Nadir the azimuth has no meaning, so its value there is arbitrary and the checks
// must not depend on getting it back.
const HorCase kHorizontal[] = {
    {"HorizonSouth", 0.0, 0.0},        {"HorizonEast", 0.0, kPi / 2}, {"HorizonNorth", 0.0, kPi},
    {"HorizonWest", 0.0, 3 * kPi / 2}, {"Zenith", kPi / 2, 1.0},      {"Nadir", -kPi / 2, 2.0},
    {"BelowHorizon", -0.4, 5.5},       {"HighNorthWest", 1.3, 3.9},   {"LowSouthEast", 0.05, 0.7},
};

// Site, instant and position: "SouthDesert_J2000Noon_Meridian".
template <typename Position> std::string CaseName(const std::tuple<Site, Instant, Position>& c)
{
    // Any position type with a label member works. The labels within each table are distinct, so
    // every combination gets a name of its own.
    return std::string(std::get<0>(c).label) + "_" + std::get<1>(c).label + "_" +
           std::get<2>(c).label;
}

class EquatorialConversion : public ::testing::TestWithParam<std::tuple<Site, Instant, EqCase>>
{
protected:
    // Turns one table row into a position at the instant under test. Right ascension is lst -
    // hour_angle folded into 0 to 2pi, using mean sidereal time because the converter uses it too;
    // apparent time would shift the hour angle slightly.
    void SetUp() override
    {
        const Site& s = std::get<0>(GetParam());
        m_site = PositionOnEarth(Radians(s.lon), Radians(s.lat), s.h);
        m_time = AtSeconds(std::get<1>(GetParam()).seconds);
        const EqCase& c = std::get<2>(GetParam());
        const double lst = ToLocalSidereal(m_time, false, m_site).Get();
        m_ra =
            std::isnan(c.hour_angle) ? c.ra : Normalize(Radians(lst - c.hour_angle), PI_RAD).Get();
        m_dec = c.dec;
    }
    PositionOnEarth m_site{Radians(0), Radians(0), 0};
    TimePoint m_time;
    double m_ra = 0;
    double m_dec = 0;
};

TEST_P(EquatorialConversion, RoundTrip)
{
    const HorizonEquatorialConverter conv(m_site);
    const HorizonPositionYent h =
        conv.EquatorialToHorizontal(EquatorialPosition(Radians(m_ra), Radians(m_dec)), m_time);
    EXPECT_GE(h.GetAz().Get(), 0.0);
    EXPECT_LT(h.GetAz().Get(), kTwoPi);
    // Going back at the same instant uses the same sidereal time, so its model cancels out and
    // only errors of the two rotations remain.
    const EquatorialPosition back = conv.HorizontalToEquatorial(h, m_time);
    EXPECT_GE(back.GetRa().Get(), 0.0);
    EXPECT_LT(back.GetRa().Get(), kTwoPi);
    EXPECT_NEAR(back.GetDec().Get(), m_dec, 1e-12);
    EXPECT_LT(Separation(back.GetRa().Get(), back.GetDec().Get(), m_ra, m_dec), 1e-12);
    // Right ascension is undefined at the poles and ill-conditioned near them: compare it as an
    // arc on the sky.
    EXPECT_NEAR(AngleDiff(back.GetRa().Get(), m_ra) * std::cos(m_dec), 0.0, 1e-12);
}

TEST_P(EquatorialConversion, AgreesWithErfaOnTheSameSiderealTime)
{
    const double lst = ToLocalSidereal(m_time, false, m_site).Get();
    double az_north = 0, el = 0;
    // ERFA receives the hour angle directly, so a disagreement points to the rotation or the
    // azimuth convention and not to the sidereal time.
    eraHd2ae(lst - m_ra, m_dec, m_site.GetLatitude().Get(), &az_north, &el);
    const HorizonPositionYent h =
        EquatorialToHorizontal(Radians(m_ra), Radians(m_dec), m_time, false, m_site);
    EXPECT_NEAR(h.GetAlt().Get(), el, 1e-9);
    // The distance on the sky stays meaningful at the zenith, so it is checked for every case,
    // unlike the azimuth below.
    EXPECT_LT(Separation(h.GetAzSlalib().Get(), h.GetAlt().Get(), az_north, el), 1e-9);
    if (std::fabs(el) < kPi / 2 - 1e-6) { // azimuth is undefined at the zenith
        EXPECT_NEAR(AngleDiff(h.GetAz().Get(), kPi - az_north), 0.0, 1e-9);
    }
    // The converter always uses mean sidereal time: it matches the free function exactly.
    const HorizonPositionYent viaConverter =
        HorizonEquatorialConverter(m_site).EquatorialToHorizontal(
            EquatorialPosition(Radians(m_ra), Radians(m_dec)), m_time);
    EXPECT_EQ(viaConverter.GetAlt().Get(), h.GetAlt().Get());
    EXPECT_EQ(viaConverter.GetAz().Get(), h.GetAz().Get());
}

INSTANTIATE_TEST_SUITE_P(Table, EquatorialConversion,
                         ::testing::Combine(::testing::ValuesIn(kSites),
                                            ::testing::ValuesIn(kInstants),
                                            ::testing::ValuesIn(kEquatorial)),
                         [](const auto& p) { return CaseName(p.param); });

// Needs no SetUp, because a horizontal position can be used as it stands without sidereal time.
// Five sites, five instants and nine positions make 225 cases.
class HorizontalConversion : public ::testing::TestWithParam<std::tuple<Site, Instant, HorCase>>
{
};

TEST_P(HorizontalConversion, RoundTripAndAgreesWithErfa)
{
    const Site& s = std::get<0>(GetParam());
    const PositionOnEarth site(Radians(s.lon), Radians(s.lat), s.h);
    const TimePoint t = AtSeconds(std::get<1>(GetParam()).seconds);
    const HorCase& c = std::get<2>(GetParam());
    const HorizonEquatorialConverter conv(site);

    const EquatorialPosition e =
        conv.HorizontalToEquatorial(HorizonPositionYent(Radians(c.alt), Radians(c.az)), t);
    double ha = 0, dec = 0;
    // pi - az turns the table's south-based azimuth into ERFA's north-based one. HorizonWest
    // becomes -pi/2, the same direction as 3pi/2, so no normalising is needed.
    eraAe2hd(kPi - c.az, c.alt, s.lat, &ha, &dec);
    const double lst = ToLocalSidereal(t, false, site).Get();
    EXPECT_NEAR(e.GetDec().Get(), dec, 1e-9);
    // lst - ha may lie outside 0 to 2pi. Separation takes only sines and cosines of it, so whole
    // turns do not matter.
    EXPECT_LT(Separation(e.GetRa().Get(), e.GetDec().Get(), lst - ha, dec), 1e-9);

    const HorizonPositionYent back = conv.EquatorialToHorizontal(e, t);
    EXPECT_NEAR(back.GetAlt().Get(), c.alt, 1e-12);
    EXPECT_LT(Separation(back.GetAz().Get(), back.GetAlt().Get(), c.az, c.alt), 1e-12);
    EXPECT_GE(back.GetAz().Get(), 0.0);
    EXPECT_LT(back.GetAz().Get(), kTwoPi);
    // The cosine weights the azimuth error as an arc on the sky: fully at the horizon and next to
    // nothing at the zenith, where any azimuth is acceptable.
    EXPECT_NEAR(AngleDiff(back.GetAz().Get(), c.az) * std::cos(c.alt), 0.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Table, HorizontalConversion,
                         ::testing::Combine(::testing::ValuesIn(kSites),
                                            ::testing::ValuesIn(kInstants),
                                            ::testing::ValuesIn(kHorizontal)),
                         [](const auto& p) { return CaseName(p.param); });

TEST(Performance, ConversionPathsAllocateNothing)
{
    const HorizonEquatorialConverter conv(kSouthSite);
    const TimePoint t = AtSeconds(1718939865.25);
    double sink = 0.0;
    sink += ToModifiedJulianDate(t); // first calls may set up the C library's time zone state
    // The count covers the whole process, so nothing else may allocate between here and the check
    // after the loop.
    const long before = AllocationCount();
    for (int i = 0; i < 100; ++i) {
        // Hourly steps over 100 hours cross several midnights, so the calendar path runs with
        // different dates.
        const TimePoint ti = t + std::chrono::seconds(i * 3600);
        const HorizonPositionYent h =
            conv.EquatorialToHorizontal(EquatorialPosition(Radians(0.01 * i), Radians(-0.3)), ti);
        const EquatorialPosition e = conv.HorizontalToEquatorial(h, ti);
        // Summing the results into sink, which is checked at the end, keeps the calls from being
        // optimised away. The converter uses only mean sidereal time, so the free functions are
        // called with true to cover the high-precision path as well.
        sink +=
            h.GetAngle(h).Get() + e.GetAngle(e).Get() + ToLocalSidereal(ti, true, kSouthSite).Get();
        sink += EquatorialToHorizontal(e.GetRa(), e.GetDec(), ti, true, kSouthSite).GetAz().Get();
    }
    EXPECT_EQ(AllocationCount() - before, 0);
    EXPECT_TRUE(std::isfinite(sink));
    // The counter does see allocations: a failure path makes some.
    EXPECT_THROW(PositionOnEarth(std::string("NOWHERE")), PosAstroException);
    EXPECT_GT(AllocationCount() - before, 0);
}

// ---- many threads ------------------------------------------------------------------------------

// Everything one thread computes from the tables, as raw doubles.
std::vector<double> ComputeAll()
{
    // Values are appended in a fixed order, so two runs can be compared as whole vectors.
    std::vector<double> out;
    for (const Site& s : kSites) {
        const PositionOnEarth site(Radians(s.lon), Radians(s.lat), s.h);
        const HorizonEquatorialConverter conv(site);
        for (const Instant& instant : kInstants) {
            const TimePoint t = AtSeconds(instant.seconds);
            out.push_back(ToModifiedJulianDate(t));
            out.push_back(ToLocalSidereal(t, true, site).Get());
            for (const EqCase& c : kEquatorial) {
                // hour_angle is left out on purpose: its NaN entries would reach the output, and a
                // vector holding NaN never equals another, which would report a mismatch in every
                // round.
                const EquatorialPosition e(Radians(c.ra + 0.1), Radians(c.dec));
                const HorizonPositionYent h = conv.EquatorialToHorizontal(e, t);
                const EquatorialPosition back = conv.HorizontalToEquatorial(h, t);
                out.insert(out.end(), {h.GetAlt().Get(), h.GetAz().Get(), back.GetRa().Get(),
                                       back.GetDec().Get()});
                out.push_back(e.GetAngle(back).Get());
                out.push_back(h.GetAngle(HorizonPositionYent(Radians(0.2), Radians(1.0))).Get());
            }
        }
    }
    // Brings the station lookup, another user of the shared lock, into the mix.
    out.push_back(PositionOnEarth(std::string("PLAINS")).GetLatitude().Get());
    return out;
}

TEST(Concurrency, ManyThreadsGiveTheSameResultsAsOne)
{
    // Computed before any thread starts, so nothing can interfere with the reference.
    const std::vector<double> reference = ComputeAll();
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // An exception that leaves a thread function ends the process, so it is caught and
            // counted, and the test fails in the ordinary way.
            try {
                for (int r = 0; r < kRounds; ++r) {
                    // Exact comparison is right here: each run does the same operations in the
                    // same order, so any difference means that threads disturbed one another.
                    if (ComputeAll() != reference) {
                        ++mismatches;
                    }
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    // The threads hold references to the reference vector and the counters, so all must be joined
    // before these go out of scope and before the counters are read.
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
