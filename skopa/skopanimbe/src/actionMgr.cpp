#include "actionMgr.hpp"

#include <fenno/trace.hpp>

#include "actionsCommands.hpp"
#include "actionsStd.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

ActionMgr::ActionMgr()
{
    FENNO_TRACE_ENTRY(GetLogger());
}

ActionMgr::~ActionMgr()
{
    FENNO_TRACE_ENTRY(GetLogger());
}

void ActionMgr::CreateActions(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                              DataContext& data)
{
    FENNO_TRACE_ENTRY(GetLogger());
    auto* standard = new ActionsStd(ioContext, sm, data);
    AddActionGroup(standard);
    auto* commands = new ActionsCommands(ioContext, sm, data);
    AddActionGroup(commands);
    ActionsStdBase::RegisterActions(*this, *standard);
    AddAction(new fenno::ActionCallback(
        "ActionsCommands.GetConfig", [commands](chartix::Context* c) { commands->GetConfig(c); }));
}

void ActionMgr::CreateActivities(fenno::SMAdapter& /*sm*/, DataContext& /*data*/)
{
    FENNO_TRACE_ENTRY(GetLogger());
}

} // namespace quorin::skopa
