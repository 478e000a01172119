/*
 * Answers the GetConfig command event with a fixed text, completing the request that CommandsImpl
 * posted.
 */
#include "actionsCommands.hpp"


#include "commands.hpp"
#include "skeleton/answer.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

void ActionsCommands::GetConfig(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    AnswerLastEvent<SkopaCommands::GetConfig>(c, "GetConfig", "???");
}

} // namespace quorin::skopa
