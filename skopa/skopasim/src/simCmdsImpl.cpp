#include "simCmdsImpl.hpp"

#include "simCmds.hpp"
#include "skeleton/commandPost.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

SimCmdsImpl::SimCmdsImpl(fenno::SMAdapter& sm) : m_sm(sm)
{
    SKOPA_TRACE_ENTRY();
}

SimCmdsImpl::~SimCmdsImpl()
{
    SKOPA_TRACE_ENTRY();
}

vexa::nimbe::future<std::string> SimCmdsImpl::MoveToNamedPos(const std::string& position_name)
{
    SKOPA_TRACE_ENTRY();
    return skopa::PostCommand<SimCmds::MoveToNamedPos>(m_sm, skopa::Reject::None, position_name);
}

vexa::nimbe::future<std::string>
SimCmdsImpl::MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position)
{
    SKOPA_TRACE_ENTRY();
    // The position is only acknowledged: it is neither stored nor forwarded nor used, so any
    // altitude and azimuth, NaN and infinities too, is taken like any other.
    return skopa::PostStruct<SimCmds::MoveToAltAzPos>(m_sm, skopa::Reject::None, axes_position,
                                                      "MoveToAltAzPos");
}

} // namespace quorin::skopasim
