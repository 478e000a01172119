// The simulator-control events: one class per command of the simulator-control interface, each
// carrying its request.
#ifndef SKOPA_SKOPASIM_SIMCMDS_HPP
#define SKOPA_SKOPASIM_SIMCMDS_HPP

#include <fenno/events.hpp>
#include <fenno/nimbe/event.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Braskinsif.hpp"

namespace SimCmds
{

FENNO_REQUEST_EVENT(SimCmds, MoveToAltAzPos, std::shared_ptr<braskinsif::AxesPositionStruct>)
FENNO_REQUEST_EVENT(SimCmds, MoveToNamedPos, std::string)

/// The family's 2 events in ascending order of their class names; built anew on every call.
std::vector<fenno::EventInfo> listEvents();

} // namespace SimCmds

#endif // SKOPA_SKOPASIM_SIMCMDS_HPP
