// The simulator's instrument-command events: one class per command of the instrument interface,
// each carrying its request. Only the preset is ever posted; the other commands are answered by
// the service itself.
#ifndef SKOPA_SKOPASIM_COMMANDS_HPP
#define SKOPA_SKOPASIM_COMMANDS_HPP

#include <vector>

#include "skeleton/instrumentEvents.hpp"

namespace SkopaSimCommands
{

SKOPA_INSTRUMENT_COMMAND_EVENTS(SkopaSimCommands)

/// The family's 18 events in ascending order of their class names; built anew on every call.
std::vector<fenno::EventInfo> listEvents();

} // namespace SkopaSimCommands

#endif // SKOPA_SKOPASIM_COMMANDS_HPP
