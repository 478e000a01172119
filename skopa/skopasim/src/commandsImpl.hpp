// The simulator's instrument-command service.
#ifndef SKOPA_SKOPASIM_COMMANDSIMPL_HPP
#define SKOPA_SKOPASIM_COMMANDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "Braskinsif.hpp"

namespace quorin::skopasim
{

/// Serves braskinsif::AsyncCommands for the simulator. Preset posts "SkopaSimCommands.Preset"
/// with a clone of its arguments (the caller's object is a view of the received request) and
/// returns the future that the preset action answers, or the reject handler with "Request
/// rejected in state <name>". A preset whose right ascension or declination is NaN or infinite
/// is refused at once with braskinsif::GeneralException naming it, code 0: it is neither
/// printed nor kept nor forwarded. Every other command fails at once with
/// braskinsif::GeneralException "NOT IMPLEMENTED", code 0, and never reaches the state machine.
/// Holds only the adapter, which must outlive every call. Middleware threads, concurrently; no
/// lock.
class CommandsImpl : public braskinsif::AsyncCommands
{
public:
    explicit CommandsImpl(fenno::SMAdapter& sm);
    ~CommandsImpl() override;

    vexa::nimbe::future<std::string>
    Preset(const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args) override;
    vexa::nimbe::future<std::string> RequestControl(braskinsif::ControlModeEnum mode) override;
    vexa::nimbe::future<std::string> ReleaseControl(braskinsif::ReleaseModeEnum mode) override;
    vexa::nimbe::future<std::string> GetConfig() override;
    vexa::nimbe::future<std::string> GetFitsStart() override;
    vexa::nimbe::future<std::string> GetFitsEnd() override;
    vexa::nimbe::future<std::string> GetFitsNow() override;
    vexa::nimbe::future<std::string> SetObservingWavelength(float wavelength) override;
    vexa::nimbe::future<std::string>
    SetVelocityOffset(const std::shared_ptr<braskinsif::VelocityOffsetStruct>& offset) override;
    vexa::nimbe::future<std::string>
    OffsetSetSky(const std::shared_ptr<braskinsif::OffsetSkyArgsStruct>& offset_args) override;
    vexa::nimbe::future<std::string> OffsetSetFocalPlane(
        const std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>& offset_args) override;
    vexa::nimbe::future<std::string> InsRefSetReferenceFocus(float offset) override;
    vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override;
    vexa::nimbe::future<std::string> RousDisable(bool new_status) override;
    vexa::nimbe::future<std::string> RousExecute(bool command) override;
    vexa::nimbe::future<std::string>
    LgsSetAsterism(const std::shared_ptr<braskinsif::LgsPositionsStruct>& new_positions) override;
    vexa::nimbe::future<std::string>
    LgsSetTrackingMode(braskinsif::LgsTrackingModeEnum tracking_mode) override;
    vexa::nimbe::future<std::string>
    LgsSetOpsMode(braskinsif::LgsOperationalModeEnum operational_state) override;

private:
    fenno::SMAdapter& m_sm;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_COMMANDSIMPL_HPP
