#include "stdCmds.hpp"

#include <algorithm>

namespace StdCmds
{

std::vector<fenno::EventInfo> listEvents()
{
    using fenno::MakeEventInfo;
    auto events = listSkeletonEvents();
    for (auto info :
         {MakeEventInfo<GetConfig>(), MakeEventInfo<LoadConfig>(), MakeEventInfo<SetConfig>()}) {
        events.push_back(std::move(info));
    }
    // The family's order: by class name, which is the identifier after "StdCmds.".
    std::sort(events.begin(), events.end(),
              [](const fenno::EventInfo& a, const fenno::EventInfo& b) { return a.id < b.id; });
    return events;
}

} // namespace StdCmds
