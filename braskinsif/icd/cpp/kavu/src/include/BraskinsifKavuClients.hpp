// The kavu clients of the instrument interface: asynchronous clients over the middleware's
// request/reply client, and blocking clients that wait on them with a reply-time limit.
#ifndef BRASKINSIF_KAVU_CLIENTS_HPP
#define BRASKINSIF_KAVU_CLIENTS_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <opentracing/ext/tags.h>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/NimbeUtil.hpp"
#include "nimbe/rr/ClientAsync.hpp"
#include "nimbe/tracing/ScopeManager.hpp"
#include "nimbe/util/KavuList.hpp"

namespace braskinsif::kavu
{
namespace client
{

/// Turns one reply into the method's text. \p select gives the method's Out message from the
/// Return, or null when another member (or none) is set; \p raise throws the declared exception
/// when the Out carries it. A reply that is not COMPLETED becomes UnhandledRemoteException
/// (code 7) or NimbeException, with "Code:<n> Message:<text>"; a COMPLETED reply without the
/// method's result is an error too ("malformed reply: no <Method> result"), never a text.
/// Runs on the client's executor thread.
template <typename Reply, typename Select, typename Raise>
std::string decode(vexa::nimbe::future<Reply> replyFuture, const char* method, Select select,
                   Raise raise)
{
    const Reply reply = replyFuture.get();
    const auto& header = reply.header();
    const int code = static_cast<int>(header.code());
    if (code != vexa::nimbe::kavu::rr::COMPLETED) {
        const std::string text =
            "Code:" + std::to_string(code) + " Message:" +
            (header.has_exceptionmessage() ? header.exceptionmessage()
                                           : std::string("Unknown error message"));
        if (code == vexa::nimbe::kavu::rr::UNKNOWN_EXCEPTION) {
            vexa::nimbe::throw_exception(vexa::nimbe::UnhandledRemoteException(text));
        }
        vexa::nimbe::throw_exception(vexa::nimbe::NimbeException(text));
    }
    const auto* out = reply.has_data() ? select(reply.data()) : nullptr;
    if (!out) {
        vexa::nimbe::throw_exception(
            vexa::nimbe::NimbeException(std::string("malformed reply: no ") + method + " result"));
    }
    raise(*out);
    return out->retval();
}

/// A struct argument of a client call. \throws std::invalid_argument when it is null.
template <typename T> const T& required(const std::shared_ptr<T>& argument, const char* method)
{
    if (!argument) {
        throw std::invalid_argument(std::string(method) + ": null argument");
    }
    return *argument;
}

/// Copies a struct argument into its In field: by one message copy for the binding's own class,
/// through a temporary binding entity for another implementation.
template <typename Impl, typename T, typename Message>
void copyEntity(const std::shared_ptr<T>& argument, const char* method, Message* field)
{
    const T& value = required(argument, method);
    if (const auto* own = dynamic_cast<const Impl*>(&value)) {
        field->CopyFrom(*static_cast<typename Impl::KavuType*>(*own));
        return;
    }
    Impl temporary;
    temporary.copy(value);
    field->CopyFrom(*static_cast<typename Impl::KavuType*>(temporary));
}

/// An enumeration argument as its wire value. \throws std::invalid_argument when it is none of
/// the enumeration's values.
template <typename WireEnum, typename Enum>
WireEnum wireEnum(Enum value, bool (*isValid)(int), const char* method)
{
    if (!isValid(static_cast<int>(value))) {
        throw std::invalid_argument(std::string(method) + ": invalid enumeration value " +
                                    std::to_string(static_cast<int>(value)));
    }
    return static_cast<WireEnum>(value);
}

/// Waits at most \p timeoutMs for \p result on the caller's thread and returns its text, or
/// throws what it holds; TimeoutException "timeout" when it is not ready by then.
inline std::string await(vexa::nimbe::future<std::string> result, std::int64_t timeoutMs)
{
    if (result.wait_for(boost::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) !=
        boost::future_status::ready) {
        vexa::nimbe::throw_exception(vexa::nimbe::TimeoutException("timeout"));
    }
    return result.get();
}

} // namespace client

/// Sends \p request for \p method and attaches \p decode on the client's executor. What keeps
/// the request from leaving is thrown here: IllegalStateException "ClientAsync closed",
/// NimbeException "Failed to send request, send queue full.".
#define BRASKINSIF_CLIENT_SEND(Method, decodeCall)                                                 \
    auto span = vexa::nimbe::util::tracing::createSpan(                                            \
        #Method, {opentracing::SetTag(opentracing::ext::span_kind,                                 \
                                      opentracing::ext::span_kind_rpc_client)});                   \
    auto replyFuture = this->sendRequest(request, std::move(span));                                \
    try {                                                                                          \
        return replyFuture.then(this->m_executor,                                                  \
                                [](vexa::nimbe::future<Reply> f) { return decodeCall; });          \
    } catch (const boost::sync_queue_is_closed&) {                                                 \
        /* Closed between the send and the attachment: the request failed with the close. */       \
        vexa::nimbe::throw_exception(vexa::nimbe::IllegalStateException("ClientAsync closed"));    \
    }

// Decoding for a method whose Out is member `lower` of the Return, with declared exception
// field `exField` and its binding class ExImpl.
#define BRASKINSIF_CLIENT_DECODE(Method, lower, exField, ExImpl)                                   \
    client::decode(                                                                                \
        std::move(f), #Method,                                                                     \
        [](const Return& r) { return r.has_##lower() ? &r.lower() : nullptr; },                    \
        [](const auto& out) {                                                                      \
            if (out.has_##exField()) {                                                             \
                vexa::nimbe::throw_exception(ExImpl(out.exField()));                               \
            }                                                                                      \
        })

#define BRASKINSIF_CMD_DECODE(Method, lower)                                                       \
    BRASKINSIF_CLIENT_DECODE(Method, lower, exgeneralexception, GeneralExceptionImpl)

/// The asynchronous Commands client. Every method returns at once the future of the command's
/// text, completed on the client's executor thread with the text, the declared
/// braskinsif::GeneralException, or a middleware error. \throws std::invalid_argument for a
/// null struct or an invalid enumeration value (nothing is sent). Any thread but the executor's.
template <typename Intf>
class CommandsAsyncImpl
    : public virtual vexa::nimbe::rr::ClientAsyncImpl<Intf,
                                                      generated::kavu::braskinsif::Commands_Request,
                                                      generated::kavu::braskinsif::Commands_Reply>,
      public virtual Intf
{
public:
    using Base =
        vexa::nimbe::rr::ClientAsyncImpl<Intf, generated::kavu::braskinsif::Commands_Request,
                                         generated::kavu::braskinsif::Commands_Reply>;
    using Request = generated::kavu::braskinsif::Commands_Request;
    using Reply = generated::kavu::braskinsif::Commands_Reply;
    using Return = generated::kavu::braskinsif::Commands_Return;

    /// Registers the client (at most 5000 ms) and starts its executor thread.
    /// \throws what the middleware base throws; nothing is left running.
    CommandsAsyncImpl(const vexa::nimbe::Uri& uri,
                      const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
                      const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                      const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : Base(uri, standardQoS, nimbeSpecificProperties, kavuNimbe)
    {
    }
    ~CommandsAsyncImpl() override = default;

#define BRASKINSIF_CMD_ENTITY(Method, lower, Type, param)                                          \
    vexa::nimbe::future<std::string> Method(const std::shared_ptr<Type>& param) override           \
    {                                                                                              \
        Request request;                                                                           \
        client::copyEntity<Type##Impl>(                                                            \
            param, #Method, request.mutable_data()->mutable_##lower()->mutable_##param());         \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_CMD_DECODE(Method, lower))                       \
    }
#define BRASKINSIF_CMD_ENUM(Method, lower, Enum, param)                                            \
    vexa::nimbe::future<std::string> Method(Enum param) override                                   \
    {                                                                                              \
        Request request;                                                                           \
        request.mutable_data()->mutable_##lower()->set_##param(                                    \
            client::wireEnum<generated::kavu::braskinsif::Enum>(                                   \
                param, &generated::kavu::braskinsif::Enum##_IsValid, #Method));                    \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_CMD_DECODE(Method, lower))                       \
    }
#define BRASKINSIF_CMD_SCALAR(Method, lower, Scalar, param)                                        \
    vexa::nimbe::future<std::string> Method(Scalar param) override                                 \
    {                                                                                              \
        Request request;                                                                           \
        request.mutable_data()->mutable_##lower()->set_##param(param);                             \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_CMD_DECODE(Method, lower))                       \
    }
#define BRASKINSIF_CMD_QUERY(Method, lower)                                                        \
    vexa::nimbe::future<std::string> Method() override                                             \
    {                                                                                              \
        Request request;                                                                           \
        request.mutable_data()->mutable_##lower();                                                 \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_CMD_DECODE(Method, lower))                       \
    }

    BRASKINSIF_CMD_ENTITY(Preset, preset, PresetArgsStruct, preset_args)
    BRASKINSIF_CMD_ENUM(RequestControl, requestcontrol, ControlModeEnum, control_mode)
    BRASKINSIF_CMD_ENUM(ReleaseControl, releasecontrol, ReleaseModeEnum, release_mode)
    BRASKINSIF_CMD_QUERY(GetConfig, getconfig)
    BRASKINSIF_CMD_QUERY(GetFitsStart, getfitsstart)
    BRASKINSIF_CMD_QUERY(GetFitsEnd, getfitsend)
    BRASKINSIF_CMD_QUERY(GetFitsNow, getfitsnow)
    BRASKINSIF_CMD_SCALAR(SetObservingWavelength, setobservingwavelength, float, wavelength)
    BRASKINSIF_CMD_ENTITY(SetVelocityOffset, setvelocityoffset, VelocityOffsetStruct, offset)
    BRASKINSIF_CMD_ENTITY(OffsetSetSky, offsetsetsky, OffsetSkyArgsStruct, offset_args)
    BRASKINSIF_CMD_ENTITY(OffsetSetFocalPlane, offsetsetfocalplane, OffsetFocalPlaneArgsStruct,
                          offset_args)
    BRASKINSIF_CMD_SCALAR(InsRefSetReferenceFocus, insrefsetreferencefocus, float, offset)

    vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override
    {
        Request request;
        auto* field = request.mutable_data()
                          ->mutable_insrefsetreferenceaberration()
                          ->mutable_aberration_offset();
        field->Reserve(static_cast<int>(aberration_offset.size()));
        for (float value : aberration_offset) {
            field->Add(value);
        }
        BRASKINSIF_CLIENT_SEND(
            InsRefSetReferenceAberration,
            BRASKINSIF_CMD_DECODE(InsRefSetReferenceAberration, insrefsetreferenceaberration))
    }

    BRASKINSIF_CMD_SCALAR(RousDisable, rousdisable, bool, new_status)
    BRASKINSIF_CMD_SCALAR(RousExecute, rousexecute, bool, command)
    BRASKINSIF_CMD_ENTITY(LgsSetAsterism, lgssetasterism, LgsPositionsStruct, new_positions)
    BRASKINSIF_CMD_ENUM(LgsSetTrackingMode, lgssettrackingmode, LgsTrackingModeEnum, tracking_mode)
    BRASKINSIF_CMD_ENUM(LgsSetOpsMode, lgssetopsmode, LgsOperationalModeEnum, operational_state)

#undef BRASKINSIF_CMD_ENTITY
#undef BRASKINSIF_CMD_ENUM
#undef BRASKINSIF_CMD_SCALAR
#undef BRASKINSIF_CMD_QUERY
};

#define BRASKINSIF_LGS_DECODE(Method, lower)                                                       \
    BRASKINSIF_CLIENT_DECODE(Method, lower, exgeneralexception, GeneralExceptionImpl)
#define BRASKINSIF_LGS_DECODE_STREAM(Method, lower)                                                \
    BRASKINSIF_CLIENT_DECODE(Method, lower, exlgspositionstreamenabledexception,                   \
                             LgsPositionStreamEnabledExceptionImpl)

/// The asynchronous LaserGuideStar client, as CommandsAsyncImpl; JlmSetOffsetPos and
/// FsmSetOffsetPos fail with braskinsif::LgsPositionStreamEnabledException as declared.
template <typename Intf>
class LaserGuideStarAsyncImpl : public virtual vexa::nimbe::rr::ClientAsyncImpl<
                                    Intf, generated::kavu::braskinsif::LaserGuideStar_Request,
                                    generated::kavu::braskinsif::LaserGuideStar_Reply>,
                                public virtual Intf
{
public:
    using Base =
        vexa::nimbe::rr::ClientAsyncImpl<Intf, generated::kavu::braskinsif::LaserGuideStar_Request,
                                         generated::kavu::braskinsif::LaserGuideStar_Reply>;
    using Request = generated::kavu::braskinsif::LaserGuideStar_Request;
    using Reply = generated::kavu::braskinsif::LaserGuideStar_Reply;
    using Return = generated::kavu::braskinsif::LaserGuideStar_Return;

    /// As CommandsAsyncImpl's.
    LaserGuideStarAsyncImpl(
        const vexa::nimbe::Uri& uri,
        const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
        const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : Base(uri, standardQoS, nimbeSpecificProperties, kavuNimbe)
    {
    }
    ~LaserGuideStarAsyncImpl() override = default;

#define BRASKINSIF_LGS_SCALAR(Method, lower, Scalar, param)                                        \
    vexa::nimbe::future<std::string> Method(Scalar param) override                                 \
    {                                                                                              \
        Request request;                                                                           \
        request.mutable_data()->mutable_##lower()->set_##param(param);                             \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_LGS_DECODE(Method, lower))                       \
    }
#define BRASKINSIF_LGS_ENUM(Method, lower, Enum, param)                                            \
    vexa::nimbe::future<std::string> Method(Enum param) override                                   \
    {                                                                                              \
        Request request;                                                                           \
        request.mutable_data()->mutable_##lower()->set_##param(                                    \
            client::wireEnum<generated::kavu::braskinsif::Enum>(                                   \
                param, &generated::kavu::braskinsif::Enum##_IsValid, #Method));                    \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_LGS_DECODE(Method, lower))                       \
    }
#define BRASKINSIF_LGS_OFFSET(Method, lower)                                                       \
    vexa::nimbe::future<std::string> Method(const std::shared_ptr<AxesPositionStruct>& offset)     \
        override                                                                                   \
    {                                                                                              \
        Request request;                                                                           \
        client::copyEntity<AxesPositionStructImpl>(                                                \
            offset, #Method, request.mutable_data()->mutable_##lower()->mutable_offset());         \
        BRASKINSIF_CLIENT_SEND(Method, BRASKINSIF_LGS_DECODE_STREAM(Method, lower))                \
    }

    BRASKINSIF_LGS_SCALAR(EnablePositionStream, enablepositionstream, bool, position_stream_enabled)
    BRASKINSIF_LGS_SCALAR(SetJlmIgnore, setjlmignore, bool, jlm_ignore)
    BRASKINSIF_LGS_SCALAR(SetActiveUnit, setactiveunit, bool, used)
    BRASKINSIF_LGS_ENUM(JlmSetParkPos, jlmsetparkpos, LgsParkPosEnum, park_pos)
    BRASKINSIF_LGS_OFFSET(JlmSetOffsetPos, jlmsetoffsetpos)
    BRASKINSIF_LGS_OFFSET(FsmSetOffsetPos, fsmsetoffsetpos)
    BRASKINSIF_LGS_SCALAR(SetLaserDetuning, setlaserdetuning, bool, tuned)
    BRASKINSIF_LGS_SCALAR(SetFocusOffset, setfocusoffset, float, offset)
    BRASKINSIF_LGS_ENUM(SetOpsState, setopsstate, LgsOperationalStateEnum, operational_mode)

#undef BRASKINSIF_LGS_SCALAR
#undef BRASKINSIF_LGS_ENUM
#undef BRASKINSIF_LGS_OFFSET
};

#undef BRASKINSIF_LGS_DECODE
#undef BRASKINSIF_LGS_DECODE_STREAM
#undef BRASKINSIF_CMD_DECODE
#undef BRASKINSIF_CLIENT_DECODE
#undef BRASKINSIF_CLIENT_SEND

/// The blocking Commands client: each command sends through its own asynchronous client and
/// waits on the caller's thread for at most the reply time of the QoS list (none: 2147483647
/// ms; the call time-out property then still ends the call through the core). Throws what the
/// asynchronous client's future holds, or TimeoutException "timeout". Any thread but the
/// executor's; several threads may wait at once.
class CommandsSyncImpl : public virtual CommandsSync
{
public:
    /// \throws what building the asynchronous client throws.
    CommandsSyncImpl(const vexa::nimbe::Uri& uri,
                     const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
                     const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
                     const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : m_delegate(uri, standardQoS, nimbeSpecificProperties, kavuNimbe),
          m_timeoutMs(vexa::nimbe::util::getReplyTimeQoS(standardQoS))
    {
    }
    ~CommandsSyncImpl() override = default;

#define BRASKINSIF_SYNC(Method, Param)                                                             \
    std::string Method(Param value) override                                                       \
    {                                                                                              \
        return client::await(m_delegate.Method(value), m_timeoutMs);                               \
    }
#define BRASKINSIF_SYNC_QUERY(Method)                                                              \
    std::string Method() override                                                                  \
    {                                                                                              \
        return client::await(m_delegate.Method(), m_timeoutMs);                                    \
    }

    BRASKINSIF_SYNC(Preset, const std::shared_ptr<PresetArgsStruct>&)
    BRASKINSIF_SYNC(RequestControl, ControlModeEnum)
    BRASKINSIF_SYNC(ReleaseControl, ReleaseModeEnum)
    BRASKINSIF_SYNC_QUERY(GetConfig)
    BRASKINSIF_SYNC_QUERY(GetFitsStart)
    BRASKINSIF_SYNC_QUERY(GetFitsEnd)
    BRASKINSIF_SYNC_QUERY(GetFitsNow)
    BRASKINSIF_SYNC(SetObservingWavelength, float)
    BRASKINSIF_SYNC(SetVelocityOffset, const std::shared_ptr<VelocityOffsetStruct>&)
    BRASKINSIF_SYNC(OffsetSetSky, const std::shared_ptr<OffsetSkyArgsStruct>&)
    BRASKINSIF_SYNC(OffsetSetFocalPlane, const std::shared_ptr<OffsetFocalPlaneArgsStruct>&)
    BRASKINSIF_SYNC(InsRefSetReferenceFocus, float)
    BRASKINSIF_SYNC(InsRefSetReferenceAberration, const vexa::nimbe::shared_vector<const float>&)
    BRASKINSIF_SYNC(RousDisable, bool)
    BRASKINSIF_SYNC(RousExecute, bool)
    BRASKINSIF_SYNC(LgsSetAsterism, const std::shared_ptr<LgsPositionsStruct>&)
    BRASKINSIF_SYNC(LgsSetTrackingMode, LgsTrackingModeEnum)
    BRASKINSIF_SYNC(LgsSetOpsMode, LgsOperationalModeEnum)

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override
    {
        return m_delegate.getNimbe();
    }
    void close() override
    {
        m_delegate.close();
    }
    vexa::nimbe::future<void> asyncConnect() override
    {
        return m_delegate.asyncConnect();
    }
    vexa::nimbe::rr::ListenerRegistration registerConnectionListener(
        vexa::nimbe::rr::ClientRrEntity::ConnectionListener listener) override
    {
        return m_delegate.registerConnectionListener(std::move(listener));
    }

    /// The wait limit of every call, in milliseconds.
    std::int64_t timeoutMs() const
    {
        return m_timeoutMs;
    }

private:
    CommandsAsyncImpl<CommandsAsync> m_delegate;
    const std::int64_t m_timeoutMs;
};

/// The blocking LaserGuideStar client, as CommandsSyncImpl.
class LaserGuideStarSyncImpl : public virtual LaserGuideStarSync
{
public:
    LaserGuideStarSyncImpl(
        const vexa::nimbe::Uri& uri,
        const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
        const std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
        : m_delegate(uri, standardQoS, nimbeSpecificProperties, kavuNimbe),
          m_timeoutMs(vexa::nimbe::util::getReplyTimeQoS(standardQoS))
    {
    }
    ~LaserGuideStarSyncImpl() override = default;

    BRASKINSIF_SYNC(EnablePositionStream, bool)
    BRASKINSIF_SYNC(SetJlmIgnore, bool)
    BRASKINSIF_SYNC(SetActiveUnit, bool)
    BRASKINSIF_SYNC(JlmSetParkPos, LgsParkPosEnum)
    BRASKINSIF_SYNC(JlmSetOffsetPos, const std::shared_ptr<AxesPositionStruct>&)
    BRASKINSIF_SYNC(FsmSetOffsetPos, const std::shared_ptr<AxesPositionStruct>&)
    BRASKINSIF_SYNC(SetLaserDetuning, bool)
    BRASKINSIF_SYNC(SetFocusOffset, float)
    BRASKINSIF_SYNC(SetOpsState, LgsOperationalStateEnum)

#undef BRASKINSIF_SYNC
#undef BRASKINSIF_SYNC_QUERY

    std::shared_ptr<vexa::nimbe::Nimbe> getNimbe() const override
    {
        return m_delegate.getNimbe();
    }
    void close() override
    {
        m_delegate.close();
    }
    vexa::nimbe::future<void> asyncConnect() override
    {
        return m_delegate.asyncConnect();
    }
    vexa::nimbe::rr::ListenerRegistration registerConnectionListener(
        vexa::nimbe::rr::ClientRrEntity::ConnectionListener listener) override
    {
        return m_delegate.registerConnectionListener(std::move(listener));
    }

    std::int64_t timeoutMs() const
    {
        return m_timeoutMs;
    }

private:
    LaserGuideStarAsyncImpl<LaserGuideStarAsync> m_delegate;
    const std::int64_t m_timeoutMs;
};

} // namespace braskinsif::kavu

#endif // BRASKINSIF_KAVU_CLIENTS_HPP
