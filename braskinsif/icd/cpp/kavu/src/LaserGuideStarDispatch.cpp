// Server dispatch of the LaserGuideStar interface: one request, one call of the service, one reply.
#include "Dispatch.hpp"

namespace braskinsif::kavu
{

namespace
{
namespace gen = generated::kavu::braskinsif;
using detail::RequestFrames;
} // namespace

// Serves the laser interface over sockets: processRequest parses the payload, picks the service
// method by the oneof case and hands the call to detail::serve, which sends the reply once the
// service's future completes. That may be long after processRequest has returned. All replies pass
// through sendReply, which serializes header and data and gives them to the server. The late reply
// finds this object through a weak pointer, so the dispatcher must be owned by a shared_ptr;
// otherwise, or once it is destroyed, the reply is dropped. The server is held by the member
// m_kavuServer and used for each send.
AsyncLaserGuideStarImpl::AsyncLaserGuideStarImpl(vexa::nimbe::rr::KavuServer& server,
                                                 std::shared_ptr<AsyncLaserGuideStar> entity,
                                                 const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
    : m_kavuServer(server), m_entity(std::move(entity)), m_nimbe(nimbe)
{
}

AsyncLaserGuideStarImpl::~AsyncLaserGuideStarImpl() = default;

void AsyncLaserGuideStarImpl::sendReply(
    zmq::socket_t& socket, const std::string& id, const std::string& topicIdFrame,
    const std::string& headerFrame, std::unique_ptr<vexa::nimbe::kavu::rr::ReplyHeader> replyHeader,
    std::unique_ptr<Return> data)
{
    // serializeReply takes over both pointers and the message frees them. Null data leaves the
    // data field unset, which gives the header-only replies used for errors.
    m_kavuServer.sendReply(socket, id, topicIdFrame, headerFrame,
                           detail::serializeReply<Reply>(std::move(replyHeader), std::move(data)));
}

void AsyncLaserGuideStarImpl::sendCompletedReply(zmq::socket_t& socket, const std::string& id,
                                                 const std::string& topicIdFrame,
                                                 const std::string& headerFrame,
                                                 std::unique_ptr<Return> data)
{
    // COMPLETED also covers a declared exception: it travels in the data, and the client tells it
    // from a return value by the field that is set.
    sendReply(socket, id, topicIdFrame, headerFrame,
              detail::makeHeader(vexa::nimbe::kavu::rr::COMPLETED), std::move(data));
}

void AsyncLaserGuideStarImpl::sendUnhandledExceptionReply(zmq::socket_t& socket,
                                                          const std::string& id,
                                                          const std::string& topicIdFrame,
                                                          const std::string& headerFrame,
                                                          boost::exception_ptr exceptionPtr)
{
    // For failures the interface does not declare. Just the what() text reaches the client, or
    // "Unknown" when the exception is not a std::exception.
    auto header = detail::makeHeader(vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION);
    header->set_exceptionmessage(detail::describe(exceptionPtr));
    sendReply(socket, id, topicIdFrame, headerFrame, std::move(header), nullptr);
}

void AsyncLaserGuideStarImpl::processRequest(zmq::socket_t& socket, const std::string& id,
                                             const std::string& topicIdFrame,
                                             const std::string& headerFrame,
                                             const vexa::nimbe::kavu::rr::KavuHeader& header)
{
    // Holds references to the parameters, so it must not outlive this call; serve copies the three
    // strings for a later reply and keeps the address of the socket.
    const RequestFrames frames{socket, id, topicIdFrame, headerFrame, header};
    auto request = detail::receiveRequest<gen::LaserGuideStar_Request>(*this, frames);
    // Null means that an INVALID_ARGUMENT reply has gone out already; sending another here would
    // give the client two replies to one request.
    if (!request) {
        return;
    }
    // The arguments co-own the request: a service may keep them after this call returns.
    gen::LaserGuideStar_Call* call = request->mutable_data();
    // mutable_data creates an empty call when the request has none, so call is not null and such a
    // request ends in the default branch.
    switch (call->request_case()) {
    case gen::LaserGuideStar_Call::kEnablePositionStream: {
        const auto& in = call->enablepositionstream();
        // The template arguments name the one exception type that is sent back in typed form. The
        // first lambda runs inside serve, so it may refer to in and the request. The other two run
        // when the reply is built, perhaps after this frame is gone, and therefore capture
        // nothing.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::EnablePositionStream",
            [&] { return m_entity->EnablePositionStream(in.position_stream_enabled()); },
            [](Return& r) { return r.mutable_enablepositionstream(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kSetJlmIgnore: {
        const auto& in = call->setjlmignore();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::SetJlmIgnore",
            [&] { return m_entity->SetJlmIgnore(in.jlm_ignore()); },
            [](Return& r) { return r.mutable_setjlmignore(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kSetActiveUnit: {
        const auto& in = call->setactiveunit();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::SetActiveUnit",
            [&] { return m_entity->SetActiveUnit(in.used()); },
            [](Return& r) { return r.mutable_setactiveunit(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kJlmSetParkPos: {
        const auto& in = call->jlmsetparkpos();
        // The position is converted by number while serve runs the call, so the two enums must
        // agree in their values.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::JlmSetParkPos",
            [&] { return m_entity->JlmSetParkPos(static_cast<LgsParkPosEnum>(in.park_pos())); },
            [](Return& r) { return r.mutable_jlmsetparkpos(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kJlmSetOffsetPos: {
        auto* in = call->mutable_jlmsetoffsetpos();
        // The inner shared_ptr shares ownership with request but points at its offset. The whole
        // request thus lives as long as the argument does, and the offset is not deleted on its
        // own, which would free memory that belongs to the message.
        const std::shared_ptr<AxesPositionStruct> argument =
            std::make_shared<AxesPositionStructImpl>(
                std::shared_ptr<gen::AxesPositionStruct>(request, in->mutable_offset()));
        // The two offset methods declare a different exception from the rest. The type, its
        // binding class and the mutable_ex accessor below must change together; an exception not
        // of the declared type is answered as UNKNOWN_EXCEPTION with its text.
        detail::serve<LgsPositionStreamEnabledException, LgsPositionStreamEnabledExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::JlmSetOffsetPos",
            [&] { return m_entity->JlmSetOffsetPos(argument); },
            [](Return& r) { return r.mutable_jlmsetoffsetpos(); },
            [](auto& out) { return out.mutable_exlgspositionstreamenabledexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kFsmSetOffsetPos: {
        auto* in = call->mutable_fsmsetoffsetpos();
        const std::shared_ptr<AxesPositionStruct> argument =
            std::make_shared<AxesPositionStructImpl>(
                std::shared_ptr<gen::AxesPositionStruct>(request, in->mutable_offset()));
        // Picks the fsmsetoffsetpos member of Return; the client looks for its result under the
        // method it called, so this must match the case label.
        detail::serve<LgsPositionStreamEnabledException, LgsPositionStreamEnabledExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::FsmSetOffsetPos",
            [&] { return m_entity->FsmSetOffsetPos(argument); },
            [](Return& r) { return r.mutable_fsmsetoffsetpos(); },
            [](auto& out) { return out.mutable_exlgspositionstreamenabledexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kSetLaserDetuning: {
        const auto& in = call->setlaserdetuning();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::SetLaserDetuning",
            [&] { return m_entity->SetLaserDetuning(in.tuned()); },
            [](Return& r) { return r.mutable_setlaserdetuning(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kSetFocusOffset: {
        const auto& in = call->setfocusoffset();
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::SetFocusOffset",
            [&] { return m_entity->SetFocusOffset(in.offset()); },
            [](Return& r) { return r.mutable_setfocusoffset(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    case gen::LaserGuideStar_Call::kSetOpsState: {
        const auto& in = call->setopsstate();
        // If the service throws here instead of returning a failed future, serve turns the
        // exception into one, and a GeneralException still reaches the client in typed form.
        detail::serve<GeneralException, GeneralExceptionImpl>(
            *this, frames, m_nimbe, "LaserGuideStar::SetOpsState",
            [&] {
                return m_entity->SetOpsState(
                    static_cast<LgsOperationalStateEnum>(in.operational_mode()));
            },
            [](Return& r) { return r.mutable_setopsstate(); },
            [](auto& out) { return out.mutable_exgeneralexception(); });
        return;
    }
    default:
        // Without this reply the client of an unset or unknown method would go on waiting. It
        // carries the code alone, with no data and no message text.
        detail::sendUnknownOperation(*this, frames);
        return;
    }
}

} // namespace braskinsif::kavu
