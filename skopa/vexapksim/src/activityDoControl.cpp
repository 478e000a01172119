/*
 * Simulates the two axes by moving a position toward a target in small timed steps. Each cycle
 * takes one snapshot of the targets, converts an equatorial target for the current time, computes
 * the step of each axis and offers the result to the data context, which refuses it if a command
 * came in between. The working position and time belong to the control thread and advance only
 * when a result is accepted. Begin must run before the first cycle of a run, so that stale working
 * values are not used.
 */
#include "activityDoControl.hpp"

#include <log4cplus/loggingmacros.h>

#include <cmath>
#include <utility>

#include "activityDoInit.hpp"
#include "dataContext.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

using astrel::HorizonPositionYent;
using astrel::Radians;
using std::chrono::milliseconds;

namespace
{

constexpr milliseconds CYCLE_PAUSE{50};

ActivityDoControl::Converter SiteConverter(const astrel::PositionOnEarth& site,
                                           const log4cplus::Logger& logger)
{
    // The converter is built once and kept inside the closure, so a later change of the site in
    // the data context has no effect on it.
    return [converter = astrel::HorizonEquatorialConverter(site, logger)](
               const astrel::EquatorialPosition& position, const astrel::TimePoint& time) {
        return converter.EquatorialToHorizontal(position, time);
    };
}

} // namespace

ActivityDoControl::ActivityDoControl(const std::string& id, fenno::SMAdapter& sm, DataContext& data)
    : ActivityDoControl(id, sm, data,
                        SiteConverter(data.GetSitePosition(), ActivityLogger("ActivityDoControl")))
{
}

ActivityDoControl::ActivityDoControl(const std::string& id, fenno::SMAdapter& sm, DataContext& data,
                                     Converter convert)
    : fenno::ThreadActivity(id), logger(ActivityLogger("ActivityDoControl")), sm(sm),
      data_context(data), speed_radians_per_millis(SPEED_RADIANS_PER_MILLIS),
      m_convert(std::move(convert)), m_previous(data.GetCurrentAltAz())
{
    SKOPA_TRACE_ENTRY_ON(logger);
}

ActivityDoControl::~ActivityDoControl() = default;

void ActivityDoControl::Run()
{
    SKOPA_TRACE_ENTRY_ON(logger);
    LOG4CPLUS_DEBUG(logger, "Activity DoControl is running...");
    Begin();
    while (!IsStopRequested()) {
        Cycle(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
        // Woken at once by the stop, so that leaving the state never waits for a whole pause.
        WaitForStopRequest(CYCLE_PAUSE);
    }
    // With the flag cleared, DoEstimation stops giving estimates until a new target is made valid.
    data_context.SetTargetAltAzValidity(false);
    LOG4CPLUS_DEBUG(logger, "Activity DoControl ended.");
}

void ActivityDoControl::Begin()
{
    SKOPA_TRACE_ENTRY_ON(logger);
    m_previous = data_context.GetCurrentAltAz();
    m_previous_time.reset();
}

void ActivityDoControl::Cycle(const astrel::TimePoint& now,
                              std::chrono::steady_clock::time_point steady)
{
    SKOPA_TRACE_ENTRY_ON(logger);
    // The snapshot is handed back to CompleteControlCycle below, which needs it to notice a
    // command that arrived meanwhile.
    const DataContext::ControlInput input = data_context.GetControlInput();
    std::optional<HorizonPositionYent> converted;
    if (input.ra_dec_target) {
        converted = m_convert(*input.ra_dec_target, now);
    }
    // An equatorial target wins, and it is converted anew each cycle because the sky turns while
    // the axes follow.
    const std::optional<HorizonPositionYent> target = converted ? converted : input.alt_az_target;
    if (!target) {
        // Without a target the axes stand; the next step must not make up for the pause. Their
        // position is published all the same, so that a subscriber that joins sees it.
        m_previous_time.reset();
        data_context.RepublishCurrentAltAz();
        return;
    }
    std::optional<HorizonPositionYent> current;
    milliseconds step{0};
    // Skipped on the first cycle with a target: at 0 ms only the time is recorded, and a cycle at
    // 50 ms then steps by up to 0.25 degrees.
    if (m_previous_time) {
        step = std::chrono::duration_cast<milliseconds>(steady - *m_previous_time);
        current = HorizonPositionYent(GetNewPos(m_previous.GetAlt(), target->GetAlt(),
                                                speed_radians_per_millis, step, Radians(0.0)),
                                      GetNewPos(m_previous.GetAz(), target->GetAz(),
                                                speed_radians_per_millis, step, astrel::PI_RAD));
    }
    if (!data_context.CompleteControlCycle(input, converted, current)) {
        // Overtaken by a command: nothing stored; the next cycle steps over both intervals.
        return;
    }
    if (current) {
        // Taken over only after acceptance; otherwise the next step would start from a position
        // that was never stored.
        m_previous = *current;
        LOG4CPLUS_DEBUG(logger, "DoControl: alt_az_current=" << *current
                                                             << ", timestep[ms]=" << step.count());
    }
    m_previous_time = steady;
}

Radians ActivityDoControl::GetNewPos(const Radians& current, const Radians& target,
                                     const Radians& rate, milliseconds step, const Radians& center)
{
    // Normalizing around zero picks the shorter way: from 350 to 10 degrees the difference of -340
    // becomes +20, so the azimuth rises through north.
    const Radians delta = astrel::Normalize(target - current, Radians(0.0));
    const Radians step_angle(delta.Sign() * static_cast<double>(step.count()) * rate.Get());
    // Compares sizes, so it works in both directions: with 0.1 degrees left and a step of 0.25 the
    // axis lands on the target instead of swinging past it.
    const Radians new_angle =
        std::fabs(step_angle.Get()) > std::fabs(delta.Get()) ? target : current + step_angle;
    // The altitude is centred on 0 and the azimuth on pi, so an azimuth of 360.1 degrees comes
    // back as 0.1.
    return astrel::Normalize(new_angle, center);
}

} // namespace quorin::vexapk
