/*
 * Turns successive positions of the axes into an estimated motion state for the state chart. Each
 * cycle takes a snapshot from the data context, compares its position with that of the cycle
 * before, and has the motion detector filter the result so that a brief change does not flip it. A
 * pending command, the validity of the equatorial target and the distance to the target then
 * select the state. The estimate is stored before the event is posted, because the guards read it
 * from the data context.
 */
#include "activityDoEstimation.hpp"

#include <log4cplus/loggingmacros.h>

#include <memory>
#include <utility>

#include "activityDoInit.hpp"
#include "pkCommands.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

using std::chrono::milliseconds;

namespace
{

constexpr milliseconds CYCLE_PAUSE{50};
// Longer than two cycle pauses: a change first measured at 0 ms is still unconfirmed at 50 and 100
// ms and is confirmed at about 150 ms.
constexpr milliseconds CONFIRMATION_WINDOW{110};

} // namespace

MotionDetector::MotionDetector(milliseconds confirmation_window_size, log4cplus::Logger logger,
                               Now now)
    : m_logger(std::move(logger)), m_confirmation_window_size(confirmation_window_size),
      m_now(std::move(now))
{
}

void MotionDetector::SetCurrentMotion(bool is_moving, bool reset_confirmation_window)
{
    const Clock::time_point now = m_now();
    const bool previous = m_is_moving_current;
    m_is_moving_current = is_moving;
    if (!m_confirmation_window_start || reset_confirmation_window) {
        // Backdating the start makes the window end exactly now: at 1000 ms with a 110 ms window
        // the start is 890, and a check at 1000 already passes.
        m_confirmation_window_start = now - m_confirmation_window_size;
        LOG4CPLUS_TRACE(m_logger, "SetCurrentMotion(" << is_moving
                                                      << ") initialized the inertia time window.");
    } else if (is_moving != previous) {
        // Each change starts the wait again, so a value that keeps flipping faster than the window
        // is never confirmed and the last confirmed one stands.
        m_confirmation_window_start = now;
        LOG4CPLUS_TRACE(m_logger,
                        "SetCurrentMotion(" << is_moving << ") reset the inertia time window.");
    } else {
        LOG4CPLUS_TRACE(m_logger, "SetCurrentMotion(" << is_moving << ").");
    }
}

bool MotionDetector::IsCurrentMotionConfirmed()
{
    const Clock::time_point now = m_now();
    // The end of the window counts as elapsed, which the backdated start relies on.
    if (m_confirmation_window_start &&
        now < *m_confirmation_window_start + m_confirmation_window_size) {
        return false;
    }
    // Reached when nothing has been measured yet; the initial "not moving" is then confirmed.
    if (!m_confirmation_window_start) {
        m_confirmation_window_start = now - m_confirmation_window_size;
    }
    m_is_moving_last_confirmed = m_is_moving_current;
    return true;
}

bool MotionDetector::GetLastConfirmedMotion()
{
    // Called for its side effect: it updates the confirmed value if the window has elapsed, and
    // otherwise the older value is returned.
    IsCurrentMotionConfirmed();
    LOG4CPLUS_TRACE(m_logger, "GetLastConfirmedMotion returns " << m_is_moving_last_confirmed);
    return m_is_moving_last_confirmed;
}

// The detector is built from m_logger, so m_logger must stay declared before it in the class.
ActivityDoEstimation::ActivityDoEstimation(const std::string& id, fenno::SMAdapter& sm,
                                           DataContext& data, MotionDetector::Now now)
    : fenno::ThreadActivity(id), m_logger(ActivityLogger("ActivityDoEstimation")), m_sm(sm),
      m_data_context(data), m_motion_detector(CONFIRMATION_WINDOW, m_logger, std::move(now)),
      m_alt_az_previous(data.GetCurrentAltAz()), m_moving_min_delta(7.27220521664304e-08),
      m_tracking_error(2.42406840554768e-06)
{
    SKOPA_TRACE_ENTRY_ON(m_logger);
}

ActivityDoEstimation::~ActivityDoEstimation() = default;

void ActivityDoEstimation::Run()
{
    SKOPA_TRACE_ENTRY_ON(m_logger);
    LOG4CPLUS_DEBUG(m_logger, "Activity DoEstimation is running...");
    while (!IsStopRequested()) {
        Cycle();
        WaitForStopRequest(CYCLE_PAUSE);
    }
    LOG4CPLUS_DEBUG(m_logger, "Activity DoEstimation is stopping.");
}

std::optional<DataContext::EstimatedState> ActivityDoEstimation::Cycle()
{
    SKOPA_TRACE_ENTRY_ON(m_logger);
    // Target and position from one hold of the lock: read apart, a cycle could see the control
    // thread's new target with its old position and report a spurious PRESETTING.
    const DataContext::EstimationInput in = m_data_context.GetEstimationInput();
    const astrel::HorizonPositionYent& current = in.alt_az_current;
    if (!in.alt_az_target_is_valid) {
        LOG4CPLUS_DEBUG(m_logger, "StateEstimator does nothing, because of invalid alt_az_target="
                                      << in.alt_az_target);
        // Kept up to date even without an estimate, so that the first cycle with a valid target
        // measures the motion of one cycle and not of the whole gap. The stored estimate stays as
        // it was and no event is posted.
        m_alt_az_previous = current;
        return std::nullopt;
    }
    LOG4CPLUS_TRACE(m_logger, "DoEstimation with valid alt_az_target="
                                  << in.alt_az_target << ", alt_az_current=" << current
                                  << ", SM status=" << m_sm.GetStatus());
    std::optional<DataContext::EstimatedState> state;
    bool tracking_allowed = true;
    std::optional<astrel::Radians> distance_to_target;
    // Computes the angle on first use and keeps it, so the cycles that never ask for it skip the
    // work.
    const auto distance = [&] {
        if (!distance_to_target) {
            distance_to_target = current.GetAngle(in.alt_az_target);
        }
        return *distance_to_target;
    };
    if (in.move_commanded) {
        LOG4CPLUS_DEBUG(m_logger,
                        "Telescope move has been commanded, but not yet (or just now) executed. "
                            << "SM status=" << m_sm.GetStatus());
        // Counts as moving although the axes may not have started. The elapsed window lets motion
        // measured in the next cycle be confirmed at once, not 110 ms later.
        m_motion_detector.SetCurrentMotion(true, true);
        // Until the command is carried out, the position may still lie on the old target; this
        // makes a pending preset PRESETTING, however small the distance.
        tracking_allowed = !in.ra_dec_target_is_valid;
    } else {
        // At the sidereal rate of about 15 arcseconds per second, a star on the celestial equator
        // moves some 0.75 arcseconds in 50 ms, well above the threshold of 0.015.
        const astrel::Radians moved = current.GetAngle(m_alt_az_previous);
        m_motion_detector.SetCurrentMotion(moved > m_moving_min_delta, false);
        // Within about a degree of a celestial pole a star moves less than the motion threshold
        // in a cycle: axes that stand on a valid equatorial target are tracking it.
        if (!m_motion_detector.GetLastConfirmedMotion() &&
            !(in.ra_dec_target_is_valid && distance() < m_tracking_error)) {
            state = DataContext::STANDING_STILL;
            LOG4CPLUS_DEBUG(m_logger,
                            "STANDING_STILL - prev: " << m_alt_az_previous << " curr: " << current);
        }
    }
    // An unset state means that the axes move, stand on an equatorial target or have a command
    // pending; without an equatorial target, that is a plain move.
    if (!state && !in.ra_dec_target_is_valid) {
        state = DataContext::MOVING;
        LOG4CPLUS_DEBUG(m_logger, "MOVING, toward " << in.alt_az_target);
    } else if (!state) {
        // At 0.3 arcseconds from the target the axes are TRACKING, at 2 arcseconds PRESETTING.
        if (distance() < m_tracking_error && tracking_allowed) {
            state = DataContext::TRACKING;
            LOG4CPLUS_DEBUG(m_logger, "TRACKING, on "
                                          << in.ra_dec_target
                                          << ", with angle distance to ra-dec target [rad]: "
                                          << distance().Get());
        } else {
            state = DataContext::PRESETTING;
            LOG4CPLUS_DEBUG(m_logger, "PRESETTING, with angle distance to ra-dec target [rad]: "
                                          << distance().Get());
            // Must come before the new estimate is stored below, since it reads the one from the
            // previous cycle.
            if (m_data_context.GetEstimatedState() == DataContext::TRACKING) {
                LOG4CPLUS_INFO(m_logger, "Going from TRACKING to PRESETTING.");
            }
        }
    }
    m_data_context.SetEstimatedState(*state);
    // Posting before storing would let the loop thread evaluate its guards on the previous
    // estimate.
    m_sm.PostEvent(std::make_shared<const PkCommands::NewEstimation>());
    m_alt_az_previous = current;
    return state;
}

} // namespace quorin::vexapk
