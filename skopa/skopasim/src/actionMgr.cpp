/*
 * Creates the simulator's action groups and ties the action names to their methods. The groups
 * come first, because each registration binds a name to a method of a group that already exists.
 */
#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsSimCmds.hpp"
#include "skeleton/actionTable.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

void ActionMgr::CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                              DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto& standard = AddGroup<ActionsStd>(ioContext, sm);
    auto& commands = AddGroup<ActionsCommands>(ioContext, sm, data);
    auto& simCmds = AddGroup<ActionsSimCmds>(ioContext, sm, data);
    ActionsStd::RegisterActions(*this, standard);
    // A method added to a group needs an entry of its own here, under the group's name and its
    // own.
    skopa::RegisterActionMethods(*this, commands,
                                 {{"ActionsCommands.Preset", &ActionsCommands::Preset}});
    skopa::RegisterActionMethods(
        *this, simCmds,
        {{"ActionsSimCmds.MoveToNamedPos", &ActionsSimCmds::MoveToNamedPos},
         {"ActionsSimCmds.MoveToAltAzPos", &ActionsSimCmds::MoveToAltAzPos}});
}

} // namespace quorin::skopasim
