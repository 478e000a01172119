// Server dispatch of the standard commands: which method a call names, and SetLogLevel's
// argument. Replies, spans and failures are the binding templates'.
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace stolp::kavu
{

// Picks the service command from the case set in the request's oneof and hands serve the matching
// method type with a lambda that makes the call. Type and lambda must name the same command. The
// lambdas capture locals by reference, so they have to run before dispatch returns.
bool AsyncStdCmdsImpl::dispatch(vexa::nimbe::binding::Incoming<StdCmdsWire>& request)
{
    using Call = generated::kavu::stolp::StdCmds_Call;
    Call& call = request.call();
    switch (call.request_case()) {
    case Call::kStop:
        return serve<stdCmds::Stop>(request, [&] { return m_entity->Stop(); });
    case Call::kInit:
        return serve<stdCmds::Init>(request, [&] { return m_entity->Init(); });
    case Call::kReset:
        return serve<stdCmds::Reset>(request, [&] { return m_entity->Reset(); });
    case Call::kEnable:
        return serve<stdCmds::Enable>(request, [&] { return m_entity->Enable(); });
    case Call::kDisable:
        return serve<stdCmds::Disable>(request, [&] { return m_entity->Disable(); });
    case Call::kGetState:
        return serve<stdCmds::GetState>(request, [&] { return m_entity->GetState(); });
    case Call::kGetStatus:
        return serve<stdCmds::GetStatus>(request, [&] { return m_entity->GetStatus(); });
    case Call::kGetVersion:
        return serve<stdCmds::GetVersion>(request, [&] { return m_entity->GetVersion(); });
    case Call::kExit:
        return serve<stdCmds::Exit>(request, [&] { return m_entity->Exit(); });
    case Call::kSetLogLevel: {
        // The mutable accessors create an absent info message, so a request without one still
        // gives the service an entity, with empty level and logger.
        const std::shared_ptr<LogInfo> info =
            request.entity<LogInfoImpl>(call.mutable_setloglevel()->mutable_info());
        return serve<stdCmds::SetLogLevel>(request, [&] { return m_entity->SetLogLevel(info); });
    }
    // Also reached when no method is set, as when the sender used a field number this schema
    // lacks.
    default:
        return false;
    }
}

} // namespace stolp::kavu
