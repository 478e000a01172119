// The estimation activity of the pointing-kernel simulator and its motion detector.
#ifndef SKOPA_VEXAPKSIM_ACTIVITYDOESTIMATION_HPP
#define SKOPA_VEXAPKSIM_ACTIVITYDOESTIMATION_HPP

#include <fenno/smAdapter.hpp>
#include <fenno/threadActivity.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dataContext.hpp"
#include "quorin/astrel/posastro"

namespace quorin::vexapk
{

/// Debounces the measured motion: a measured value becomes the confirmed one only once it has
/// lasted a whole confirmation window. Times come from the steady clock (or the clock given),
/// so a change of the wall clock never freezes or hurries it. No lock: one thread uses it.
class MotionDetector
{
public:
    using Clock = std::chrono::steady_clock;
    /// The clock read once per call.
    using Now = std::function<Clock::time_point()>;

    MotionDetector(std::chrono::milliseconds confirmation_window_size, log4cplus::Logger logger,
                   Now now = Clock::now);

    /// Records the measured motion. The first call, or one with \p reset_confirmation_window,
    /// counts the window as already elapsed (the next confirmation succeeds at once); a value
    /// that differs from the previous one starts a new window.
    void SetCurrentMotion(bool is_moving, bool reset_confirmation_window);
    /// When the window has elapsed (or none was started), the measured value becomes the
    /// confirmed one and the result is true; otherwise false and nothing changes.
    bool IsCurrentMotionConfirmed();
    /// The confirmed value, after IsCurrentMotionConfirmed.
    bool GetLastConfirmedMotion();
    /// The value measured last.
    bool GetCurrentMotion() const { return m_is_moving_current; }

private:
    const log4cplus::Logger m_logger;
    bool m_is_moving_last_confirmed = false;
    bool m_is_moving_current = false;
    std::optional<Clock::time_point> m_confirmation_window_start;
    const std::chrono::milliseconds m_confirmation_window_size;
    const Now m_now;
};

/// Every 50 ms classifies the motion of the axes (STANDING_STILL, PRESETTING, TRACKING, MOVING)
/// from one consistent reading of the data context, stores the estimate there and posts
/// "PkCommands.NewEstimation". With no valid horizontal target it estimates nothing. Axes within
/// the tracking error of a valid equatorial target are TRACKING also when they move less than
/// the motion threshold (a star near a celestial pole), once no command is pending. The motion
/// detector (110 ms window) and the previous position carry over from one run to the next.
/// Logs on "vexapksim.ActivityDoEstimation".
class ActivityDoEstimation : public fenno::ThreadActivity
{
public:
    ActivityDoEstimation(const std::string& id, fenno::SMAdapter& sm, DataContext& data,
                         MotionDetector::Now now = MotionDetector::Clock::now);
    ~ActivityDoEstimation() override;

    /// Activity thread: Cycle every 50 ms until the stop is requested.
    void Run() override;

    /// One estimation cycle; the estimate it stored and posted, or nothing without a valid
    /// horizontal target.
    std::optional<DataContext::EstimatedState> Cycle();

private:
    const log4cplus::Logger m_logger;
    fenno::SMAdapter& m_sm;
    DataContext& m_data_context;
    MotionDetector m_motion_detector;
    astrel::HorizonPositionYent m_alt_az_previous;
    /// A larger change of position between two cycles (0.015 arcseconds) counts as moving.
    const astrel::Radians m_moving_min_delta;
    /// A smaller distance from the target (0.5 arcseconds) counts as on target.
    const astrel::Radians m_tracking_error;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIVITYDOESTIMATION_HPP
