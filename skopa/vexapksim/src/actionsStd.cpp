/*
 * Adds to the standard actions a configuration step that looks up the reset request just for the
 * logged error and drops the result.
 */
#include "actionsStd.hpp"

#include "skeleton/answer.hpp"
#include "skeleton/stdCmds.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

ActionsStd::ActionsStd(boost::asio::io_context& ioContext, fenno::SMAdapter& sm, DataContext& data)
    : skopa::ActionsStdBase(ioContext, sm), m_data(data)
{
    SKOPA_TRACE_ENTRY();
}

void ActionsStd::LoadConfiguration(chartix::Context* c)
{
    SKOPA_TRACE_ENTRY();
    skopa::RequestOf<StdCmds::Reset>(c, "Reset");
}

} // namespace quorin::vexapk
