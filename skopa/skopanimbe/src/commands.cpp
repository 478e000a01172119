/*
 * Lists the server's command events by expanding the instrument-command event macro.
 */
#include "commands.hpp"

namespace SkopaCommands
{

std::vector<fenno::EventInfo> listEvents()
{
    return SKOPA_INSTRUMENT_COMMAND_EVENT_LIST();
}

} // namespace SkopaCommands
