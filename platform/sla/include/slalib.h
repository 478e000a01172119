// slalib.h: the positional-astronomy C routines the toolkit calls, with their classic C
// signatures. Angles are radians, dates are modified Julian dates (JD - 2400000.5).
//
// Every routine is reentrant: none keeps state between calls, so callers may serialise them
// or not as they see fit.
#ifndef PLATFORM_SLA_SLALIB_H
#define PLATFORM_SLA_SLALIB_H

#ifdef __cplusplus
extern "C" {
#endif

/// Modified Julian date at 0 h of a Gregorian calendar date.
/// \param iy year (-4699 or later), \param im month 1..12, \param id day of month.
/// \param djm out: the date; \param j out: status 0 success, 1 bad year (date not computed),
/// 2 bad month (date not computed), 3 bad day (date computed anyway).
void slaCldj(int iy, int im, int id, double* djm, int* j);

/// Greenwich mean sidereal time (IAU 1982 model) in [0, 2pi) for a UT1 modified Julian date.
double slaGmst(double ut1);

/// Equation of the equinoxes (IAU 1994 model) in radians for a modified Julian date
/// (TDB strictly; UT or TT differ negligibly here).
double slaEqeqx(double date);

/// Hour angle and declination to azimuth (from north through east, in [0, 2pi)) and
/// elevation, for an observer at geodetic latitude \p phi.
void slaDe2h(double ha, double dec, double phi, double* az, double* el);

/// Azimuth (from north through east) and elevation to hour angle (in (-pi, pi]) and
/// declination: the inverse of slaDe2h.
void slaDh2e(double az, double el, double phi, double* ha, double* dec);

/// Great-circle distance in [0, pi] between the spherical positions (a1, b1) and (a2, b2),
/// each a longitude-like and a latitude-like angle.
double slaDsep(double a1, double b1, double a2, double b2);

/// Observatory parameters.
/// \param n 0 (or less): look the observatory up by the identifier \p c; n >= 1: the n-th
///        observatory of the table, whose identifier is written into \p c (11 bytes).
/// \param c identifier, at most 10 significant characters, NUL terminated.
/// \param name out: the observatory's name, at most 40 characters and a NUL (41 bytes);
///        "?" when the identifier is unknown or n is past the end of the table, in which case
///        \p w, \p p and \p h are left unchanged.
/// \param w out: longitude in radians, positive towards the west.
/// \param p out: geodetic latitude in radians. \param h out: height above sea level, metres.
void slaObs(int n, char* c, char* name, double* w, double* p, double* h);

#ifdef __cplusplus
}
#endif

#endif
