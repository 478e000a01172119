// The pointing-kernel simulator's command events: the three target commands of its service,
// the two events of its activities, and seven that the state chart may name but nothing posts.
#ifndef SKOPA_VEXAPKSIM_PKCOMMANDS_HPP
#define SKOPA_VEXAPKSIM_PKCOMMANDS_HPP

#include <fenno/events.hpp>
#include <fenno/nimbe/event.hpp>

#include <memory>
#include <vector>

#include "Braskinsif.hpp"
#include "dataContext.hpp"

namespace PkCommands
{

FENNO_REQUEST_EVENT(PkCommands, GeneralFailureEx, void)
FENNO_REQUEST_EVENT(PkCommands, InitCompleted, void)
FENNO_REQUEST_EVENT(PkCommands, InitFailed, void)
FENNO_REQUEST_EVENT(PkCommands, IsPresetting, void)
FENNO_REQUEST_EVENT(PkCommands, IsStandStill, void)
FENNO_REQUEST_EVENT(PkCommands, IsTracking, void)
FENNO_REQUEST_EVENT(PkCommands, NewEstimation, void)
FENNO_REQUEST_EVENT(PkCommands, Recovered, void)
FENNO_REQUEST_EVENT(PkCommands, SetTargetAltPos, quorin::vexapk::AltAzOptional)
FENNO_REQUEST_EVENT(PkCommands, SetTargetAzPos, quorin::vexapk::AltAzOptional)
FENNO_REQUEST_EVENT(PkCommands, SetTargetRaDec, std::shared_ptr<braskinsif::PresetArgsStruct>)
FENNO_REQUEST_EVENT(PkCommands, Timeout, void)

/// The family's twelve events in ascending order of their identifiers; built anew on every
/// call.
std::vector<fenno::EventInfo> listEvents();

} // namespace PkCommands

#endif // SKOPA_VEXAPKSIM_PKCOMMANDS_HPP
