/*
 * Answers both simulator-control requests with a fixed "OK". The event class given to each call
 * must be the one SimCmdsImpl posts for that command.
 */
#include "actionsSimCmds.hpp"

#include "simCmds.hpp"
#include "skeleton/answer.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

void ActionsSimCmds::MoveToNamedPos(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    skopa::AnswerLastEvent<SimCmds::MoveToNamedPos>(c, "MoveToNamedPos", "OK");
}

void ActionsSimCmds::MoveToAltAzPos(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    skopa::AnswerLastEvent<SimCmds::MoveToAltAzPos>(c, "MoveToAltAzPos", "OK");
}

} // namespace quorin::skopasim
