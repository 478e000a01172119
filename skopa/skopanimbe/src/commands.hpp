// The instrument-command events of the server: one class per command of the instrument
// interface, each carrying its request.
#ifndef SKOPA_SKOPANIMBE_COMMANDS_HPP
#define SKOPA_SKOPANIMBE_COMMANDS_HPP

#include <vector>

#include "skeleton/instrumentEvents.hpp"

namespace SkopaCommands
{

SKOPA_INSTRUMENT_COMMAND_EVENTS(SkopaCommands)

/// The family's 18 events in ascending order of their class names; built anew on every call.
std::vector<fenno::EventInfo> listEvents();

} // namespace SkopaCommands

#endif // SKOPA_SKOPANIMBE_COMMANDS_HPP
