// Server dispatch of the simulator-control commands: one request, one call of the service, one
// reply (the replies themselves are the binding templates').
#include "SkopasimifKavuImpl.hpp"

namespace skopasimif::kavu
{

namespace
{
namespace gen = generated::kavu::skopasimif;
} // namespace

bool AsyncSimCmdsImpl::dispatch(vexa::nimbe::binding::Incoming<SimCmdsWire>& request)
{
    auto& call = request.call();
    switch (call.request_case()) {
    case gen::SimCmds_Call::kMoveToNamedPos: {
        // The service gets its own copy, released once it has returned.
        const std::string positionName = call.movetonamedpos().position_name();
        return serve<simCmds::MoveToNamedPos>(
            request, [&] { return m_entity->MoveToNamedPos(positionName); });
    }
    case gen::SimCmds_Call::kMoveToAltAzPos: {
        const std::shared_ptr<braskinsif::AxesPositionStruct> axesPosition =
            request.entity<braskinsif::kavu::AxesPositionStructImpl>(
                call.mutable_movetoaltazpos()->mutable_axes_position());
        return serve<simCmds::MoveToAltAzPos>(
            request, [&] { return m_entity->MoveToAltAzPos(axesPosition); });
    }
    default:
        return false;
    }
}

} // namespace skopasimif::kavu
