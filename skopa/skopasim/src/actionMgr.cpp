#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsSimCmds.hpp"
#include "skeleton/actionTable.hpp"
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
    skopa::RegisterActionMethods(*this, *commands,
                                 {{"ActionsCommands.Preset", &ActionsCommands::Preset}});
    skopa::RegisterActionMethods(
        *this, *simCmds,
        {{"ActionsSimCmds.MoveToNamedPos", &ActionsSimCmds::MoveToNamedPos},
         {"ActionsSimCmds.MoveToAltAzPos", &ActionsSimCmds::MoveToAltAzPos}});
}

void ActionMgr::CreateActivities(fenno::SMAdapter& /*sm*/, DataContext& /*data*/)
{
    SKOPA_TRACE_ENTRY();
}

} // namespace quorin::skopasim
