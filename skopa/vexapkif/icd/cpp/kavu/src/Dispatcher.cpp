// Server dispatch of the pointing-kernel commands: one request, one call of the service, one
// reply (the replies themselves are the binding templates').
#include "VexapkifKavuImpl.hpp"

namespace vexapkif::kavu
{

namespace
{
namespace gen = generated::kavu::vexapkif;
namespace method = pointingKernelCommands;
} // namespace

// Picks the service method by the member set in the request's call, unpacks its argument and hands
// serve() a lambda that makes the call, so that serve() decides when the service runs.
bool AsyncPointingKernelCommandsImpl::dispatch(
    vexa::nimbe::binding::Incoming<PointingKernelCommandsWire>& request)
{
    auto& call = request.call();
    switch (call.request_case()) {
    case gen::PointingKernelCommands_Call::kSetTargetAltPos: {
        const double altRad = call.settargetaltpos().altrad();
        return serve<method::SetTargetAltPos>(request,
                                              [&] { return m_entity->SetTargetAltPos(altRad); });
    }
    case gen::PointingKernelCommands_Call::kSetTargetAzPos: {
        const double azRad = call.settargetazpos().azrad();
        return serve<method::SetTargetAzPos>(request,
                                             [&] { return m_entity->SetTargetAzPos(azRad); });
    }
    case gen::PointingKernelCommands_Call::kSetTargetRaDec: {
        // Wraps the message inside the request instead of copying it, so a service that needs the
        // arguments after its method returns must keep a clone().
        const std::shared_ptr<braskinsif::PresetArgsStruct> presetArgs =
            request.entity<braskinsif::kavu::PresetArgsStructImpl>(
                call.mutable_settargetradec()->mutable_presetargs());
        return serve<method::SetTargetRaDec>(request,
                                             [&] { return m_entity->SetTargetRaDec(presetArgs); });
    }
    // Reached when no known method is set, including an unknown method number; the binding tests
    // expect completion code 6 for both.
    default:
        return false;
    }
}

} // namespace vexapkif::kavu
