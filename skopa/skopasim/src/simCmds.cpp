/*
 * Lists the simulator-control events; a new one needs its entry here.
 */
#include "simCmds.hpp"

namespace SimCmds
{

std::vector<fenno::EventInfo> listEvents()
{
    return {fenno::MakeEventInfo<MoveToAltAzPos>(), fenno::MakeEventInfo<MoveToNamedPos>()};
}

} // namespace SimCmds
