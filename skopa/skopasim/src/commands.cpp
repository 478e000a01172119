/*
 * Takes the event list whole from the skeleton's macro, naming no event.
 */
#include "commands.hpp"

namespace SkopaSimCommands
{

std::vector<fenno::EventInfo> listEvents()
{
    return SKOPA_INSTRUMENT_COMMAND_EVENT_LIST();
}

} // namespace SkopaSimCommands
