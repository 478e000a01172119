// The instrument interface, independent of any middleware: enumerations, data entities,
// declared exceptions, the two command interfaces in their four forms, and the adapters that
// serve a synchronous implementation through the asynchronous form.
#ifndef BRASKINSIF_HPP
#define BRASKINSIF_HPP

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbe/Future.hpp"
#include "nimbe/NimbeTypeTraits.hpp"
#include "nimbe/ps/DataEntity.hpp"
#include "nimbe/rr/ClientRrEntity.hpp"
#include "nimbe/rr/RrEntity.hpp"
#include "nimbe/utility/shared_vector.hpp"

namespace braskinsif
{

// Enumerations: the same enumerators and values as the wire schema's enumerations of the same
// name. The spelling "Stabilitization" of the type name is the schema's own.

enum PresetCommandEnum : unsigned int
{
    FEASIBILITY = 0,
    PRESET = 1,
    FORCE = 2,
};

enum ControlModeEnum : unsigned int
{
    CASCADE = 0,
    SEQUENTIAL = 1,
};

enum ReleaseModeEnum : unsigned int
{
    NOTHING = 0,
    INSTRUMENT_CONTROL = 1,
};

enum OffsetFieldStabilitizationEnum : unsigned int
{
    FIELD_STABILIZATION_CLOSED = 0,
    FIELD_STABILIZATION_OPEN = 1,
};

enum LgsPresetWithLpcEnum : unsigned int
{
    BLIND_PRESET = 0,
    PRESET_WITH_LPC = 1,
};

enum LgsTrackingModeEnum : unsigned int
{
    NONE = 0,
    PUPIL = 1,
    SKY = 2,
};

enum LgsParkPosEnum : unsigned int
{
    CENTER = 0,
    HOME = 1,
};

enum LgsOperationalModeEnum : unsigned int
{
    STANDALONE = 0,
    INSTRUMENT_1 = 1,
    INSTRUMENT_2 = 2,
};

enum LgsOperationalStateEnum : unsigned int
{
    IDLE = 0,
    READY = 1,
    PROPAGATE = 2,
};

// Data entities: abstract, without data of their own; the binding keeps the fields in its
// protobuf message. Entities are not assignable through these interfaces (the assignment is
// declared and never defined): copy them with clone() or the binding's copy(). Not
// synchronised: one entity is used by one thread at a time.

/// One guide star: position and motion as in the target data, magnitude and band.
class GuideStarStruct : public vexa::nimbe::ps::DataEntity<GuideStarStruct>
{
public:
    GuideStarStruct() = default;
    GuideStarStruct(const GuideStarStruct&) = default;
    ~GuideStarStruct() override = default;
    GuideStarStruct& operator=(const GuideStarStruct&);

    virtual double getRa() const = 0;
    virtual void setRa(double ra) = 0;
    virtual double getDec() const = 0;
    virtual void setDec(double dec) = 0;
    virtual std::string getSystem() const = 0;
    virtual void setSystem(const std::string& system) = 0;
    virtual double getProper_motion_ra() const = 0;
    virtual void setProper_motion_ra(double proper_motion_ra) = 0;
    virtual double getProper_motion_dec() const = 0;
    virtual void setProper_motion_dec(double proper_motion_dec) = 0;
    virtual std::string getEpoch() const = 0;
    virtual void setEpoch(const std::string& epoch) = 0;
    virtual double getParallax() const = 0;
    virtual void setParallax(double parallax) = 0;
    virtual double getRadvel() const = 0;
    virtual void setRadvel(double radvel) = 0;
    virtual double getRshift() const = 0;
    virtual void setRshift(double rshift) = 0;
    virtual float getMagnitude() const = 0;
    virtual void setMagnitude(float magnitude) = 0;
    virtual std::string getBand() const = 0;
    virtual void setBand(const std::string& band) = 0;
};

/// The target data of a preset. The guide-star accessors copy: the getter returns new entities,
/// the setter stores copies of the given ones.
class PresetDataStruct : public vexa::nimbe::ps::DataEntity<PresetDataStruct>
{
public:
    PresetDataStruct() = default;
    PresetDataStruct(const PresetDataStruct&) = default;
    ~PresetDataStruct() override = default;
    PresetDataStruct& operator=(const PresetDataStruct&);

    virtual double getRa() const = 0;
    virtual void setRa(double ra) = 0;
    virtual double getDec() const = 0;
    virtual void setDec(double dec) = 0;
    virtual std::string getSystem() const = 0;
    virtual void setSystem(const std::string& system) = 0;
    virtual double getProper_motion_ra() const = 0;
    virtual void setProper_motion_ra(double proper_motion_ra) = 0;
    virtual double getProper_motion_dec() const = 0;
    virtual void setProper_motion_dec(double proper_motion_dec) = 0;
    virtual std::string getEpoch() const = 0;
    virtual void setEpoch(const std::string& epoch) = 0;
    virtual double getParallax() const = 0;
    virtual void setParallax(double parallax) = 0;
    virtual double getRadvel() const = 0;
    virtual void setRadvel(double radvel) = 0;
    virtual double getRshift() const = 0;
    virtual void setRshift(double rshift) = 0;
    virtual double getVelocity_offset_ra() const = 0;
    virtual void setVelocity_offset_ra(double velocity_offset_ra) = 0;
    virtual double getVelocity_offset_dec() const = 0;
    virtual void setVelocity_offset_dec(double velocity_offset_dec) = 0;
    virtual std::string getObject_name() const = 0;
    virtual void setObject_name(const std::string& object_name) = 0;
    virtual std::vector<std::shared_ptr<GuideStarStruct>> getGuide_stars() const = 0;
    virtual void
    setGuide_stars(const std::vector<std::shared_ptr<GuideStarStruct>>& guide_stars) = 0;
};

/// The preset arguments: the preset command and the target data. getPreset_data returns the
/// entity's own nested target data (not a copy); change it through the returned object.
class PresetArgsStruct : public vexa::nimbe::ps::DataEntity<PresetArgsStruct>
{
public:
    PresetArgsStruct() = default;
    PresetArgsStruct(const PresetArgsStruct&) = default;
    ~PresetArgsStruct() override = default;
    PresetArgsStruct& operator=(const PresetArgsStruct&);

    virtual PresetCommandEnum getCommand() const = 0;
    virtual void setCommand(PresetCommandEnum command) = 0;
    virtual std::shared_ptr<PresetDataStruct> getPreset_data() const = 0;
};

/// A velocity offset in right ascension and declination.
class VelocityOffsetStruct : public vexa::nimbe::ps::DataEntity<VelocityOffsetStruct>
{
public:
    VelocityOffsetStruct() = default;
    VelocityOffsetStruct(const VelocityOffsetStruct&) = default;
    ~VelocityOffsetStruct() override = default;
    VelocityOffsetStruct& operator=(const VelocityOffsetStruct&);

    virtual float getRa() const = 0;
    virtual void setRa(float ra) = 0;
    virtual float getDec() const = 0;
    virtual void setDec(float dec) = 0;
};

/// A sky offset with its field-stabilisation mode and guide-star parameter.
class OffsetSkyArgsStruct : public vexa::nimbe::ps::DataEntity<OffsetSkyArgsStruct>
{
public:
    OffsetSkyArgsStruct() = default;
    OffsetSkyArgsStruct(const OffsetSkyArgsStruct&) = default;
    ~OffsetSkyArgsStruct() override = default;
    OffsetSkyArgsStruct& operator=(const OffsetSkyArgsStruct&);

    virtual double getRa() const = 0;
    virtual void setRa(double ra) = 0;
    virtual double getDec() const = 0;
    virtual void setDec(double dec) = 0;
    virtual OffsetFieldStabilitizationEnum getField_stabilization() const = 0;
    virtual void setField_stabilization(OffsetFieldStabilitizationEnum field_stabilization) = 0;
    virtual std::string getGuide_star_param() const = 0;
    virtual void setGuide_star_param(const std::string& guide_star_param) = 0;
};

/// A focal-plane offset with its field-stabilisation mode and guide-star parameter.
class OffsetFocalPlaneArgsStruct : public vexa::nimbe::ps::DataEntity<OffsetFocalPlaneArgsStruct>
{
public:
    OffsetFocalPlaneArgsStruct() = default;
    OffsetFocalPlaneArgsStruct(const OffsetFocalPlaneArgsStruct&) = default;
    ~OffsetFocalPlaneArgsStruct() override = default;
    OffsetFocalPlaneArgsStruct& operator=(const OffsetFocalPlaneArgsStruct&);

    virtual double getX() const = 0;
    virtual void setX(double x) = 0;
    virtual double getY() const = 0;
    virtual void setY(double y) = 0;
    virtual OffsetFieldStabilitizationEnum getField_stabilization() const = 0;
    virtual void setField_stabilization(OffsetFieldStabilitizationEnum field_stabilization) = 0;
    virtual std::string getGuide_star_param() const = 0;
    virtual void setGuide_star_param(const std::string& guide_star_param) = 0;
};

/// An altitude/azimuth pair in single precision.
class AxesPositionStruct : public vexa::nimbe::ps::DataEntity<AxesPositionStruct>
{
public:
    AxesPositionStruct() = default;
    AxesPositionStruct(const AxesPositionStruct&) = default;
    ~AxesPositionStruct() override = default;
    AxesPositionStruct& operator=(const AxesPositionStruct&);

    virtual float getAlt() const = 0;
    virtual void setAlt(float alt) = 0;
    virtual float getAz() const = 0;
    virtual void setAz(float az) = 0;
};

/// The laser-guide-star positions with their apply flags. getApply_new_position returns a view
/// of the entity's own flags, valid until the flags change or the entity goes.
class LgsPositionsStruct : public vexa::nimbe::ps::DataEntity<LgsPositionsStruct>
{
public:
    LgsPositionsStruct() = default;
    LgsPositionsStruct(const LgsPositionsStruct&) = default;
    ~LgsPositionsStruct() override = default;
    LgsPositionsStruct& operator=(const LgsPositionsStruct&);

    virtual std::vector<std::shared_ptr<AxesPositionStruct>> getLgs_position() const = 0;
    virtual void
    setLgs_position(const std::vector<std::shared_ptr<AxesPositionStruct>>& lgs_position) = 0;
    virtual vexa::nimbe::shared_vector<const bool> getApply_new_position() const = 0;
    virtual void
    setApply_new_position(const vexa::nimbe::shared_vector<const bool>& apply_new_position) = 0;
    /// Has the setter's effect; \p apply_new_position keeps its content.
    virtual void
    swapApply_new_position(vexa::nimbe::shared_vector<const bool>& apply_new_position) = 0;
    virtual LgsPresetWithLpcEnum getPreset_with_lpc() const = 0;
    virtual void setPreset_with_lpc(LgsPresetWithLpcEnum preset_with_lpc) = 0;
};

/// The published position type: altitude and azimuth in radians.
class AltAzTopic : public vexa::nimbe::ps::DataEntity<AltAzTopic>
{
public:
    AltAzTopic() = default;
    AltAzTopic(const AltAzTopic&) = default;
    ~AltAzTopic() override = default;
    AltAzTopic& operator=(const AltAzTopic&);

    virtual double getAlt() const = 0;
    virtual void setAlt(double alt) = 0;
    virtual double getAz() const = 0;
    virtual void setAz(double az) = 0;
};

// Topic definitions: the data type of a topic and its address. The publisher binds the address
// as it is; a subscriber may use it as it is too (the wildcard host connects to the local host)
// or with the publisher's host in place of "*".

/// The telescope's target position, as observed (altitude and azimuth, radians).
struct SkopaBraskTargetObservedAltazPubSub
{
    using DataType = AltAzTopic;
    static constexpr const char* addressUri = "kavu.ps://*:12781/SKOPA_BRASK_TRG_OBS_ALTAZ";
};

/// The telescope's current position, as observed (altitude and azimuth, radians).
struct SkopaBraskCurrentObservedAltazPubSub
{
    using DataType = AltAzTopic;
    static constexpr const char* addressUri = "kavu.ps://*:12782/SKOPA_BRASK_CUR_OBS_ALTAZ";
};

/// The declared exception of every command except JlmSetOffsetPos and FsmSetOffsetPos: a
/// refusal with a description and a signed code. what() names the class, not the description.
class GeneralException : public std::exception
{
public:
    GeneralException(const std::string& desc, int32_t code) : desc(desc), code(code) {}
    GeneralException(const GeneralException&) = default;
    GeneralException& operator=(const GeneralException&) = default;
    ~GeneralException() override = default;

    /// "::braskinsif::GeneralException", whatever the description.
    const char* what() const noexcept override { return "::braskinsif::GeneralException"; }
    virtual std::string getDesc() const { return desc; }
    virtual int32_t getCode() const { return code; }

protected:
    /// For subclasses that keep description and code elsewhere.
    GeneralException() = default;

    std::string desc;
    int32_t code = 0;
};

/// The declared exception of JlmSetOffsetPos and FsmSetOffsetPos. Not a GeneralException.
class LgsPositionStreamEnabledException : public std::exception
{
public:
    LgsPositionStreamEnabledException(const std::string& desc, int32_t code)
        : desc(desc), code(code)
    {
    }
    LgsPositionStreamEnabledException(const LgsPositionStreamEnabledException&) = default;
    LgsPositionStreamEnabledException&
    operator=(const LgsPositionStreamEnabledException&) = default;
    ~LgsPositionStreamEnabledException() override = default;

    /// "::braskinsif::LgsPositionStreamEnabledException", whatever the description.
    const char* what() const noexcept override
    {
        return "::braskinsif::LgsPositionStreamEnabledException";
    }
    virtual std::string getDesc() const { return desc; }
    virtual int32_t getCode() const { return code; }

protected:
    LgsPositionStreamEnabledException() = default;

    std::string desc;
    int32_t code = 0;
};

// Command interfaces. Structured arguments must not be null. A structured argument or the
// aberration list handed to a service by the server stays valid for as long as the service
// keeps it; it is the request's own data, so a service that changes it keeps a clone instead.

/// The Commands synchronous service form: each command runs to its end on the calling thread and
/// returns its reply text, or throws its declared exception to refuse with a description and a
/// code.
class Commands : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~Commands() override = default;

    virtual std::string Preset(const std::shared_ptr<PresetArgsStruct>& preset_args) = 0;
    virtual std::string RequestControl(ControlModeEnum control_mode) = 0;
    virtual std::string ReleaseControl(ReleaseModeEnum release_mode) = 0;
    virtual std::string GetConfig() = 0;
    virtual std::string GetFitsStart() = 0;
    virtual std::string GetFitsEnd() = 0;
    virtual std::string GetFitsNow() = 0;
    virtual std::string SetObservingWavelength(float wavelength) = 0;
    virtual std::string SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>& offset) = 0;
    virtual std::string OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>& offset_args) = 0;
    virtual std::string
    OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>& offset_args) = 0;
    virtual std::string InsRefSetReferenceFocus(float offset) = 0;
    virtual std::string InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) = 0;
    virtual std::string RousDisable(bool new_status) = 0;
    virtual std::string RousExecute(bool command) = 0;
    virtual std::string
    LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>& new_positions) = 0;
    virtual std::string LgsSetTrackingMode(LgsTrackingModeEnum tracking_mode) = 0;
    virtual std::string LgsSetOpsMode(LgsOperationalModeEnum operational_state) = 0;

    /// The type hash that requests of this interface carry in their header.
    static int typeHash() { return 589471145; }
};

/// The Commands asynchronous service form, the one the server dispatches to: each command returns
/// at once (it runs on the server's poller thread and must not block) and delivers its reply text,
/// or its declared exception, through the future.
class AsyncCommands : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~AsyncCommands() override = default;

    virtual vexa::nimbe::future<std::string>
    Preset(const std::shared_ptr<PresetArgsStruct>& preset_args) = 0;
    virtual vexa::nimbe::future<std::string> RequestControl(ControlModeEnum control_mode) = 0;
    virtual vexa::nimbe::future<std::string> ReleaseControl(ReleaseModeEnum release_mode) = 0;
    virtual vexa::nimbe::future<std::string> GetConfig() = 0;
    virtual vexa::nimbe::future<std::string> GetFitsStart() = 0;
    virtual vexa::nimbe::future<std::string> GetFitsEnd() = 0;
    virtual vexa::nimbe::future<std::string> GetFitsNow() = 0;
    virtual vexa::nimbe::future<std::string> SetObservingWavelength(float wavelength) = 0;
    virtual vexa::nimbe::future<std::string>
    SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>& offset) = 0;
    virtual vexa::nimbe::future<std::string>
    OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>& offset_args) = 0;
    virtual vexa::nimbe::future<std::string>
    OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>& offset_args) = 0;
    virtual vexa::nimbe::future<std::string> InsRefSetReferenceFocus(float offset) = 0;
    virtual vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) = 0;
    virtual vexa::nimbe::future<std::string> RousDisable(bool new_status) = 0;
    virtual vexa::nimbe::future<std::string> RousExecute(bool command) = 0;
    virtual vexa::nimbe::future<std::string>
    LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>& new_positions) = 0;
    virtual vexa::nimbe::future<std::string>
    LgsSetTrackingMode(LgsTrackingModeEnum tracking_mode) = 0;
    virtual vexa::nimbe::future<std::string>
    LgsSetOpsMode(LgsOperationalModeEnum operational_state) = 0;

    /// The type hash that requests of this interface carry in their header.
    static int typeHash() { return 589471145; }
};

/// The Commands blocking client: each command waits for its reply on the calling thread.
class CommandsSync : public virtual Commands, public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~CommandsSync() override = default;
};

/// The Commands asynchronous client: each command returns the future of its reply.
class CommandsAsync : public virtual AsyncCommands, public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~CommandsAsync() override = default;
};

/// The LaserGuideStar synchronous service form: each command runs to its end on the calling thread
/// and returns its reply text, or throws its declared exception to refuse with a description and a
/// code.
class LaserGuideStar : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~LaserGuideStar() override = default;

    virtual std::string EnablePositionStream(bool position_stream_enabled) = 0;
    virtual std::string SetJlmIgnore(bool jlm_ignore) = 0;
    virtual std::string SetActiveUnit(bool used) = 0;
    virtual std::string JlmSetParkPos(LgsParkPosEnum park_pos) = 0;
    virtual std::string JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) = 0;
    virtual std::string FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) = 0;
    virtual std::string SetLaserDetuning(bool tuned) = 0;
    virtual std::string SetFocusOffset(float offset) = 0;
    virtual std::string SetOpsState(LgsOperationalStateEnum operational_mode) = 0;

    /// The type hash that requests of this interface carry in their header.
    static int typeHash() { return 602987046; }
};

/// The LaserGuideStar asynchronous service form, the one the server dispatches to: each command
/// returns at once (it runs on the server's poller thread and must not block) and delivers its
/// reply text, or its declared exception, through the future.
class AsyncLaserGuideStar : public virtual vexa::nimbe::rr::RrEntity
{
public:
    ~AsyncLaserGuideStar() override = default;

    virtual vexa::nimbe::future<std::string> EnablePositionStream(bool position_stream_enabled) = 0;
    virtual vexa::nimbe::future<std::string> SetJlmIgnore(bool jlm_ignore) = 0;
    virtual vexa::nimbe::future<std::string> SetActiveUnit(bool used) = 0;
    virtual vexa::nimbe::future<std::string> JlmSetParkPos(LgsParkPosEnum park_pos) = 0;
    virtual vexa::nimbe::future<std::string>
    JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) = 0;
    virtual vexa::nimbe::future<std::string>
    FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) = 0;
    virtual vexa::nimbe::future<std::string> SetLaserDetuning(bool tuned) = 0;
    virtual vexa::nimbe::future<std::string> SetFocusOffset(float offset) = 0;
    virtual vexa::nimbe::future<std::string>
    SetOpsState(LgsOperationalStateEnum operational_mode) = 0;

    /// The type hash that requests of this interface carry in their header.
    static int typeHash() { return 602987046; }
};

/// The LaserGuideStar blocking client: each command waits for its reply on the calling thread.
class LaserGuideStarSync : public virtual LaserGuideStar,
                           public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~LaserGuideStarSync() override = default;
};

/// The LaserGuideStar asynchronous client: each command returns the future of its reply.
class LaserGuideStarAsync : public virtual AsyncLaserGuideStar,
                            public virtual vexa::nimbe::rr::ClientRrEntity
{
public:
    ~LaserGuideStarAsync() override = default;
};
namespace detail
{

/// Runs \p call and returns a future already complete with its text, or with its failure: the
/// declared exception is stored as a new DeclaredException with the caught description and code
/// (so that a subclass or a binding exception arrives as the declared class), any other
/// std::exception unchanged. Other thrown objects are not caught.
template <typename DeclaredException, typename Call>
vexa::nimbe::future<std::string> completedCall(Call&& call)
{
    vexa::nimbe::promise<std::string> promise;
    try {
        promise.set_value(call());
    } catch (const DeclaredException& e) {
        promise.set_exception(DeclaredException(e.getDesc(), e.getCode()));
    } catch (const std::exception&) {
        // Through std::exception_ptr the stored object keeps its own class.
        promise.set_exception(boost::exception_ptr(std::current_exception()));
    }
    return promise.get_future();
}

} // namespace detail

/// Serves a synchronous Commands implementation through the asynchronous form: each command
/// calls the implementation on the calling thread (the server's poller thread, which it blocks
/// for as long as the implementation runs) and returns a future that is already complete.
class AsyncCommandsImplWrapper : public virtual AsyncCommands
{
public:
    /// \param entity the implementation; shared with whoever registered it.
    explicit AsyncCommandsImplWrapper(const std::shared_ptr<Commands>& entity) : m_entity(entity) {}
    ~AsyncCommandsImplWrapper() override = default;

    vexa::nimbe::future<std::string>
    Preset(const std::shared_ptr<PresetArgsStruct>& preset_args) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->Preset(preset_args); });
    }
    vexa::nimbe::future<std::string> RequestControl(ControlModeEnum control_mode) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->RequestControl(control_mode); });
    }
    vexa::nimbe::future<std::string> ReleaseControl(ReleaseModeEnum release_mode) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->ReleaseControl(release_mode); });
    }
    vexa::nimbe::future<std::string> GetConfig() override
    {
        return detail::completedCall<GeneralException>([&] { return m_entity->GetConfig(); });
    }
    vexa::nimbe::future<std::string> GetFitsStart() override
    {
        return detail::completedCall<GeneralException>([&] { return m_entity->GetFitsStart(); });
    }
    vexa::nimbe::future<std::string> GetFitsEnd() override
    {
        return detail::completedCall<GeneralException>([&] { return m_entity->GetFitsEnd(); });
    }
    vexa::nimbe::future<std::string> GetFitsNow() override
    {
        return detail::completedCall<GeneralException>([&] { return m_entity->GetFitsNow(); });
    }
    vexa::nimbe::future<std::string> SetObservingWavelength(float wavelength) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetObservingWavelength(wavelength); });
    }
    vexa::nimbe::future<std::string>
    SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>& offset) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetVelocityOffset(offset); });
    }
    vexa::nimbe::future<std::string>
    OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>& offset_args) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->OffsetSetSky(offset_args); });
    }
    vexa::nimbe::future<std::string>
    OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>& offset_args) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->OffsetSetFocalPlane(offset_args); });
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceFocus(float offset) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->InsRefSetReferenceFocus(offset); });
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceAberration(
        const vexa::nimbe::shared_vector<const float>& aberration_offset) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->InsRefSetReferenceAberration(aberration_offset); });
    }
    vexa::nimbe::future<std::string> RousDisable(bool new_status) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->RousDisable(new_status); });
    }
    vexa::nimbe::future<std::string> RousExecute(bool command) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->RousExecute(command); });
    }
    vexa::nimbe::future<std::string>
    LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>& new_positions) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->LgsSetAsterism(new_positions); });
    }
    vexa::nimbe::future<std::string> LgsSetTrackingMode(LgsTrackingModeEnum tracking_mode) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->LgsSetTrackingMode(tracking_mode); });
    }
    vexa::nimbe::future<std::string>
    LgsSetOpsMode(LgsOperationalModeEnum operational_state) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->LgsSetOpsMode(operational_state); });
    }

private:
    std::shared_ptr<Commands> m_entity;
};

/// Serves a synchronous LaserGuideStar implementation through the asynchronous form: each command
/// calls the implementation on the calling thread (the server's poller thread, which it blocks
/// for as long as the implementation runs) and returns a future that is already complete.
class AsyncLaserGuideStarImplWrapper : public virtual AsyncLaserGuideStar
{
public:
    /// \param entity the implementation; shared with whoever registered it.
    explicit AsyncLaserGuideStarImplWrapper(const std::shared_ptr<LaserGuideStar>& entity)
        : m_entity(entity)
    {
    }
    ~AsyncLaserGuideStarImplWrapper() override = default;

    vexa::nimbe::future<std::string> EnablePositionStream(bool position_stream_enabled) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->EnablePositionStream(position_stream_enabled); });
    }
    vexa::nimbe::future<std::string> SetJlmIgnore(bool jlm_ignore) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetJlmIgnore(jlm_ignore); });
    }
    vexa::nimbe::future<std::string> SetActiveUnit(bool used) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetActiveUnit(used); });
    }
    vexa::nimbe::future<std::string> JlmSetParkPos(LgsParkPosEnum park_pos) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->JlmSetParkPos(park_pos); });
    }
    vexa::nimbe::future<std::string>
    JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) override
    {
        return detail::completedCall<LgsPositionStreamEnabledException>(
            [&] { return m_entity->JlmSetOffsetPos(offset); });
    }
    vexa::nimbe::future<std::string>
    FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>& offset) override
    {
        return detail::completedCall<LgsPositionStreamEnabledException>(
            [&] { return m_entity->FsmSetOffsetPos(offset); });
    }
    vexa::nimbe::future<std::string> SetLaserDetuning(bool tuned) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetLaserDetuning(tuned); });
    }
    vexa::nimbe::future<std::string> SetFocusOffset(float offset) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetFocusOffset(offset); });
    }
    vexa::nimbe::future<std::string> SetOpsState(LgsOperationalStateEnum operational_mode) override
    {
        return detail::completedCall<GeneralException>(
            [&] { return m_entity->SetOpsState(operational_mode); });
    }

private:
    std::shared_ptr<LaserGuideStar> m_entity;
};
} // namespace braskinsif

// Registered names of the interface types ("braskinsif_<Type>", library "braskinsif"), defined in
// libnimbe-icd-braskinsif.
#define BRASKINSIF_DECLARE_TRAITS(Type, IsSynchronousService)                                      \
    template <>                                                                                    \
    const char* const vexa::nimbe::NimbeTypeTraits<braskinsif::Type, IsSynchronousService>::name;  \
    template <>                                                                                    \
    const char* const                                                                              \
        vexa::nimbe::NimbeTypeTraits<braskinsif::Type, IsSynchronousService>::libraryName;

BRASKINSIF_DECLARE_TRAITS(AsyncLaserGuideStar, false)
BRASKINSIF_DECLARE_TRAITS(LaserGuideStarAsync, true)
BRASKINSIF_DECLARE_TRAITS(LaserGuideStarSync, true)
BRASKINSIF_DECLARE_TRAITS(LaserGuideStar, true)
BRASKINSIF_DECLARE_TRAITS(AsyncCommands, false)
BRASKINSIF_DECLARE_TRAITS(CommandsAsync, true)
BRASKINSIF_DECLARE_TRAITS(CommandsSync, true)
BRASKINSIF_DECLARE_TRAITS(Commands, true)
BRASKINSIF_DECLARE_TRAITS(AltAzTopic, true)
BRASKINSIF_DECLARE_TRAITS(LgsPositionsStruct, true)
BRASKINSIF_DECLARE_TRAITS(AxesPositionStruct, true)
BRASKINSIF_DECLARE_TRAITS(OffsetFocalPlaneArgsStruct, true)
BRASKINSIF_DECLARE_TRAITS(OffsetSkyArgsStruct, true)
BRASKINSIF_DECLARE_TRAITS(VelocityOffsetStruct, true)
BRASKINSIF_DECLARE_TRAITS(PresetArgsStruct, true)
BRASKINSIF_DECLARE_TRAITS(PresetDataStruct, true)
BRASKINSIF_DECLARE_TRAITS(GuideStarStruct, true)

#undef BRASKINSIF_DECLARE_TRAITS

#endif // BRASKINSIF_HPP
