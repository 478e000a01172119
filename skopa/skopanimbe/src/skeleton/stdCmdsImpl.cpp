#include "stdCmdsImpl.hpp"

#include <fenno/trace.hpp>

#include "Braskinsif.hpp"
#include "commandPost.hpp"
#include "logger.hpp"
#include "stdCmds.hpp"

namespace quorin::skopa
{

StdCmdsImpl::StdCmdsImpl(fenno::SMAdapter& sm) : m_sm(sm)
{
    FENNO_TRACE_ENTRY(GetLogger());
}

StdCmdsImpl::~StdCmdsImpl()
{
    FENNO_TRACE_ENTRY(GetLogger());
}

vexa::nimbe::future<std::string> StdCmdsImpl::Stop()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::Stop>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Init()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::Init>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Reset()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::Reset>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Enable()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::Enable>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Disable()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::Disable>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::GetState()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::GetState>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::GetStatus()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::GetStatus>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::GetVersion()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::GetVersion>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Exit()
{
    FENNO_TRACE_ENTRY(GetLogger());
    return PostCommand<StdCmds::Exit>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string>
StdCmdsImpl::SetLogLevel(const std::shared_ptr<stolp::LogInfo>& info)
{
    FENNO_TRACE_ENTRY(GetLogger());
    if (!info) {
        // Outside the contract; the binding never passes one, but a local caller might.
        return boost::make_exceptional_future<std::string>(
            braskinsif::GeneralException("SetLogLevel without log information", 0));
    }
    return PostCommand<StdCmds::SetLogLevel>(m_sm, Reject::None, info->clone());
}

} // namespace quorin::skopa
