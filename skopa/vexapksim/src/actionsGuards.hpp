// The state guards of the pointing-kernel simulator's state chart.
#ifndef SKOPA_VEXAPKSIM_ACTIONSGUARDS_HPP
#define SKOPA_VEXAPKSIM_ACTIONSGUARDS_HPP

#include <fenno/actionMgr.hpp>
#include <fenno/smAdapter.hpp>

#include <string>

namespace chartix
{
class Context;
}

namespace quorin::vexapk
{

class DataContext;

/// The group "ActionsGuards": six conditions over the estimated motion state (the three
/// Unexpected ones are also false while the chart is in the atomic state that matches the
/// estimate) and one over the preset being processed. A true result is logged at DEBUG ("SM
/// evaluate <name>: 1"). Loop thread.
class ActionsGuards : public fenno::ActionGroup
{
public:
    ActionsGuards(fenno::SMAdapter& sm, DataContext& data);
    ~ActionsGuards() override;

    bool EstimatedStateIsTracking(chartix::Context* c);
    bool EstimatedStateIsPresettingRaDec(chartix::Context* c);
    bool EstimatedStateIsStandStill(chartix::Context* c);
    /// TRACKING outside "On::Operational::Tracking".
    bool EstimatedStateIsTrackingUnexpected(chartix::Context* c);
    /// MOVING outside "On::Operational::MovingTo".
    bool EstimatedStateIsMovingUnexpected(chartix::Context* c);
    /// STANDING_STILL outside "On::Operational::Idle".
    bool EstimatedStateIsStandStillUnexpected(chartix::Context* c);
    /// The preset of the event being processed only asks whether its target could be reached
    /// (FEASIBILITY): it is answered where the chart stands, since nothing will move.
    bool PresetIsFeasibilityCheck(chartix::Context* c);

private:
    /// Whether an active atomic state has exactly the id \p leaf_state_name.
    bool IsAlreadyInState(const std::string& leaf_state_name) const;

    fenno::SMAdapter& m_sm;
    DataContext& m_data;
};

} // namespace quorin::vexapk

#endif // SKOPA_VEXAPKSIM_ACTIONSGUARDS_HPP
