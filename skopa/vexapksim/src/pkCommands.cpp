/*
 * Builds the list that describes the PkCommands events to the framework, one entry per event type.
 */
#include "pkCommands.hpp"

namespace PkCommands
{

std::vector<fenno::EventInfo> listEvents()
{
    using fenno::MakeEventInfo;
    // Kept by hand: an event newly declared in the header appears here only when added, at its
    // place in the identifier order.
    return {MakeEventInfo<GeneralFailureEx>(), MakeEventInfo<InitCompleted>(),
            MakeEventInfo<InitFailed>(),       MakeEventInfo<IsPresetting>(),
            MakeEventInfo<IsStandStill>(),     MakeEventInfo<IsTracking>(),
            MakeEventInfo<NewEstimation>(),    MakeEventInfo<Recovered>(),
            MakeEventInfo<SetTargetAltPos>(),  MakeEventInfo<SetTargetAzPos>(),
            MakeEventInfo<SetTargetRaDec>(),   MakeEventInfo<Timeout>()};
}

} // namespace PkCommands
