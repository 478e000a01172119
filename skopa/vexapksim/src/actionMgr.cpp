/*
 * Fills the registry through which the state chart reaches its actions, guards and activities by
 * string id. Each action or guard id is bound to a member function of one group object, and the
 * groups and activities are built over the same state machine adapter and data context. They work
 * together through that context: actions store targets, DoControl moves the axes toward them,
 * DoEstimation stores an estimate and the guards read it.
 */
#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsGuards.hpp"
#include "actionsStd.hpp"
#include "activityDoControl.hpp"
#include "activityDoEstimation.hpp"
#include "activityDoInit.hpp"
#include "skeleton/actionTable.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

void ActionMgr::CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                              DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto& standard = AddGroup<ActionsStd>(ioContext, sm, data);
    auto& commands = AddGroup<ActionsCommands>(ioContext, sm, data);
    // The same group object serves both registrations: the inherited actions first, then the one
    // method that this program adds.
    skopa::ActionsStdBase::RegisterActions(*this, standard);
    skopa::RegisterActionMethods(
        *this, standard, {{"ActionsStd.LoadConfiguration", &ActionsStd::LoadConfiguration}});
    // These three do not follow the pattern of group name and method name.
    skopa::RegisterActionMethods(*this, commands,
                                 {{"ActionsPreset.Start", &ActionsCommands::Preset},
                                  {"ActionsMovingTo.Start", &ActionsCommands::MovingTo},
                                  {"ActionStopMoving", &ActionsCommands::StopMoving}});
}

void ActionMgr::CreateGuards(fenno::SMAdapter& sm, DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto& guards = AddGroup<ActionsGuards>(sm, data);
    // These ids carry no group prefix, unlike "ActionsStd.LoadConfiguration", and the chart has to
    // spell them exactly so.
    skopa::RegisterGuardMethods(
        *this, guards,
        {{"EstimatedStateIsTracking", &ActionsGuards::EstimatedStateIsTracking},
         {"EstimatedStateIsPresettingRaDec", &ActionsGuards::EstimatedStateIsPresettingRaDec},
         {"EstimatedStateIsStandStill", &ActionsGuards::EstimatedStateIsStandStill},
         {"EstimatedStateIsTrackingUnexpected", &ActionsGuards::EstimatedStateIsTrackingUnexpected},
         {"EstimatedStateIsStandStillUnexpected",
          &ActionsGuards::EstimatedStateIsStandStillUnexpected},
         {"EstimatedStateIsMovingUnexpected", &ActionsGuards::EstimatedStateIsMovingUnexpected},
         {"PresetIsFeasibilityCheck", &ActionsGuards::PresetIsFeasibilityCheck}});
}

void ActionMgr::CreateActivities(fenno::SMAdapter& sm, DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    // The constructors already read the data context: both DoEstimation and DoControl take the
    // current position, and DoControl also builds its converter from the site position, so the
    // site must be set before this call.
    AddActivity(new ActivityDoEstimation("DoEstimation", sm, data));
    AddActivity(new ActivityDoControl("DoControl", sm, data));
    AddActivity(new ActivityDoInit("DoInit", sm, data));
}

} // namespace quorin::vexapk
