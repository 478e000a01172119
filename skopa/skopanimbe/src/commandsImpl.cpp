#include "commandsImpl.hpp"


#include "commands.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

CommandsImpl::CommandsImpl(fenno::SMAdapter& sm) : m_sm(sm)
{
    SKOPA_TRACE_ENTRY();
}

CommandsImpl::~CommandsImpl()
{
    SKOPA_TRACE_ENTRY();
}

vexa::nimbe::future<std::string>
CommandsImpl::Preset(const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args)
{
    SKOPA_TRACE_ENTRY();
    // Argument structures go through PostStruct, which also takes the command's name; the other
    // arguments go through PostCommand. Reject::Default gives the caller an answer even in a state
    // that does not take Preset.
    return PostStruct<SkopaCommands::Preset>(m_sm, Reject::Default, preset_args, "Preset");
}

vexa::nimbe::future<std::string> CommandsImpl::RequestControl(braskinsif::ControlModeEnum mode)
{
    SKOPA_TRACE_ENTRY();
    // The mode goes into the event as received; nothing here decides whether control is granted.
    return PostCommand<SkopaCommands::RequestControl>(m_sm, Reject::Default, mode);
}

vexa::nimbe::future<std::string> CommandsImpl::ReleaseControl(braskinsif::ReleaseModeEnum mode)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::ReleaseControl>(m_sm, Reject::Default, mode);
}

vexa::nimbe::future<std::string> CommandsImpl::GetConfig()
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::GetConfig>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> CommandsImpl::GetFitsStart()
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::GetFitsStart>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> CommandsImpl::GetFitsEnd()
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::GetFitsEnd>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> CommandsImpl::GetFitsNow()
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::GetFitsNow>(m_sm, Reject::Default);
}

vexa::nimbe::future<std::string> CommandsImpl::SetObservingWavelength(float wavelength)
{
    SKOPA_TRACE_ENTRY();
    // This setter and those below pass Reject::None, so they do not ask for the default rejection.
    // The choice per command has to agree with TakesDefaultReject in the header, which sorts the
    // same events.
    return PostCommand<SkopaCommands::SetObservingWavelength>(m_sm, Reject::None, wavelength);
}

vexa::nimbe::future<std::string>
CommandsImpl::SetVelocityOffset(const std::shared_ptr<braskinsif::VelocityOffsetStruct>& offset)
{
    SKOPA_TRACE_ENTRY();
    return PostStruct<SkopaCommands::SetVelocityOffset>(m_sm, Reject::None, offset,
                                                        "SetVelocityOffset");
}

vexa::nimbe::future<std::string>
CommandsImpl::OffsetSetSky(const std::shared_ptr<braskinsif::OffsetSkyArgsStruct>& offset_args)
{
    SKOPA_TRACE_ENTRY();
    return PostStruct<SkopaCommands::OffsetSetSky>(m_sm, Reject::None, offset_args, "OffsetSetSky");
}

vexa::nimbe::future<std::string> CommandsImpl::OffsetSetFocalPlane(
    const std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>& offset_args)
{
    SKOPA_TRACE_ENTRY();
    return PostStruct<SkopaCommands::OffsetSetFocalPlane>(m_sm, Reject::None, offset_args,
                                                          "OffsetSetFocalPlane");
}

vexa::nimbe::future<std::string> CommandsImpl::InsRefSetReferenceFocus(float offset)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::InsRefSetReferenceFocus>(m_sm, Reject::None, offset);
}

vexa::nimbe::future<std::string> CommandsImpl::InsRefSetReferenceAberration(
    const vexa::nimbe::shared_vector<const float>& aberration_offset)
{
    SKOPA_TRACE_ENTRY();
    // PostCommand is enough although the argument is a list: the handle shares ownership of its
    // values, so the event can still read them after this call has returned.
    return PostCommand<SkopaCommands::InsRefSetReferenceAberration>(m_sm, Reject::None,
                                                                    aberration_offset);
}

vexa::nimbe::future<std::string> CommandsImpl::RousDisable(bool new_status)
{
    SKOPA_TRACE_ENTRY();
    // Both values post the same event class, so a handler has to read the argument to tell true
    // from false.
    return PostCommand<SkopaCommands::RousDisable>(m_sm, Reject::None, new_status);
}

vexa::nimbe::future<std::string> CommandsImpl::RousExecute(bool command)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::RousExecute>(m_sm, Reject::None, command);
}

vexa::nimbe::future<std::string>
CommandsImpl::LgsSetAsterism(const std::shared_ptr<braskinsif::LgsPositionsStruct>& new_positions)
{
    SKOPA_TRACE_ENTRY();
    return PostStruct<SkopaCommands::LgsSetAsterism>(m_sm, Reject::None, new_positions,
                                                     "LgsSetAsterism");
}

vexa::nimbe::future<std::string>
CommandsImpl::LgsSetTrackingMode(braskinsif::LgsTrackingModeEnum tracking_mode)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::LgsSetTrackingMode>(m_sm, Reject::None, tracking_mode);
}

vexa::nimbe::future<std::string>
CommandsImpl::LgsSetOpsMode(braskinsif::LgsOperationalModeEnum operational_state)
{
    SKOPA_TRACE_ENTRY();
    return PostCommand<SkopaCommands::LgsSetOpsMode>(m_sm, Reject::None, operational_state);
}

} // namespace quorin::skopa
