#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsSimCmds.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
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
    auto* standard = new ActionsStd(ioContext, sm);
    AddActionGroup(standard);
    auto* commands = new ActionsCommands(ioContext, sm, data);
    AddActionGroup(commands);
    auto* simCmds = new ActionsSimCmds(ioContext, sm, data);
    AddActionGroup(simCmds);
    ActionsStd::RegisterActions(*this, *standard);
    AddAction(new fenno::ActionCallback("ActionsCommands.Preset",
                                        [commands](chartix::Context* c) { commands->Preset(c); }));
    AddAction(
        new fenno::ActionCallback("ActionsSimCmds.MoveToNamedPos",
                                  [simCmds](chartix::Context* c) { simCmds->MoveToNamedPos(c); }));
    AddAction(
        new fenno::ActionCallback("ActionsSimCmds.MoveToAltAzPos",
                                  [simCmds](chartix::Context* c) { simCmds->MoveToAltAzPos(c); }));
}

void ActionMgr::CreateActivities(fenno::SMAdapter& /*sm*/, DataContext& /*data*/)
{
    SKOPA_TRACE_ENTRY();
}

} // namespace quorin::skopasim
