#include "commands.hpp"

namespace SkopaCommands
{

std::vector<fenno::EventInfo> listEvents()
{
    using fenno::MakeEventInfo;
    return {MakeEventInfo<GetConfig>(),
            MakeEventInfo<GetFitsEnd>(),
            MakeEventInfo<GetFitsNow>(),
            MakeEventInfo<GetFitsStart>(),
            MakeEventInfo<InsRefSetReferenceAberration>(),
            MakeEventInfo<InsRefSetReferenceFocus>(),
            MakeEventInfo<LgsSetAsterism>(),
            MakeEventInfo<LgsSetOpsMode>(),
            MakeEventInfo<LgsSetTrackingMode>(),
            MakeEventInfo<OffsetSetFocalPlane>(),
            MakeEventInfo<OffsetSetSky>(),
            MakeEventInfo<Preset>(),
            MakeEventInfo<ReleaseControl>(),
            MakeEventInfo<RequestControl>(),
            MakeEventInfo<RousDisable>(),
            MakeEventInfo<RousExecute>(),
            MakeEventInfo<SetObservingWavelength>(),
            MakeEventInfo<SetVelocityOffset>()};
}

} // namespace SkopaCommands
