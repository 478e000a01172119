#include "actionsCommands.hpp"


#include "commands.hpp"
#include "skeleton/answer.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

ActionsCommands::ActionsCommands(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                                 DataContext& data)
    : fenno::ActionGroup("ActionsCommands"), m_io_context(ioContext), m_sm(sm), m_data(data)
{
    SKOPA_TRACE_ENTRY();
    (void)m_io_context;
    (void)m_sm;
    (void)m_data;
}

void ActionsCommands::GetConfig(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    AnswerLastEvent<SkopaCommands::GetConfig>(c, "GetConfig", "???");
}

} // namespace quorin::skopa
