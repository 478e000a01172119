// The instrument-command service of the programs that serve the instrument interface: the
// commands of braskinsif::AsyncCommands, each handed to the program's own answer.
#ifndef SKOPA_SKELETON_INSTRUMENTCOMMANDS_HPP
#define SKOPA_SKELETON_INSTRUMENTCOMMANDS_HPP

#include <fenno/smAdapter.hpp>

#include <memory>
#include <string>

#include "Braskinsif.hpp"
#include "nimbe/Future.hpp"
#include "nimbe/utility/shared_vector.hpp"
#include "skeleton/logger.hpp"

namespace quorin::skopa
{

/// Serves braskinsif::AsyncCommands for the program's service class P (derived from it): each
/// command logs its entry TRACE line, named as the program's own "commandsImpl" source names it,
/// and returns `P::Answer<E>(sm, command, argument...)`, E the command's class of the event
/// family whose `Events` is F (SKOPA_INSTRUMENT_COMMAND_EVENTS), `command` its name ("Preset"),
/// and the argument as the binding passes it (a view of the received request that ends with the
/// call; none for the four commands without one). Holds only the adapter, which must outlive
/// every call. Called one at a time, on the program's one server thread; no lock.
template <typename P, typename F>
class InstrumentCommands : public virtual braskinsif::AsyncCommands
{
public:
    explicit InstrumentCommands(fenno::SMAdapter& sm) : m_sm(sm)
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("commandsImpl", "CommandsImpl");
    }
    ~InstrumentCommands() override
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("commandsImpl", "~CommandsImpl");
    }

    vexa::nimbe::future<std::string>
    Preset(const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args) override
    {
        return Answer<typename F::Preset>("Preset", preset_args);
    }
    vexa::nimbe::future<std::string> RequestControl(braskinsif::ControlModeEnum mode) override
    {
        return Answer<typename F::RequestControl>("RequestControl", mode);
    }
    vexa::nimbe::future<std::string> ReleaseControl(braskinsif::ReleaseModeEnum mode) override
    {
        return Answer<typename F::ReleaseControl>("ReleaseControl", mode);
    }
    vexa::nimbe::future<std::string> GetConfig() override
    {
        return Answer<typename F::GetConfig>("GetConfig");
    }
    vexa::nimbe::future<std::string> GetFitsStart() override
    {
        return Answer<typename F::GetFitsStart>("GetFitsStart");
    }
    vexa::nimbe::future<std::string> GetFitsEnd() override
    {
        return Answer<typename F::GetFitsEnd>("GetFitsEnd");
    }
    vexa::nimbe::future<std::string> GetFitsNow() override
    {
        return Answer<typename F::GetFitsNow>("GetFitsNow");
    }
    vexa::nimbe::future<std::string> SetObservingWavelength(float wavelength) override
    {
        return Answer<typename F::SetObservingWavelength>("SetObservingWavelength", wavelength);
    }
    vexa::nimbe::future<std::string>
    SetVelocityOffset(const std::shared_ptr<braskinsif::VelocityOffsetStruct>& offset) override
    {
        return Answer<typename F::SetVelocityOffset>("SetVelocityOffset", offset);
    }
    vexa::nimbe::future<std::string>
    OffsetSetSky(const std::shared_ptr<braskinsif::OffsetSkyArgsStruct>& offset_args) override
    {
        return Answer<typename F::OffsetSetSky>("OffsetSetSky", offset_args);
    }
    vexa::nimbe::future<std::string> OffsetSetFocalPlane(
        const std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>& offset_args) override
    {
        return Answer<typename F::OffsetSetFocalPlane>("OffsetSetFocalPlane", offset_args);
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceFocus(float offset) override
    {
        return Answer<typename F::InsRefSetReferenceFocus>("InsRefSetReferenceFocus", offset);
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override
    {
        return Answer<typename F::InsRefSetReferenceAberration>("InsRefSetReferenceAberration",
                                                                aberration_offset);
    }
    vexa::nimbe::future<std::string> RousDisable(bool new_status) override
    {
        return Answer<typename F::RousDisable>("RousDisable", new_status);
    }
    vexa::nimbe::future<std::string> RousExecute(bool command) override
    {
        return Answer<typename F::RousExecute>("RousExecute", command);
    }
    vexa::nimbe::future<std::string>
    LgsSetAsterism(const std::shared_ptr<braskinsif::LgsPositionsStruct>& new_positions) override
    {
        return Answer<typename F::LgsSetAsterism>("LgsSetAsterism", new_positions);
    }
    vexa::nimbe::future<std::string>
    LgsSetTrackingMode(braskinsif::LgsTrackingModeEnum tracking_mode) override
    {
        return Answer<typename F::LgsSetTrackingMode>("LgsSetTrackingMode", tracking_mode);
    }
    vexa::nimbe::future<std::string>
    LgsSetOpsMode(braskinsif::LgsOperationalModeEnum operational_state) override
    {
        return Answer<typename F::LgsSetOpsMode>("LgsSetOpsMode", operational_state);
    }

private:
    template <typename E, typename... A>
    vexa::nimbe::future<std::string> Answer(const char* command, const A&... argument)
    {
        SKOPA_SKELETON_TRACE_ENTRY_AS("commandsImpl", command);
        return P::template Answer<E>(m_sm, command, argument...);
    }

    fenno::SMAdapter& m_sm;
};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_INSTRUMENTCOMMANDS_HPP
