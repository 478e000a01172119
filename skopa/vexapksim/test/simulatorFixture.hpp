// Test support: the simulator's data context on a private online-database store, with or
// without its two publishers (on free ports, mirrored into private points).
#ifndef SKOPA_VEXAPKSIM_TEST_SIMULATORFIXTURE_HPP
#define SKOPA_VEXAPKSIM_TEST_SIMULATORFIXTURE_HPP

#include <fenno/dorsk/tirelAdapter.hpp>

#include <memory>
#include <string>
#include <vector>

#include "dataContext.hpp"
#include "tirelInterface.hpp"

namespace vexapktest
{

/// One simulator data context over a fresh private store. The configuration's default log file
/// goes into the store's temporary folder, not the test's working folder.
class Simulator
{
public:
    /// \p publish: Init the publishing interface on free ports with two fresh mirror points.
    explicit Simulator(bool publish = false);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    quorin::vexapk::DataContext& Data() { return *m_data; }
    quorin::vexapk::TirelInterface& Tirel() { return *m_tirel; }
    const std::string& Prefix() const { return m_prefix; }
    const std::string& TargetTopic() const { return m_targetTopic; }
    const std::string& CurrentTopic() const { return m_currentTopic; }
    const std::string& TargetMirror() const { return m_targetMirror; }
    const std::string& CurrentMirror() const { return m_currentMirror; }

    /// The value of a mirror point.
    static std::vector<double> Mirrored(const std::string& uri);

private:
    std::string m_previousDir;
    std::unique_ptr<quorin::vexapk::Config> m_config;
    fenno::dorsk::TirelAdapter m_adapter;
    std::string m_prefix;
    std::string m_targetTopic;
    std::string m_currentTopic;
    std::string m_targetMirror;
    std::string m_currentMirror;
    std::unique_ptr<quorin::vexapk::TirelInterface> m_tirel;
    std::unique_ptr<quorin::vexapk::DataContext> m_data;
};

/// A horizontal position, radians.
inline quorin::astrel::HorizonPositionYent AltAz(double alt, double az)
{
    return quorin::astrel::HorizonPositionYent(quorin::astrel::Radians(alt),
                                               quorin::astrel::Radians(az));
}

/// An equatorial position, radians.
inline quorin::astrel::EquatorialPosition RaDec(double ra, double dec)
{
    return quorin::astrel::EquatorialPosition(quorin::astrel::Radians(ra),
                                              quorin::astrel::Radians(dec));
}

/// One arcsecond in radians.
constexpr double ARCSEC = 4.84813681109536e-06;

} // namespace vexapktest

#endif // SKOPA_VEXAPKSIM_TEST_SIMULATORFIXTURE_HPP
