// The server's instrument-command service.
#ifndef SKOPA_SKOPANIMBE_COMMANDSIMPL_HPP
#define SKOPA_SKOPANIMBE_COMMANDSIMPL_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "Braskinsif.hpp"

namespace quorin::skopa
{

/// Serves braskinsif::AsyncCommands by posting the SkopaCommands event of each command to the
/// state machine and returning the future that an action or the reject handler completes.
/// Struct arguments are cloned (the caller's views end with the call); the aberration list is
/// kept as a handle that co-owns the binding's copy of the values. Preset, RequestControl,
/// ReleaseControl, GetConfig and the three GetFits commands are answered "Request rejected in
/// state <name>" in a state that does not take them. Holds only the adapter, which must outlive
/// every call. Middleware threads, concurrently; no lock.
class CommandsImpl : public virtual braskinsif::AsyncCommands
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

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_COMMANDSIMPL_HPP
