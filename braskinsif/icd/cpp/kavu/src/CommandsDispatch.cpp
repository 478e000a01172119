// Server dispatch of the Commands interface: one request, one call of the service, one reply.
#include "Dispatch.hpp"

namespace braskinsif::kavu
{

namespace
{
namespace gen = generated::kavu::braskinsif;
using detail::RequestFrames;
} // namespace

// The entity is moved into its member, which saves one change of the reference count. It must not
// be null: the operation branches of processRequest call through m_entity without a check. The
// nimbe is kept because every served operation hands it on to detail::serve.
AsyncCommandsImpl::AsyncCommandsImpl(vexa::nimbe::rr::KavuServer& server,
                                     std::shared_ptr<AsyncCommands> entity,
                                     const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
    : m_kavuServer(server), m_entity(std::move(entity)), m_nimbe(nimbe)
{
}

AsyncCommandsImpl::~AsyncCommandsImpl() = default;

// Common last step of the completed and the unhandled exception reply. It takes over the header
// and the data, while id, topicIdFrame and headerFrame go to the server as they were received, so
// the reply carries the frames of its own request. The data may be null, as it is for an unhandled
// exception.
void AsyncCommandsImpl::sendReply(zmq::socket_t& socket, const std::string& id,
                                  const std::string& topicIdFrame, const std::string& headerFrame,
                                  std::unique_ptr<vexa::nimbe::kavu::rr::ReplyHeader> replyHeader,
                                  std::unique_ptr<Return> data)
{
    // Serialisation is an argument of the call, so it is finished before the server is asked to
    // send. If it throws, nothing has gone out. Both pointers are empty after the move.
    m_kavuServer.sendReply(socket, id, topicIdFrame, headerFrame,
                           detail::serializeReply<Reply>(std::move(replyHeader), std::move(data)));
}

// Differs from the exception reply in that the outcome travels in the data and the header has only
// the COMPLETED status.
void AsyncCommandsImpl::sendCompletedReply(zmq::socket_t& socket, const std::string& id,
                                           const std::string& topicIdFrame,
                                           const std::string& headerFrame,
                                           std::unique_ptr<Return> data)
{
    sendReply(socket, id, topicIdFrame, headerFrame,
              detail::makeHeader(vexa::nimbe::kavu::rr::COMPLETED), std::move(data));
}

// Used for a failure that has no place in the reply data: status and text both go into the header.
void AsyncCommandsImpl::sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& id,
                                                    const std::string& topicIdFrame,
                                                    const std::string& headerFrame,
                                                    boost::exception_ptr exceptionPtr)
{
    auto header = detail::makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION);
    // The text has to be set before the header is moved into sendReply, since the local pointer is
    // empty after that.
    header->set_exceptionmessage(detail::describe(exceptionPtr));
    sendReply(socket, id, topicIdFrame, headerFrame, std::move(header), nullptr);
}

// Turns one received request into a call of m_entity. The request is read first, then the case set
// in it selects a branch, which prepares the argument and leaves the call and its answer to
// detail::serve. A new operation needs its own branch here, with the case, the name string, the
// entity method and the reply member all belonging to that operation; otherwise it ends in the
// default branch.
void AsyncCommandsImpl::processRequest(zmq::socket_t& socket, const std::string& id,
                                       const std::string& topicIdFrame,
                                       const std::string& headerFrame,
                                       const vexa::nimbe::kavu::rr::KavuHeader& header)
{
    // The order of the initialisers matters: id, topicIdFrame and headerFrame are all strings, so
    // two of them swapped would still compile and the reply would go out with wrong frames.
    const RequestFrames frames{socket, id, topicIdFrame, headerFrame, header};
    // The result is held by a shared pointer because the message arguments below share its
    // ownership. A null result means there is nothing to serve, and the service is not called.
    auto request = detail::receiveRequest<gen::Commands_Request>(*this, frames);
    if (!request) {
        return;
    }
    // The arguments co-own the request: a service may keep them after this call returns.
    gen::Commands_Call* call = request->mutable_data();
    switch (call->request_case()) {
    case gen::Commands_Call::kPreset: {
        // In a protobuf oneof, asking for the mutable form of a member that is not set clears the
        // one that is. This access is therefore made only inside the branch whose case has been
        // confirmed.
        auto* in = call->mutable_preset();
        // The inner shared pointer uses the aliasing constructor: it points at the nested message
        // but counts as an owner of the whole request. A pointer that owned the nested message
        // alone would delete memory belonging to the request, and a plain one would dangle once
        // the request is gone. If the client left the field out, mutable_preset_args supplies an
        // empty message, so the argument is not null.
        const std::shared_ptr<PresetArgsStruct> argument = std::make_shared<PresetArgsStructImpl>(
            std::shared_ptr<gen::PresetArgsStruct>(request, in->mutable_preset_args()));
        // The three lambdas are what varies between operations: the call of the service, the
        // member of Return that takes its result, and the field of that member that takes the
        // declared exception. The last one has an auto parameter because the members of Return
        // differ in type. They capture locals by reference where they capture at all, so they must
        // have run before this branch ends.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::Preset", [&] { return m_entity->Preset(argument); },
            [](Return& r) { return r.mutable_preset(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kRequestControl: {
        // Read access is enough here: the enumeration is passed by value, so nothing given to the
        // service points into the request.
        const auto& in = call->requestcontrol();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::RequestControl",
            [&] {
                // The cast carries the number over unchanged and does not check its range. The two
                // enumerations must therefore use the same numbers: 1 in the message arrives as
                // the ControlModeEnum enumerator with value 1.
                return m_entity->RequestControl(static_cast<ControlModeEnum>(in.control_mode()));
            },
            [](Return& r) { return r.mutable_requestcontrol(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kReleaseControl: {
        const auto& in = call->releasecontrol();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::ReleaseControl",
            [&] {
                // The numbers of ReleaseModeEnum have to match those of the message in the same
                // way as for the control mode.
                return m_entity->ReleaseControl(static_cast<ReleaseModeEnum>(in.release_mode()));
            },
            [](Return& r) { return r.mutable_releasecontrol(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    // This operation has no arguments, so the case alone is enough and the call message is not
    // looked into.
    case gen::Commands_Call::kGetConfig: {
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::GetConfig", [&] { return m_entity->GetConfig(); },
            [](Return& r) { return r.mutable_getconfig(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kGetFitsStart: {
        // The three FITS operations have the same shape and differ only in name string, entity
        // method and reply member. Those three have to be changed together, since the compiler
        // would accept a name string from a neighbouring operation.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::GetFitsStart",
            [&] { return m_entity->GetFitsStart(); },
            [](Return& r) { return r.mutable_getfitsstart(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kGetFitsEnd: {
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::GetFitsEnd", [&] { return m_entity->GetFitsEnd(); },
            [](Return& r) { return r.mutable_getfitsend(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kGetFitsNow: {
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::GetFitsNow", [&] { return m_entity->GetFitsNow(); },
            [](Return& r) { return r.mutable_getfitsnow(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kSetObservingWavelength: {
        const auto& in = call->setobservingwavelength();
        // The wavelength is read from the request when the lambda runs, not before, which is one
        // more reason why the request must outlive the call.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::SetObservingWavelength",
            [&] { return m_entity->SetObservingWavelength(in.wavelength()); },
            [](Return& r) { return r.mutable_setobservingwavelength(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kSetVelocityOffset: {
        auto* in = call->mutable_setvelocityoffset();
        // Built like the preset argument, with the nested offset message sharing the ownership of
        // the request.
        const std::shared_ptr<VelocityOffsetStruct> argument =
            std::make_shared<VelocityOffsetStructImpl>(
                std::shared_ptr<gen::VelocityOffsetStruct>(request, in->mutable_offset()));
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::SetVelocityOffset",
            [&] { return m_entity->SetVelocityOffset(argument); },
            [](Return& r) { return r.mutable_setvelocityoffset(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kOffsetSetSky: {
        auto* in = call->mutable_offsetsetsky();
        // The field is called offset_args here and in the focal plane operation, but the message
        // types differ, so each branch needs its own wrapper class.
        const std::shared_ptr<OffsetSkyArgsStruct> argument =
            std::make_shared<OffsetSkyArgsStructImpl>(
                std::shared_ptr<gen::OffsetSkyArgsStruct>(request, in->mutable_offset_args()));
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::OffsetSetSky",
            [&] { return m_entity->OffsetSetSky(argument); },
            [](Return& r) { return r.mutable_offsetsetsky(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kOffsetSetFocalPlane: {
        auto* in = call->mutable_offsetsetfocalplane();
        const std::shared_ptr<OffsetFocalPlaneArgsStruct> argument =
            std::make_shared<OffsetFocalPlaneArgsStructImpl>(
                std::shared_ptr<gen::OffsetFocalPlaneArgsStruct>(request,
                                                                 in->mutable_offset_args()));
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::OffsetSetFocalPlane",
            [&] { return m_entity->OffsetSetFocalPlane(argument); },
            [](Return& r) { return r.mutable_offsetsetfocalplane(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kInsRefSetReferenceFocus: {
        const auto& in = call->insrefsetreferencefocus();
        // A number passed by value, so the service can keep it without keeping the request.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::InsRefSetReferenceFocus",
            [&] { return m_entity->InsRefSetReferenceFocus(in.offset()); },
            [](Return& r) { return r.mutable_insrefsetreferencefocus(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kInsRefSetReferenceAberration: {
        const auto& in = call->insrefsetreferenceaberration();
        const auto& values = in.aberration_offset();
        // The vector is a view on the floats inside the request, not a copy. With three values
        // sent, it starts at the first one with offset 0 and length 3, and its capacity is that of
        // the repeated field, at least 3. The aliasing pointer keeps the request alive for as long
        // as the service holds the vector. An empty field has no first element to point at, so it
        // becomes a default vector that holds no share of the request. The casts are there because
        // protobuf gives both sizes as int.
        const auto argument = values.empty()
                                  ? vexa::nimbe::shared_vector<const float>()
                                  : vexa::nimbe::shared_vector<const float>(
                                        std::shared_ptr<const float>(request, values.data()), 0,
                                        static_cast<std::size_t>(values.size()),
                                        static_cast<std::size_t>(values.Capacity()));
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::InsRefSetReferenceAberration",
            [&] { return m_entity->InsRefSetReferenceAberration(argument); },
            [](Return& r) { return r.mutable_insrefsetreferenceaberration(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kRousDisable: {
        const auto& in = call->rousdisable();
        // The status is handed on as received; what it means is left to the service.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::RousDisable",
            [&] { return m_entity->RousDisable(in.new_status()); },
            [](Return& r) { return r.mutable_rousdisable(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kRousExecute: {
        const auto& in = call->rousexecute();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::RousExecute",
            [&] { return m_entity->RousExecute(in.command()); },
            [](Return& r) { return r.mutable_rousexecute(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kLgsSetAsterism: {
        auto* in = call->mutable_lgssetasterism();
        // The service gets the positions as the interface type LgsPositionsStruct, while the
        // wrapper behind it works on the message still inside the request.
        const std::shared_ptr<LgsPositionsStruct> argument =
            std::make_shared<LgsPositionsStructImpl>(
                std::shared_ptr<gen::LgsPositionsStruct>(request, in->mutable_new_positions()));
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::LgsSetAsterism",
            [&] { return m_entity->LgsSetAsterism(argument); },
            [](Return& r) { return r.mutable_lgssetasterism(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kLgsSetTrackingMode: {
        const auto& in = call->lgssettrackingmode();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::LgsSetTrackingMode",
            [&] {
                // The same conversion by number as for the control mode: a value without an
                // enumerator reaches the service as it is.
                return m_entity->LgsSetTrackingMode(
                    static_cast<LgsTrackingModeEnum>(in.tracking_mode()));
            },
            [](Return& r) { return r.mutable_lgssettrackingmode(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::Commands_Call::kLgsSetOpsMode: {
        const auto& in = call->lgssetopsmode();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "Commands::LgsSetOpsMode",
            [&] {
                // The message field is called operational_state, although the operation and the
                // enumeration speak of a mode.
                return m_entity->LgsSetOpsMode(
                    static_cast<LgsOperationalModeEnum>(in.operational_state()));
            },
            [](Return& r) { return r.mutable_lgssetopsmode(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    // Reached when no operation is set in the request, or when the one set has no branch above.
    // The entity is not touched in this case.
    default:
        detail::sendUnknownOperation(*this, frames);
        return;
    }
}

} // namespace braskinsif::kavu
