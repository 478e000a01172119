// Server dispatch of the two command interfaces: which method a call names, and the arguments
// it hands to the service. Replies, spans and failures are the binding templates'.
#include "BraskinsifKavuImpl.hpp"

namespace braskinsif::kavu
{

namespace
{
namespace gen = generated::kavu::braskinsif;
} // namespace

// Turns a decoded command message into one call on the service entity. Both dispatch methods work
// alike: the oneof case picks a branch, the branch converts the message fields to the argument
// types of the service interface, and serve gets a lambda that calls m_entity. What serve returns
// becomes the result of dispatch. Structured arguments are made by request.entity from a pointer
// into the message, enums are cast by number and plain scalars are read by value. A message whose
// case has no branch gives false, and the service is not called.
bool AsyncCommandsImpl::dispatch(vexa::nimbe::binding::Incoming<CommandsWire>& request)
{
    // Held by reference, so that the sub-message pointers given to request.entity point into the
    // message that request holds and not into a local copy that dies with this call.
    gen::Commands_Call& call = request.call();
    switch (call.request_case()) {
    case gen::Commands_Call::kPreset: {
        // Inside this case mutable_preset returns the member already set; called under another
        // case it would clear that member and switch the oneof. mutable_preset_args creates the
        // sub-message when the client left it out, so the pointer is never null and absent fields
        // read as their defaults.
        const std::shared_ptr<PresetArgsStruct> args =
            request.entity<PresetArgsStructImpl>(call.mutable_preset()->mutable_preset_args());
        // The lambda captures args by reference, as the other branches do with their locals, so it
        // may run only until this return is done. The service itself gets the shared_ptr and can
        // keep a copy of it for longer.
        return serve<commands::Preset>(request, [&] { return m_entity->Preset(args); });
    }
    case gen::Commands_Call::kRequestControl: {
        // The cast goes by number, so the message values and ControlModeEnum must stay numbered
        // alike: a wire value of 2 becomes the enumerator numbered 2. Renumbering one side alone
        // would still compile and select another mode.
        const auto mode = static_cast<ControlModeEnum>(call.requestcontrol().control_mode());
        return serve<commands::RequestControl>(request,
                                               [&] { return m_entity->RequestControl(mode); });
    }
    case gen::Commands_Call::kReleaseControl: {
        const auto mode = static_cast<ReleaseModeEnum>(call.releasecontrol().release_mode());
        return serve<commands::ReleaseControl>(request,
                                               [&] { return m_entity->ReleaseControl(mode); });
    }
    // The four getters from here on take no arguments, so the case alone decides the call and no
    // message field is read.
    case gen::Commands_Call::kGetConfig:
        return serve<commands::GetConfig>(request, [&] { return m_entity->GetConfig(); });
    case gen::Commands_Call::kGetFitsStart:
        return serve<commands::GetFitsStart>(request, [&] { return m_entity->GetFitsStart(); });
    case gen::Commands_Call::kGetFitsEnd:
        return serve<commands::GetFitsEnd>(request, [&] { return m_entity->GetFitsEnd(); });
    case gen::Commands_Call::kGetFitsNow:
        return serve<commands::GetFitsNow>(request, [&] { return m_entity->GetFitsNow(); });
    case gen::Commands_Call::kSetObservingWavelength: {
        // Copied out as a float and passed on with no range test or unit conversion here; a field
        // the client did not set arrives as 0.
        const float wavelength = call.setobservingwavelength().wavelength();
        return serve<commands::SetObservingWavelength>(
            request, [&] { return m_entity->SetObservingWavelength(wavelength); });
    }
    case gen::Commands_Call::kSetVelocityOffset: {
        // Typed as the interface pointer, while the object made is the binding class that reads
        // the message.
        const std::shared_ptr<VelocityOffsetStruct> offset =
            request.entity<VelocityOffsetStructImpl>(
                call.mutable_setvelocityoffset()->mutable_offset());
        return serve<commands::SetVelocityOffset>(
            request, [&] { return m_entity->SetVelocityOffset(offset); });
    }
    case gen::Commands_Call::kOffsetSetSky: {
        const std::shared_ptr<OffsetSkyArgsStruct> args = request.entity<OffsetSkyArgsStructImpl>(
            call.mutable_offsetsetsky()->mutable_offset_args());
        return serve<commands::OffsetSetSky>(request, [&] { return m_entity->OffsetSetSky(args); });
    }
    case gen::Commands_Call::kOffsetSetFocalPlane: {
        const std::shared_ptr<OffsetFocalPlaneArgsStruct> args =
            request.entity<OffsetFocalPlaneArgsStructImpl>(
                call.mutable_offsetsetfocalplane()->mutable_offset_args());
        return serve<commands::OffsetSetFocalPlane>(
            request, [&] { return m_entity->OffsetSetFocalPlane(args); });
    }
    case gen::Commands_Call::kInsRefSetReferenceFocus: {
        const float offset = call.insrefsetreferencefocus().offset();
        return serve<commands::InsRefSetReferenceFocus>(
            request, [&] { return m_entity->InsRefSetReferenceFocus(offset); });
    }
    case gen::Commands_Call::kInsRefSetReferenceAberration: {
        // This argument is built by request.values and not by entity, because the field is neither
        // a single scalar nor a sub-message with a binding class. The accessor is the read-only
        // one, so the message stays as it came.
        const auto values = request.values(call.insrefsetreferenceaberration().aberration_offset());
        return serve<commands::InsRefSetReferenceAberration>(
            request, [&] { return m_entity->InsRefSetReferenceAberration(values); });
    }
    case gen::Commands_Call::kRousDisable: {
        const bool status = call.rousdisable().new_status();
        return serve<commands::RousDisable>(request, [&] { return m_entity->RousDisable(status); });
    }
    case gen::Commands_Call::kRousExecute: {
        // An unset bool reads as false, so a rousexecute message without the field still calls the
        // service, with false.
        const bool command = call.rousexecute().command();
        return serve<commands::RousExecute>(request,
                                            [&] { return m_entity->RousExecute(command); });
    }
    case gen::Commands_Call::kLgsSetAsterism: {
        const std::shared_ptr<LgsPositionsStruct> positions =
            request.entity<LgsPositionsStructImpl>(
                call.mutable_lgssetasterism()->mutable_new_positions());
        return serve<commands::LgsSetAsterism>(request,
                                               [&] { return m_entity->LgsSetAsterism(positions); });
    }
    case gen::Commands_Call::kLgsSetTrackingMode: {
        // The message field and the interface type have different names in the two LGS mode
        // branches; only their numbers tie them together.
        const auto mode =
            static_cast<LgsTrackingModeEnum>(call.lgssettrackingmode().tracking_mode());
        return serve<commands::LgsSetTrackingMode>(
            request, [&] { return m_entity->LgsSetTrackingMode(mode); });
    }
    case gen::Commands_Call::kLgsSetOpsMode: {
        const auto mode =
            static_cast<LgsOperationalModeEnum>(call.lgssetopsmode().operational_state());
        return serve<commands::LgsSetOpsMode>(request,
                                              [&] { return m_entity->LgsSetOpsMode(mode); });
    }
    // Reached when no member is set (case 0) and also when a client sends a member this build's
    // schema lacks, since the parser then leaves the case unset. False tells the caller that no
    // service method was called.
    default:
        return false;
    }
}

// Each branch names its method four times: in the case label, the accessor, the tag given to serve
// and the call in the lambda. Keep the four in step when adding or copying a branch. Several
// methods here take a single bool, so a mixed-up pair can still compile and run the wrong command.
bool AsyncLaserGuideStarImpl::dispatch(vexa::nimbe::binding::Incoming<LaserGuideStarWire>& request)
{
    gen::LaserGuideStar_Call& call = request.call();
    switch (call.request_case()) {
    case gen::LaserGuideStar_Call::kEnablePositionStream: {
        const bool enabled = call.enablepositionstream().position_stream_enabled();
        return serve<laserGuideStar::EnablePositionStream>(
            request, [&] { return m_entity->EnablePositionStream(enabled); });
    }
    case gen::LaserGuideStar_Call::kSetJlmIgnore: {
        const bool ignore = call.setjlmignore().jlm_ignore();
        return serve<laserGuideStar::SetJlmIgnore>(request,
                                                   [&] { return m_entity->SetJlmIgnore(ignore); });
    }
    case gen::LaserGuideStar_Call::kSetActiveUnit: {
        const bool used = call.setactiveunit().used();
        return serve<laserGuideStar::SetActiveUnit>(request,
                                                    [&] { return m_entity->SetActiveUnit(used); });
    }
    case gen::LaserGuideStar_Call::kJlmSetParkPos: {
        const auto position = static_cast<LgsParkPosEnum>(call.jlmsetparkpos().park_pos());
        return serve<laserGuideStar::JlmSetParkPos>(
            request, [&] { return m_entity->JlmSetParkPos(position); });
    }
    case gen::LaserGuideStar_Call::kJlmSetOffsetPos: {
        // JlmSetOffsetPos and FsmSetOffsetPos share the argument type but read different oneof
        // members; taking the other one's mutable accessor would clear the member just received
        // and yield an empty offset.
        const std::shared_ptr<AxesPositionStruct> offset = request.entity<AxesPositionStructImpl>(
            call.mutable_jlmsetoffsetpos()->mutable_offset());
        return serve<laserGuideStar::JlmSetOffsetPos>(
            request, [&] { return m_entity->JlmSetOffsetPos(offset); });
    }
    case gen::LaserGuideStar_Call::kFsmSetOffsetPos: {
        const std::shared_ptr<AxesPositionStruct> offset = request.entity<AxesPositionStructImpl>(
            call.mutable_fsmsetoffsetpos()->mutable_offset());
        return serve<laserGuideStar::FsmSetOffsetPos>(
            request, [&] { return m_entity->FsmSetOffsetPos(offset); });
    }
    case gen::LaserGuideStar_Call::kSetLaserDetuning: {
        const bool tuned = call.setlaserdetuning().tuned();
        return serve<laserGuideStar::SetLaserDetuning>(
            request, [&] { return m_entity->SetLaserDetuning(tuned); });
    }
    case gen::LaserGuideStar_Call::kSetFocusOffset: {
        const float offset = call.setfocusoffset().offset();
        return serve<laserGuideStar::SetFocusOffset>(
            request, [&] { return m_entity->SetFocusOffset(offset); });
    }
    case gen::LaserGuideStar_Call::kSetOpsState: {
        const auto state =
            static_cast<LgsOperationalStateEnum>(call.setopsstate().operational_mode());
        return serve<laserGuideStar::SetOpsState>(request,
                                                  [&] { return m_entity->SetOpsState(state); });
    }
    default:
        return false;
    }
}

} // namespace braskinsif::kavu
