// The classic positional-astronomy routines, computed with ERFA where it holds the same model
// and from the rotation formulae where a few lines are clearer than an adapter.
#include "slalib.h"

#include <erfa.h>

#include <cmath>
#include <cstring>
#include <iterator>

namespace
{

constexpr double kMjdZero = 2400000.5; // JD of MJD 0
constexpr double kTwoPi = 6.283185307179586476925287;
constexpr double kDegToRad = 0.017453292519943295769236907684886;

// Years before this are refused (status 1), as the classic routine always did; ERFA itself
// accepts a century earlier.
constexpr int kFirstYear = -4699;

struct Observatory
{
    const char* id;   // at most 10 characters
    const char* name; // at most 40 characters
    double west_deg;  // longitude, positive towards the west
    double lat_deg;   // geodetic latitude
    double height_m;
};

// Our own small site table: enough to exercise both hemispheres, east and west longitudes,
// the equator, high latitude and an identifier of the full 10 characters.
constexpr Observatory kObservatories[] = {
    {"DESERT", "High Desert Ridge Station", 69.25, -23.15, 2890.0},
    {"SUMMIT", "Mid-Ocean Island Summit Station", 156.10, 20.40, 3900.0},
    {"RIDGE", "Atlantic Caldera Rim Station", 18.30, 29.10, 2150.0},
    {"PLAINS", "Southern Plains Station", -148.50, -32.05, 980.0},
    {"ALPINE", "Alpine Col Station", -8.40, 46.10, 3310.0},
    {"EQUATOR", "Equatorial Highland Station", 77.90, 0.0, 2750.0},
    {"PLATEAU", "Polar Plateau Station", -121.80, -76.30, 3100.0},
    {"NORTHCOAST", "Arctic Coast Station", -16.20, 77.70, 450.0},
};

void CopyText(char* dst, const char* src, std::size_t capacity)
{
    std::size_t n = std::strlen(src);
    if (n >= capacity) {
        n = capacity - 1;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void Fill(const Observatory& o, char* name, double* w, double* p, double* h)
{
    CopyText(name, o.name, 41);
    *w = o.west_deg * kDegToRad;
    *p = o.lat_deg * kDegToRad;
    *h = o.height_m;
}

// The rotation between the hour-angle/declination and azimuth/elevation frames is its own
// inverse: the same formula serves both directions.
void Rotate(double lon, double lat, double phi, double* out_lon, double* out_lat)
{
    const double sl = std::sin(lon), cl = std::cos(lon);
    const double sb = std::sin(lat), cb = std::cos(lat);
    const double sp = std::sin(phi), cp = std::cos(phi);
    const double x = -cl * cb * sp + sb * cp;
    const double y = -sl * cb;
    const double z = cl * cb * cp + sb * sp;
    const double r = std::sqrt(x * x + y * y);
    *out_lon = (r == 0.0) ? 0.0 : std::atan2(y, x);
    *out_lat = std::atan2(z, r);
}

} // namespace

extern "C" {

void slaCldj(int iy, int im, int id, double* djm, int* j)
{
    if (iy < kFirstYear) {
        *j = 1;
        return;
    }
    double djm0 = 0.0;
    double mjd = 0.0;
    const int status = eraCal2jd(iy, im, id, &djm0, &mjd);
    // ERFA: -2 bad month (nothing computed), -3 bad day (date computed).
    if (status == -2) {
        *j = 2;
        return;
    }
    *djm = mjd;
    *j = (status == -3) ? 3 : 0;
}

double slaGmst(double ut1)
{
    return eraGmst82(kMjdZero, ut1);
}

double slaEqeqx(double date)
{
    return eraEqeq94(kMjdZero, date);
}

void slaDe2h(double ha, double dec, double phi, double* az, double* el)
{
    double a = 0.0;
    Rotate(ha, dec, phi, &a, el);
    if (a < 0.0) {
        a += kTwoPi;
        // A tiny negative azimuth rounds up to 2pi, which is outside [0, 2pi).
        if (a >= kTwoPi) {
            a = 0.0;
        }
    }
    *az = a;
}

void slaDh2e(double az, double el, double phi, double* ha, double* dec)
{
    Rotate(az, el, phi, ha, dec);
}

double slaDsep(double a1, double b1, double a2, double b2)
{
    return eraSeps(a1, b1, a2, b2);
}

void slaObs(int n, char* c, char* name, double* w, double* p, double* h)
{
    const auto count = static_cast<int>(std::size(kObservatories));
    if (n >= 1) {
        if (n > count) {
            CopyText(name, "?", 41);
            return;
        }
        const Observatory& o = kObservatories[n - 1];
        CopyText(c, o.id, 11);
        Fill(o, name, w, p, h);
        return;
    }
    for (const Observatory& o : kObservatories) {
        // Identifiers have at most 10 significant characters.
        if (std::strncmp(c, o.id, 10) == 0) {
            Fill(o, name, w, p, h);
            return;
        }
    }
    CopyText(name, "?", 41);
}

} // extern "C"
