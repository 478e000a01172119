#include "actionMgr.hpp"

#include <initializer_list>
#include <utility>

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

namespace
{

// Registers on `mgr` one callback of kind C (an action or a guard) per (identifier, method)
// pair, each calling its method on `group`, which `mgr` owns.
template <typename C, typename G, typename M>
void RegisterMethods(fenno::ActionMgr& mgr, G* group,
                     std::initializer_list<std::pair<const char*, M>> table)
{
    for (const auto& [id, method] : table) {
        mgr.AddAction(
            new C(id, [group, m = method](chartix::Context* c) { return (group->*m)(c); }));
    }
}

} // namespace

void ActionMgr::CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                              DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto* standard = new ActionsStd(ioContext, sm, data);
    AddActionGroup(standard);
    auto* commands = new ActionsCommands(ioContext, sm, data);
    AddActionGroup(commands);
    skopa::ActionsStdBase::RegisterActions(*this, *standard);
    using StdMethod = void (ActionsStd::*)(chartix::Context*);
    RegisterMethods<fenno::ActionCallback, ActionsStd, StdMethod>(
        *this, standard, {{"ActionsStd.LoadConfiguration", &ActionsStd::LoadConfiguration}});
    // These three do not follow the pattern of group name and method name.
    using Method = void (ActionsCommands::*)(chartix::Context*);
    RegisterMethods<fenno::ActionCallback, ActionsCommands, Method>(
        *this, commands,
        {{"ActionsPreset.Start", &ActionsCommands::Preset},
         {"ActionsMovingTo.Start", &ActionsCommands::MovingTo},
         {"ActionStopMoving", &ActionsCommands::StopMoving}});
}

void ActionMgr::CreateGuards(fenno::SMAdapter& sm, DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto* guards = new ActionsGuards(sm, data);
    AddActionGroup(guards);
    using Method = bool (ActionsGuards::*)(chartix::Context*);
    RegisterMethods<fenno::GuardCallback, ActionsGuards, Method>(
        *this, guards,
        {{"EstimatedStateIsTracking", &ActionsGuards::EstimatedStateIsTracking},
         {"EstimatedStateIsPresettingRaDec", &ActionsGuards::EstimatedStateIsPresettingRaDec},
         {"EstimatedStateIsStandStill", &ActionsGuards::EstimatedStateIsStandStill},
         {"EstimatedStateIsTrackingUnexpected", &ActionsGuards::EstimatedStateIsTrackingUnexpected},
         {"EstimatedStateIsStandStillUnexpected",
          &ActionsGuards::EstimatedStateIsStandStillUnexpected},
         {"EstimatedStateIsMovingUnexpected", &ActionsGuards::EstimatedStateIsMovingUnexpected}});
}

void ActionMgr::CreateActivities(fenno::SMAdapter& sm, DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    AddActivity(new ActivityDoEstimation("DoEstimation", sm, data));
    AddActivity(new ActivityDoControl("DoControl", sm, data));
    AddActivity(new ActivityDoInit("DoInit", sm, data));
}

} // namespace quorin::vexapk
