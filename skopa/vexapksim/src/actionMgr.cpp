#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsGuards.hpp"
#include "actionsStd.hpp"
#include "activityDoControl.hpp"
#include "activityDoEstimation.hpp"
#include "activityDoInit.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

ActionMgr::ActionMgr()
{
    SKOPA_TRACE_ENTRY();
}

ActionMgr::~ActionMgr()
{
    SKOPA_TRACE_ENTRY();
}

void ActionMgr::CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                              DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto* standard = new ActionsStd(ioContext, sm, data);
    AddActionGroup(standard);
    auto* commands = new ActionsCommands(ioContext, sm, data);
    AddActionGroup(commands);
    skopa::ActionsStdBase::RegisterActions(*this, *standard);
    using Method = void (ActionsCommands::*)(chartix::Context*);
    AddAction(
        new fenno::ActionCallback("ActionsStd.LoadConfiguration", [standard](chartix::Context* c) {
            standard->LoadConfiguration(c);
        }));
    // These three do not follow the pattern of group name and method name.
    const struct
    {
        const char* id;
        Method method;
    } actions[] = {
        {"ActionsPreset.Start", &ActionsCommands::Preset},
        {"ActionsMovingTo.Start", &ActionsCommands::MovingTo},
        {"ActionStopMoving", &ActionsCommands::StopMoving},
    };
    for (const auto& a : actions) {
        AddAction(new fenno::ActionCallback(
            a.id, [commands, m = a.method](chartix::Context* c) { (commands->*m)(c); }));
    }
}

void ActionMgr::CreateGuards(fenno::SMAdapter& sm, DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto* guards = new ActionsGuards(sm, data);
    AddActionGroup(guards);
    using Method = bool (ActionsGuards::*)(chartix::Context*);
    const struct
    {
        const char* id;
        Method method;
    } table[] = {
        {"EstimatedStateIsTracking", &ActionsGuards::EstimatedStateIsTracking},
        {"EstimatedStateIsPresettingRaDec", &ActionsGuards::EstimatedStateIsPresettingRaDec},
        {"EstimatedStateIsStandStill", &ActionsGuards::EstimatedStateIsStandStill},
        {"EstimatedStateIsTrackingUnexpected", &ActionsGuards::EstimatedStateIsTrackingUnexpected},
        {"EstimatedStateIsStandStillUnexpected",
         &ActionsGuards::EstimatedStateIsStandStillUnexpected},
        {"EstimatedStateIsMovingUnexpected", &ActionsGuards::EstimatedStateIsMovingUnexpected},
    };
    for (const auto& g : table) {
        AddAction(new fenno::GuardCallback(
            g.id, [guards, m = g.method](chartix::Context* c) { return (guards->*m)(c); }));
    }
}

void ActionMgr::CreateActivities(fenno::SMAdapter& sm, DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    AddActivity(new ActivityDoEstimation("DoEstimation", sm, data));
    AddActivity(new ActivityDoControl("DoControl", sm, data));
    AddActivity(new ActivityDoInit("DoInit", sm, data));
}

} // namespace quorin::vexapk
