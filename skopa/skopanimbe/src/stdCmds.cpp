#include "stdCmds.hpp"

namespace StdCmds
{

std::vector<fenno::EventInfo> listEvents()
{
    using fenno::MakeEventInfo;
    return {MakeEventInfo<CtrlC>(),       MakeEventInfo<Disable>(),    MakeEventInfo<Enable>(),
            MakeEventInfo<Exit>(),        MakeEventInfo<GetConfig>(),  MakeEventInfo<GetState>(),
            MakeEventInfo<GetStatus>(),   MakeEventInfo<GetVersion>(), MakeEventInfo<Init>(),
            MakeEventInfo<LoadConfig>(),  MakeEventInfo<Reset>(),      MakeEventInfo<SetConfig>(),
            MakeEventInfo<SetLogLevel>(), MakeEventInfo<Stop>()};
}

} // namespace StdCmds
