#include "commandsImpl.hpp"

#include "pkCommands.hpp"
#include "skeleton/commandPost.hpp"
#include "vexapk.hpp"

namespace quorin::vexapk
{

using skopa::PostCommand;
using skopa::PostStruct;
using skopa::Reject;

CommandsImpl::CommandsImpl(fenno::SMAdapter& sm) : m_sm(sm)
{
    SKOPA_TRACE_ENTRY();
}

CommandsImpl::~CommandsImpl()
{
    SKOPA_TRACE_ENTRY();
}

vexa::nimbe::future<std::string> CommandsImpl::SetTargetAltPos(double alt)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<PkCommands::SetTargetAltPos>(
        m_sm, Reject::Default, AltAzOptional{astrel::Radians(alt), std::nullopt});
}

vexa::nimbe::future<std::string> CommandsImpl::SetTargetAzPos(double az)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<PkCommands::SetTargetAzPos>(
        m_sm, Reject::Default, AltAzOptional{std::nullopt, astrel::Radians(az)});
}

vexa::nimbe::future<std::string>
CommandsImpl::SetTargetRaDec(const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args)
{
    SKOPA_TRACE_ENTRY();
    return PostStruct<PkCommands::SetTargetRaDec>(m_sm, Reject::Default, preset_args,
                                                  "SetTargetRaDec");
}

} // namespace quorin::vexapk
