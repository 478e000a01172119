/*
 * Turns each call of the standard-commands service into an event for the state machine and hands
 * back the future of its answer. The methods differ in the event type, in the reject mode given to
 * PostCommand and, for two of them, in a step before posting: Exit raises the stop flag first, and
 * SetLogLevel checks and clones its argument. No result is computed here.
 */
#include "skeleton/stdCmdsImpl.hpp"

#include "Braskinsif.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/logger.hpp"
#include "skeleton/stdCmds.hpp"
#include "skeleton/stopAsked.hpp"

namespace quorin::skopa
{

StdCmdsImpl::StdCmdsImpl(fenno::SMAdapter& sm) : m_sm(sm)
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
}

StdCmdsImpl::~StdCmdsImpl()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
}

vexa::nimbe::future<std::string> StdCmdsImpl::Stop()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    // Reject::Default goes with the commands that depend on the current state; the others pass
    // Reject::None.
    return PostCommand<StdCmds::Stop>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Init()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::Init>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Reset()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::Reset>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Enable()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::Enable>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Disable()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::Disable>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> StdCmdsImpl::GetState()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::GetState>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::GetStatus()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::GetStatus>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::GetVersion()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    return PostCommand<StdCmds::GetVersion>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string> StdCmdsImpl::Exit()
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    // Known at once, while the loop may still be busy with the commands queued before Exit.
    NoteStopAsked();
    // Posted after the flag is set, so IsStopAsked is already true when an action handles this
    // event.
    return PostCommand<StdCmds::Exit>(m_sm, Reject::None);
}

vexa::nimbe::future<std::string>
StdCmdsImpl::SetLogLevel(const std::shared_ptr<stolp::LogInfo>& info)
{
    SKOPA_SKELETON_TRACE_ENTRY("stdCmdsImpl");
    // A null argument is answered through a failed future rather than a throw, and no event is
    // posted.
    if (!info) {
        // Outside the contract; the binding never passes one, but a local caller might.
        return boost::make_exceptional_future<std::string>(
            braskinsif::GeneralException("SetLogLevel without log information", 0));
    }
    // The event carries its own copy, as it may be handled after this call has returned.
    return PostCommand<StdCmds::SetLogLevel>(m_sm, Reject::None, info->clone());
}

} // namespace quorin::skopa
