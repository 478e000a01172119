/*
 * Lists the skeleton's events in ascending order of class name; an event added here has to go in
 * at its alphabetical place.
 */
#include "skeleton/stdCmds.hpp"

namespace StdCmds
{

std::vector<fenno::EventInfo> listSkeletonEvents()
{
    using fenno::MakeEventInfo;
    return {MakeEventInfo<CtrlC>(),       MakeEventInfo<Disable>(),  MakeEventInfo<Enable>(),
            MakeEventInfo<Exit>(),        MakeEventInfo<GetState>(), MakeEventInfo<GetStatus>(),
            MakeEventInfo<GetVersion>(),  MakeEventInfo<Init>(),     MakeEventInfo<Reset>(),
            MakeEventInfo<SetLogLevel>(), MakeEventInfo<Stop>()};
}

} // namespace StdCmds
