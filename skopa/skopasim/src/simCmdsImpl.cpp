#include "simCmdsImpl.hpp"

#include "simCmds.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/finiteArguments.hpp"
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
    return skopa::PostCommand<SimCmds::MoveToNamedPos>(m_sm, skopa::Reject::Default, position_name);
}

vexa::nimbe::future<std::string>
SimCmdsImpl::MoveToAltAzPos(const std::shared_ptr<braskinsif::AxesPositionStruct>& axes_position)
{
    SKOPA_TRACE_ENTRY();
    if (axes_position) {
        if (auto refused =
                skopa::RefuseNonFinite("MoveToAltAzPos", {{"alt", axes_position->getAlt()},
                                                          {"az", axes_position->getAz()}})) {
            return std::move(*refused);
        }
    }
    return skopa::PostStruct<SimCmds::MoveToAltAzPos>(m_sm, skopa::Reject::Default, axes_position,
                                                      "MoveToAltAzPos");
}

} // namespace quorin::skopasim
