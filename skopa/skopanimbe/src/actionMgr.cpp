/*
 * Creates the server's two action groups on the same loop, adapter and data context, then
 * registers their methods under the names a state chart uses; registration takes the groups, so
 * they come first.
 */
#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsStd.hpp"
#include "skeleton/actionTable.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

void ActionMgr::CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                              DataContext& data)
{
    SKOPA_TRACE_ENTRY();
    auto& standard = AddGroup<ActionsStd>(ioContext, sm, data);
    auto& commands = AddGroup<ActionsCommands>(ioContext, sm, data);
    ActionsStdBase::RegisterActions(*this, standard);
    RegisterActionMethods(*this, commands,
                          {{"ActionsCommands.GetConfig", &ActionsCommands::GetConfig}});
}

} // namespace quorin::skopa
