#include "commandsImpl.hpp"

#include <boost/thread/future.hpp>

#include <utility>

#include "commands.hpp"
#include "skeleton/commandPost.hpp"
#include "skeleton/finiteArguments.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

namespace
{

// The answer of every command that the simulator does not simulate: already failed when it is
// returned, so the instrument learns it at once and the state machine never sees the command.
vexa::nimbe::future<std::string> NotImplemented()
{
    return boost::make_exceptional_future<std::string>(
        braskinsif::GeneralException("NOT IMPLEMENTED", 0));
}

} // namespace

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
    // Refused here, before the preset is printed, kept or forwarded to the pointing kernel.
    if (auto refused = skopa::RefuseNonFiniteTarget("Preset", preset_args)) {
        return std::move(*refused);
    }
    return skopa::PostStruct<SkopaSimCommands::Preset>(m_sm, skopa::Reject::Default, preset_args,
                                                       "Preset");
}

vexa::nimbe::future<std::string> CommandsImpl::RequestControl(braskinsif::ControlModeEnum /*mode*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::ReleaseControl(braskinsif::ReleaseModeEnum /*mode*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::GetConfig()
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::GetFitsStart()
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::GetFitsEnd()
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::GetFitsNow()
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::SetObservingWavelength(float /*wavelength*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string>
CommandsImpl::SetVelocityOffset(const std::shared_ptr<braskinsif::VelocityOffsetStruct>& /*offset*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string>
CommandsImpl::OffsetSetSky(const std::shared_ptr<braskinsif::OffsetSkyArgsStruct>& /*offset_args*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::OffsetSetFocalPlane(
    const std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>& /*offset_args*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::InsRefSetReferenceFocus(float /*offset*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::InsRefSetReferenceAberration(
    const vexa::nimbe::shared_vector<const float>& /*aberration_offset*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::RousDisable(bool /*new_status*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::RousExecute(bool /*command*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string> CommandsImpl::LgsSetAsterism(
    const std::shared_ptr<braskinsif::LgsPositionsStruct>& /*new_positions*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string>
CommandsImpl::LgsSetTrackingMode(braskinsif::LgsTrackingModeEnum /*tracking_mode*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

vexa::nimbe::future<std::string>
CommandsImpl::LgsSetOpsMode(braskinsif::LgsOperationalModeEnum /*operational_state*/)
{
    SKOPA_TRACE_ENTRY();
    return NotImplemented();
}

} // namespace quorin::skopasim
