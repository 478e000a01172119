// The control activity of the pointing-kernel simulator: the two simulated axes.
#ifndef SKOPA_VEXAPKSIM_ACTIVITYDOCONTROL_HPP
#define SKOPA_VEXAPKSIM_ACTIVITYDOCONTROL_HPP

#include <fenno/smAdapter.hpp>
#include <fenno/threadActivity.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorin/astrel/posastro"

namespace quorin::vexapk
{

class DataContext;

/// Every 50 ms: derives the horizontal target from a valid equatorial target for the current
/// time, steps both axes toward the horizontal target at no more than 5 degrees per second of
/// elapsed time along the shorter way, and stores target and position in the data context in
/// one step (which publishes them). A cycle overtaken by a command (a move, a stop, a new
/// preset acknowledged while it computed) is dropped and done again with the new targets.
///
/// Each run starts from the data context's current position and, on its first cycle with a
/// valid target, only records the time; so does the first cycle after a period without a
/// valid target, so the axes never jump. A cycle that steps nothing publishes the position
/// the axes stand at, so that the current-position topic carries a sample every cycle. Durations
/// come from the steady clock; the astronomical time from the system clock. Logs on
/// "vexapksim.ActivityDoControl".
class ActivityDoControl : public fenno::ThreadActivity
{
public:
    /// The conversion of an equatorial position at a time to a horizontal position.
    using Converter = std::function<astrel::HorizonPositionYent(const astrel::EquatorialPosition&,
                                                                const astrel::TimePoint&)>;

    /// Converts with the toolkit for the data context's site (mean sidereal time).
    ActivityDoControl(const std::string& id, fenno::SMAdapter& sm, DataContext& data);
    /// Converts with \p convert.
    ActivityDoControl(const std::string& id, fenno::SMAdapter& sm, DataContext& data,
                      Converter convert);
    ~ActivityDoControl() override;

    /// Activity thread: Begin, then Cycle every 50 ms until the stop is requested; then the
    /// horizontal target is no longer valid.
    void Run() override;

    /// Starts the working values again from the data context's current position, with no
    /// previous step.
    void Begin();
    /// One control cycle at astronomical time \p now and steady time \p steady.
    void Cycle(const astrel::TimePoint& now, std::chrono::steady_clock::time_point steady);

    /// One axis's angle after \p step from \p current toward \p target at \p rate (radians per
    /// millisecond) along the shorter way, landing exactly on \p target when less than one step
    /// remains; moved by whole turns into [center - pi, center + pi).
    static astrel::Radians GetNewPos(const astrel::Radians& current, const astrel::Radians& target,
                                     const astrel::Radians& rate, std::chrono::milliseconds step,
                                     const astrel::Radians& center);

    /// 5 degrees per second, in radians per millisecond.
    static constexpr double SPEED_RADIANS_PER_MILLIS = 8.726646259971647e-05;

private:
    const log4cplus::Logger logger;
    [[maybe_unused]] fenno::SMAdapter& sm;
    DataContext& data_context;
    const astrel::Radians speed_radians_per_millis;
    const Converter m_convert;
    // Control thread only.
    astrel::HorizonPositionYent m_previous;
    std::optional<std::chrono::steady_clock::time_point> m_previous_time;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIVITYDOCONTROL_HPP
