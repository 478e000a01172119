// The instrument-command events of the server: one class per command of the instrument
// interface, each carrying its request.
#ifndef SKOPA_SKOPANIMBE_COMMANDS_HPP
#define SKOPA_SKOPANIMBE_COMMANDS_HPP

#include <fenno/events.hpp>
#include <fenno/nimbe/event.hpp>

#include <memory>
#include <vector>

#include "Braskinsif.hpp"
#include "nimbe/utility/shared_vector.hpp"

namespace SkopaCommands
{

FENNO_REQUEST_EVENT(SkopaCommands, GetConfig, void)
FENNO_REQUEST_EVENT(SkopaCommands, GetFitsEnd, void)
FENNO_REQUEST_EVENT(SkopaCommands, GetFitsNow, void)
FENNO_REQUEST_EVENT(SkopaCommands, GetFitsStart, void)
FENNO_REQUEST_EVENT(SkopaCommands, InsRefSetReferenceAberration,
                    vexa::nimbe::shared_vector<const float>)
FENNO_REQUEST_EVENT(SkopaCommands, InsRefSetReferenceFocus, float)
FENNO_REQUEST_EVENT(SkopaCommands, LgsSetAsterism, std::shared_ptr<braskinsif::LgsPositionsStruct>)
FENNO_REQUEST_EVENT(SkopaCommands, LgsSetOpsMode, braskinsif::LgsOperationalModeEnum)
FENNO_REQUEST_EVENT(SkopaCommands, LgsSetTrackingMode, braskinsif::LgsTrackingModeEnum)
FENNO_REQUEST_EVENT(SkopaCommands, OffsetSetFocalPlane,
                    std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>)
FENNO_REQUEST_EVENT(SkopaCommands, OffsetSetSky, std::shared_ptr<braskinsif::OffsetSkyArgsStruct>)
FENNO_REQUEST_EVENT(SkopaCommands, Preset, std::shared_ptr<braskinsif::PresetArgsStruct>)
FENNO_REQUEST_EVENT(SkopaCommands, ReleaseControl, braskinsif::ReleaseModeEnum)
FENNO_REQUEST_EVENT(SkopaCommands, RequestControl, braskinsif::ControlModeEnum)
FENNO_REQUEST_EVENT(SkopaCommands, RousDisable, bool)
FENNO_REQUEST_EVENT(SkopaCommands, RousExecute, bool)
FENNO_REQUEST_EVENT(SkopaCommands, SetObservingWavelength, float)
FENNO_REQUEST_EVENT(SkopaCommands, SetVelocityOffset,
                    std::shared_ptr<braskinsif::VelocityOffsetStruct>)

/// The family's 18 events in ascending order of their class names; built anew on every call.
std::vector<fenno::EventInfo> listEvents();

} // namespace SkopaCommands

#endif // SKOPA_SKOPANIMBE_COMMANDS_HPP
