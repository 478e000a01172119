// The kavu clients of the instrument interface: asynchronous clients over the middleware's
// request/reply client, and blocking clients that wait on them with a reply-time limit (both on
// the binding templates of nimbe/binding).
#ifndef BRASKINSIF_KAVU_CLIENTS_HPP
#define BRASKINSIF_KAVU_CLIENTS_HPP

#include <memory>
#include <string>

#include "BraskinsifKavuImpl.hpp"
#include "nimbe/binding/Client.hpp"

namespace braskinsif::kavu
{

/// The asynchronous Commands client. Every method returns at once the future of the command's
/// text, completed on the client's executor thread with the text, the declared
/// braskinsif::GeneralException, or a middleware error. \throws std::invalid_argument for a
/// null struct or an invalid enumeration value (nothing is sent). Any thread but the executor's.
template <typename Intf>
class CommandsAsyncImpl : public vexa::nimbe::binding::AsyncClient<Intf, CommandsWire>
{
public:
    using vexa::nimbe::binding::AsyncClient<Intf, CommandsWire>::AsyncClient;
    // The override compiles only while a base declares a virtual destructor. The owner relies on
    // that one, because it holds the client as its interface type and deletes it through that
    // type.
    ~CommandsAsyncImpl() override = default;

// Method serves three times: as the name of the override, as the descriptor in namespace commands
// that call() is instantiated with, and, stringized, as the name handed to copyEntity. Type is
// pasted to its binding class and param to the protobuf accessor, so Preset copies a
// PresetArgsStruct by way of PresetArgsStructImpl into mutable_preset_args(). The lambda captures
// param by reference, so call() has to run it before the method returns; keeping it for later
// would leave a dangling reference. The word template is required because the base class depends
// on Intf.
#define BRASKINSIF_CMD_ENTITY(Method, Type, param)                                                 \
    vexa::nimbe::future<std::string> Method(const std::shared_ptr<Type>& param) override           \
    {                                                                                              \
        return this->template call<commands::Method>([&](auto& in) {                               \
            vexa::nimbe::binding::copyEntity<Type##Impl>(param, #Method, in.mutable_##param());    \
        });                                                                                        \
    }
// The interface enumeration and the protobuf one are distinct C++ types that share a name, so
// wireEnum converts between them, using the generated _IsValid function as its test. For
// RequestControl this is ControlModeEnum_IsValid, and the result goes to set_control_mode(). The
// check runs while the request is being filled, so a refused value leaves by exception before the
// setter is reached.
#define BRASKINSIF_CMD_ENUM(Method, Enum, param)                                                   \
    vexa::nimbe::future<std::string> Method(Enum param) override                                   \
    {                                                                                              \
        return this->template call<commands::Method>([&](auto& in) {                               \
            in.set_##param(vexa::nimbe::binding::wireEnum<generated::kavu::braskinsif::Enum>(      \
                param, &generated::kavu::braskinsif::Enum##_IsValid, #Method));                    \
        });                                                                                        \
    }
// The value goes into the field as given, with no range check: a NaN or negative wavelength is set
// like any other number.
#define BRASKINSIF_CMD_SCALAR(Method, Scalar, param)                                               \
    vexa::nimbe::future<std::string> Method(Scalar param) override                                 \
    {                                                                                              \
        return this->template call<commands::Method>([&](auto& in) { in.set_##param(param); });    \
    }

    // The third argument must be spelled exactly like the field in the method's protobuf message,
    // since the setter or mutable accessor is pasted from it; a field renamed on one side only
    // stops the build. Each line finds its descriptor by name, so the order of the lines has no
    // effect on which command is sent.
    BRASKINSIF_CMD_ENTITY(Preset, PresetArgsStruct, preset_args)
    BRASKINSIF_CMD_ENUM(RequestControl, ControlModeEnum, control_mode)
    BRASKINSIF_CMD_ENUM(ReleaseControl, ReleaseModeEnum, release_mode)
    NIMBE_BINDING_ASYNC_QUERY(commands, GetConfig)
    NIMBE_BINDING_ASYNC_QUERY(commands, GetFitsStart)
    NIMBE_BINDING_ASYNC_QUERY(commands, GetFitsEnd)
    NIMBE_BINDING_ASYNC_QUERY(commands, GetFitsNow)
    BRASKINSIF_CMD_SCALAR(SetObservingWavelength, float, wavelength)
    BRASKINSIF_CMD_ENTITY(SetVelocityOffset, VelocityOffsetStruct, offset)
    BRASKINSIF_CMD_ENTITY(OffsetSetSky, OffsetSkyArgsStruct, offset_args)
    BRASKINSIF_CMD_ENTITY(OffsetSetFocalPlane, OffsetFocalPlaneArgsStruct, offset_args)
    BRASKINSIF_CMD_SCALAR(InsRefSetReferenceFocus, float, offset)

    vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override
    {
        // Written out by hand because a repeated field has no single setter for the macros above
        // to paste. The elements are copied into the request, and their number is not checked: an
        // empty vector leaves the field without elements.
        return this->template call<commands::InsRefSetReferenceAberration>([&](auto& in) {
            auto* field = in.mutable_aberration_offset();
            // Reserve sets aside capacity but keeps the size at 0, which the appending below
            // depends on: for 3 values it makes room for 3, and the three Add calls bring the size
            // from 0 to 3. The cast is there because protobuf counts repeated elements in int.
            field->Reserve(static_cast<int>(aberration_offset.size()));
            for (float value : aberration_offset) {
                field->Add(value);
            }
        });
    }

    // The flags are passed on without inversion, so RousDisable(true) sends new_status as true. In
    // LgsSetOpsMode the type speaks of a mode and the field of a state; the field name has to stay
    // as the message spells it.
    BRASKINSIF_CMD_SCALAR(RousDisable, bool, new_status)
    BRASKINSIF_CMD_SCALAR(RousExecute, bool, command)
    BRASKINSIF_CMD_ENTITY(LgsSetAsterism, LgsPositionsStruct, new_positions)
    BRASKINSIF_CMD_ENUM(LgsSetTrackingMode, LgsTrackingModeEnum, tracking_mode)
    BRASKINSIF_CMD_ENUM(LgsSetOpsMode, LgsOperationalModeEnum, operational_state)

#undef BRASKINSIF_CMD_ENTITY
#undef BRASKINSIF_CMD_ENUM
#undef BRASKINSIF_CMD_SCALAR
};

/// The asynchronous LaserGuideStar client, as CommandsAsyncImpl; JlmSetOffsetPos and
/// FsmSetOffsetPos fail with braskinsif::LgsPositionStreamEnabledException as declared.
template <typename Intf>
class LaserGuideStarAsyncImpl : public vexa::nimbe::binding::AsyncClient<Intf, LaserGuideStarWire>
{
public:
    using vexa::nimbe::binding::AsyncClient<Intf, LaserGuideStarWire>::AsyncClient;
    ~LaserGuideStarAsyncImpl() override = default;

// Differs from the Commands macro only in the namespace of the descriptor, which ties the call to
// the LaserGuideStar request and reply messages.
#define BRASKINSIF_LGS_SCALAR(Method, Scalar, param)                                               \
    vexa::nimbe::future<std::string> Method(Scalar param) override                                 \
    {                                                                                              \
        return this->template call<laserGuideStar::Method>(                                        \
            [&](auto& in) { in.set_##param(param); });                                             \
    }
// JlmSetParkPos, for instance, checks its argument with LgsParkPosEnum_IsValid and stores it
// through set_park_pos().
#define BRASKINSIF_LGS_ENUM(Method, Enum, param)                                                   \
    vexa::nimbe::future<std::string> Method(Enum param) override                                   \
    {                                                                                              \
        return this->template call<laserGuideStar::Method>([&](auto& in) {                         \
            in.set_##param(vexa::nimbe::binding::wireEnum<generated::kavu::braskinsif::Enum>(      \
                param, &generated::kavu::braskinsif::Enum##_IsValid, #Method));                    \
        });                                                                                        \
    }
// Takes only the method name because both users share the argument type and the field name offset.
// Their descriptors declare LgsPositionStreamEnabledException where the other methods of this
// interface declare GeneralException, and that choice lies in the descriptor, not in this macro.
#define BRASKINSIF_LGS_OFFSET(Method)                                                              \
    vexa::nimbe::future<std::string> Method(const std::shared_ptr<AxesPositionStruct>& offset)     \
        override                                                                                   \
    {                                                                                              \
        return this->template call<laserGuideStar::Method>([&](auto& in) {                         \
            vexa::nimbe::binding::copyEntity<AxesPositionStructImpl>(offset, #Method,              \
                                                                     in.mutable_offset());         \
        });                                                                                        \
    }

    // SetLaserDetuning carries its flag in a field named tuned and sends it unchanged, so the
    // client does not reconcile the two names. SetOpsState likewise pairs a state type with a
    // field named operational_mode.
    BRASKINSIF_LGS_SCALAR(EnablePositionStream, bool, position_stream_enabled)
    BRASKINSIF_LGS_SCALAR(SetJlmIgnore, bool, jlm_ignore)
    BRASKINSIF_LGS_SCALAR(SetActiveUnit, bool, used)
    BRASKINSIF_LGS_ENUM(JlmSetParkPos, LgsParkPosEnum, park_pos)
    BRASKINSIF_LGS_OFFSET(JlmSetOffsetPos)
    BRASKINSIF_LGS_OFFSET(FsmSetOffsetPos)
    BRASKINSIF_LGS_SCALAR(SetLaserDetuning, bool, tuned)
    BRASKINSIF_LGS_SCALAR(SetFocusOffset, float, offset)
    BRASKINSIF_LGS_ENUM(SetOpsState, LgsOperationalStateEnum, operational_mode)

#undef BRASKINSIF_LGS_SCALAR
#undef BRASKINSIF_LGS_ENUM
#undef BRASKINSIF_LGS_OFFSET
};

/// The blocking Commands client: each command sends through its own asynchronous client and
/// waits on the caller's thread for at most the reply time of the QoS list (none: 2147483647
/// ms; the call time-out property then still ends the call through the core). Throws what the
/// asynchronous client's future holds, or TimeoutException "timeout". Any thread but the
/// executor's; several threads may wait at once.
class CommandsSyncImpl
    : public vexa::nimbe::binding::SyncClient<CommandsSync, CommandsAsyncImpl<CommandsAsync>>
{
public:
    using SyncClient::SyncClient;
    // This class adds no data members of its own; the asynchronous client and the waiting belong
    // to the SyncClient base.
    ~CommandsSyncImpl() override = default;

    // The name must exist in both CommandsSync and CommandsAsyncImpl, and the type must match the
    // parameter there, including const and the reference. A type with a comma outside parentheses
    // would be split into two macro arguments, so it would need an alias first. Null structs and
    // invalid enumeration values are refused by the asynchronous client while it builds the
    // request, before there is a reply to wait for.
    NIMBE_BINDING_SYNC_CALL(Preset, const std::shared_ptr<PresetArgsStruct>&)
    NIMBE_BINDING_SYNC_CALL(RequestControl, ControlModeEnum)
    NIMBE_BINDING_SYNC_CALL(ReleaseControl, ReleaseModeEnum)
    NIMBE_BINDING_SYNC_QUERY(GetConfig)
    NIMBE_BINDING_SYNC_QUERY(GetFitsStart)
    NIMBE_BINDING_SYNC_QUERY(GetFitsEnd)
    NIMBE_BINDING_SYNC_QUERY(GetFitsNow)
    NIMBE_BINDING_SYNC_CALL(SetObservingWavelength, float)
    NIMBE_BINDING_SYNC_CALL(SetVelocityOffset, const std::shared_ptr<VelocityOffsetStruct>&)
    NIMBE_BINDING_SYNC_CALL(OffsetSetSky, const std::shared_ptr<OffsetSkyArgsStruct>&)
    NIMBE_BINDING_SYNC_CALL(OffsetSetFocalPlane, const std::shared_ptr<OffsetFocalPlaneArgsStruct>&)
    NIMBE_BINDING_SYNC_CALL(InsRefSetReferenceFocus, float)
    NIMBE_BINDING_SYNC_CALL(InsRefSetReferenceAberration,
                            const vexa::nimbe::shared_vector<const float>&)
    NIMBE_BINDING_SYNC_CALL(RousDisable, bool)
    NIMBE_BINDING_SYNC_CALL(RousExecute, bool)
    NIMBE_BINDING_SYNC_CALL(LgsSetAsterism, const std::shared_ptr<LgsPositionsStruct>&)
    NIMBE_BINDING_SYNC_CALL(LgsSetTrackingMode, LgsTrackingModeEnum)
    NIMBE_BINDING_SYNC_CALL(LgsSetOpsMode, LgsOperationalModeEnum)
};

/// The blocking LaserGuideStar client, as CommandsSyncImpl.
class LaserGuideStarSyncImpl
    : public vexa::nimbe::binding::SyncClient<LaserGuideStarSync,
                                              LaserGuideStarAsyncImpl<LaserGuideStarAsync>>
{
public:
    using SyncClient::SyncClient;
    ~LaserGuideStarSyncImpl() override = default;

    // JlmSetOffsetPos and FsmSetOffsetPos need no special form here: their different declared
    // exception arrives through the asynchronous client's future like any other failure.
    NIMBE_BINDING_SYNC_CALL(EnablePositionStream, bool)
    NIMBE_BINDING_SYNC_CALL(SetJlmIgnore, bool)
    NIMBE_BINDING_SYNC_CALL(SetActiveUnit, bool)
    NIMBE_BINDING_SYNC_CALL(JlmSetParkPos, LgsParkPosEnum)
    NIMBE_BINDING_SYNC_CALL(JlmSetOffsetPos, const std::shared_ptr<AxesPositionStruct>&)
    NIMBE_BINDING_SYNC_CALL(FsmSetOffsetPos, const std::shared_ptr<AxesPositionStruct>&)
    NIMBE_BINDING_SYNC_CALL(SetLaserDetuning, bool)
    NIMBE_BINDING_SYNC_CALL(SetFocusOffset, float)
    NIMBE_BINDING_SYNC_CALL(SetOpsState, LgsOperationalStateEnum)
};

} // namespace braskinsif::kavu

#endif // BRASKINSIF_KAVU_CLIENTS_HPP
