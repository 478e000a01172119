#include "quorin/astrel/posastro"

#include "slalib.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

// Compile-time proof that the lock needs no constructor at start-up, so that it is usable
// from static initialisers of other libraries.
#if defined(__clang__)
#define ASTREL_CONSTINIT [[clang::require_constant_initialization]]
#elif defined(__GNUC__) && __GNUC__ >= 10
#define ASTREL_CONSTINIT __constinit
#else
#define ASTREL_CONSTINIT
#endif

namespace quorin::astrel
{

namespace
{

// Serialises every call into the astronomy routines, from every thread of the process.
// Recursive because the sidereal-time and conversion paths hold it while calling functions
// that take it again.
ASTREL_CONSTINIT std::recursive_mutex slalib_mutex;

using SlalibLock = std::lock_guard<std::recursive_mutex>;
using Degrees = detail::Angle<detail::DegreesTraits>;

constexpr double kTwoPi = Radians::FULL_CIRCLE;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// Quotient rounded toward minus infinity (the divisor is positive).
constexpr std::int64_t FloorDiv(std::int64_t n, std::int64_t d)
{
    const std::int64_t q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

// Puts a stream's flags and precision back however the writer leaves.
class StreamStateSaver
{
public:
    explicit StreamStateSaver(std::ostream& os)
        : m_os(os), m_flags(os.flags()), m_precision(os.precision())
    {
    }
    ~StreamStateSaver()
    {
        m_os.flags(m_flags);
        m_os.precision(m_precision);
    }
    StreamStateSaver(const StreamStateSaver&) = delete;
    StreamStateSaver& operator=(const StreamStateSaver&) = delete;

private:
    std::ostream& m_os;
    std::ios_base::fmtflags m_flags;
    std::streamsize m_precision;
};

constexpr std::streamsize kTextPrecision = 10;

PositionOnEarth LookUpStation(const std::string& station_id)
{
    char id[11] = {};
    station_id.copy(id, 10); // at most 10 characters: the buffer stays terminated
    char name[41] = {};
    double west = 0.0;
    double latitude = 0.0;
    double height = 0.0;
    {
        SlalibLock lock(slalib_mutex);
        slaObs(0, id, name, &west, &latitude, &height);
    }
    if (name[0] == '?') {
        throw PosAstroException("Invalid station ID '" + station_id + "'");
    }
    return PositionOnEarth(Radians(west), Radians(latitude), height);
}

} // namespace

PosAstroException::PosAstroException(const std::string& what) : std::runtime_error(what) {}
PosAstroException::PosAstroException(const char* what) : std::runtime_error(what) {}
PosAstroException::~PosAstroException() = default;

Radians Normalize(const Radians& angle, const Radians& center) noexcept
{
    const double k = std::floor(((PI_RAD.Get() + angle.Get()) - center.Get()) / kTwoPi);
    double result = angle.Get() - k * kTwoPi;
    // Rounding in the quotient can pick the neighbouring turn for an angle within an ulp or so
    // of a bound (a target due south came out at 2pi instead of 0, one full turn away for the
    // axes). Move such a result back into the half-open range; one that still rounds onto the
    // upper bound is the lower bound of the same direction.
    const double lower = center.Get() - PI_RAD.Get();
    const double upper = center.Get() + PI_RAD.Get();
    if (result >= upper) {
        result -= kTwoPi;
    } else if (result < lower) {
        result += kTwoPi;
    }
    if (result >= upper || result < lower) {
        result = lower;
    }
    return Radians(result);
}

Radians EquatorialPosition::GetAngle(const EquatorialPosition& other) const
{
    SlalibLock lock(slalib_mutex);
    return Radians(slaDsep(m_ra.Get(), m_dec.Get(), other.m_ra.Get(), other.m_dec.Get()));
}

Radians HorizonPositionYent::GetAngle(const HorizonPositionYent& other) const
{
    // South-based azimuths: the reflection to north-based ones leaves distances unchanged.
    SlalibLock lock(slalib_mutex);
    return Radians(slaDsep(m_az.Get(), m_alt.Get(), other.m_az.Get(), other.m_alt.Get()));
}

PositionOnEarth::PositionOnEarth(const std::string& station_id)
    : PositionOnEarth(LookUpStation(station_id))
{
}

std::ostream& operator<<(std::ostream& os, const EquatorialPosition& pos)
{
    StreamStateSaver saver(os);
    os << "{ra = ";
    os.precision(kTextPrecision);
    os << Degrees(pos.GetRa()).Get() << " [deg], "
       << "dec = " << Degrees(pos.GetDec()).Get() << " [deg]}";
    return os;
}

std::ostream& operator<<(std::ostream& os, const HorizonPositionYent& pos)
{
    StreamStateSaver saver(os);
    os << "{alt = ";
    os.precision(kTextPrecision);
    os << Degrees(pos.GetAlt()).Get() << " [deg], "
       << "az = " << Degrees(pos.GetAz()).Get() << " [deg]}";
    return os;
}

std::ostream& operator<<(std::ostream& os, const PositionOnEarth& site)
{
    StreamStateSaver saver(os);
    os << "{lon= ";
    os.precision(kTextPrecision);
    os << site.GetLongitude().Get() << " [rad], "
       << "lat=" << site.GetLatitude().Get() << " [rad], "
       << "h=" << site.GetHeight() << " [m]}";
    return os;
}

double ToModifiedJulianDate(const TimePoint& time_ut)
{
    const std::int64_t nanos = time_ut.time_since_epoch().count();
    // Whole seconds rounded down, like the day remainder below, so that an instant in the last
    // second before a midnight ahead of the epoch keeps its own day.
    const auto seconds = static_cast<std::time_t>(FloorDiv(nanos, kNanosPerSecond));
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        throw PosAstroException("Invalid input to gmtime_r");
    }
    double day = 0.0;
    {
        SlalibLock lock(slalib_mutex);
        int status = 0;
        slaCldj(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, &day, &status);
        if (status != 0) {
            throw PosAstroException("Invalid input to slaCldj, error code is " +
                                    std::to_string(status));
        }
    }
    const std::int64_t into_day = nanos - FloorDiv(nanos, kNanosPerDay) * kNanosPerDay;
    return day + static_cast<double>(into_day) / 8.64e13;
}

Radians ToLocalSidereal(const TimePoint& time_ut1, bool high_precision,
                        const PositionOnEarth& site_pos)
{
    SlalibLock lock(slalib_mutex);
    const double mjd = ToModifiedJulianDate(time_ut1);
    double sidereal = slaGmst(mjd);
    if (high_precision) {
        sidereal += slaEqeqx(mjd);
    }
    return Radians(sidereal - site_pos.GetLongitude().Get());
}

HorizonPositionYent EquatorialToHorizontal(const Radians& ra, const Radians& dec,
                                           const TimePoint& time_ut1, bool high_precision,
                                           const PositionOnEarth& site_pos)
{
    const Radians lst = ToLocalSidereal(time_ut1, high_precision, site_pos);
    const double hour_angle = lst.Get() - ra.Get();
    SlalibLock lock(slalib_mutex);
    double az_north = 0.0;
    double elevation = 0.0;
    slaDe2h(hour_angle, dec.Get(), site_pos.GetLatitude().Get(), &az_north, &elevation);
    return HorizonPositionYent(Radians(elevation),
                               Normalize(Radians(PI_RAD.Get() - az_north), PI_RAD));
}

HorizonEquatorialConverter::HorizonEquatorialConverter(const PositionOnEarth& site_pos,
                                                       log4cplus::Logger logger)
    : m_site_pos(site_pos), m_high_precision(false), m_logger(std::move(logger))
{
}

HorizonEquatorialConverter::HorizonEquatorialConverter(const PositionOnEarth& site_pos)
    : HorizonEquatorialConverter(site_pos, log4cplus::Logger::getInstance(LOG4CPLUS_TEXT(
                                               "quorin.astrel.HorizonEquatorialConverter")))
{
}

HorizonPositionYent
HorizonEquatorialConverter::EquatorialToHorizontal(const EquatorialPosition& equat_pos,
                                                   const TimePoint& time_ut1) const
{
    return astrel::EquatorialToHorizontal(equat_pos.GetRa(), equat_pos.GetDec(), time_ut1,
                                          m_high_precision, m_site_pos);
}

EquatorialPosition
HorizonEquatorialConverter::HorizontalToEquatorial(const HorizonPositionYent& horiz_pos,
                                                   const TimePoint& time_ut1) const
{
    SlalibLock lock(slalib_mutex);
    double hour_angle = 0.0;
    double dec = 0.0;
    slaDh2e(horiz_pos.GetAzSlalib().Get(), horiz_pos.GetAlt().Get(), m_site_pos.GetLatitude().Get(),
            &hour_angle, &dec);
    const Radians lst = ToLocalSidereal(time_ut1, m_high_precision, m_site_pos);
    return EquatorialPosition(Normalize(Radians(lst.Get() - hour_angle), PI_RAD), Radians(dec));
}

} // namespace quorin::astrel
