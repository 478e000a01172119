#include "actionMgr.hpp"

#include "actionsCommands.hpp"
#include "actionsStd.hpp"
#include "skeleton/actionTable.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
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
    ActionsStdBase::RegisterActions(*this, *standard);
    RegisterActionMethods(*this, *commands,
                          {{"ActionsCommands.GetConfig", &ActionsCommands::GetConfig}});
}

void ActionMgr::CreateActivities(fenno::SMAdapter& /*sm*/, DataContext& /*data*/)
{
    SKOPA_TRACE_ENTRY();
}

} // namespace quorin::skopa
