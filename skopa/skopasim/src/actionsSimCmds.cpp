#include "actionsSimCmds.hpp"

#include "simCmds.hpp"
#include "skeleton/answer.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

ActionsSimCmds::ActionsSimCmds(boost::asio::io_context& ioContext, fenno::SMAdapter& sm,
                               DataContext& data)
    : fenno::ActionGroup("ActionsSimCmds"), m_io_context(ioContext), m_sm(sm), m_data(data)
{
    SKOPA_TRACE_ENTRY();
    (void)m_io_context;
    (void)m_sm;
    (void)m_data;
}

ActionsSimCmds::~ActionsSimCmds() = default;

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
