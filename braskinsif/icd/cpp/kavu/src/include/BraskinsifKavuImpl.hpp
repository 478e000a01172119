// The kavu binding of the instrument interface: data entities over the protobuf messages of
// Braskinsif.proto, the binding forms of the declared exceptions, and the server dispatchers of
// the two asynchronous service interfaces.
#ifndef BRASKINSIF_KAVU_IMPL_HPP
#define BRASKINSIF_KAVU_IMPL_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "Braskinsif.hpp"
#include "Braskinsif.pb.h"
#include "nimbe/Nimbe.hpp"
#include "nimbe/binding/Dispatcher.hpp"
#include "nimbe/binding/Method.hpp"
#include "nimbe/ps/KavuDataEntity.hpp"
#include "nimbe/rr/KavuServer.hpp"

namespace braskinsif::kavu
{

// Data entities. Each keeps all of its data in one protobuf message, m_kavuObj, which it owns,
// shares, or only views:
// - the default, copy-from-message and copy constructors make an entity that owns a new message;
// - the message-pointer constructor views a message owned elsewhere (no-op deleter): the owner
//   keeps it alive for as long as the entity is used;
// - the shared-message constructor co-owns a message (possibly one nested in a larger message,
//   through an aliasing pointer): the message lives as long as any entity made on it. The server
//   hands its arguments to services this way, so a service may keep them.
// Enumeration setters refuse values outside their enumeration with std::invalid_argument;
// repeated setters refuse null elements the same way. Not synchronised: an entity and every
// view taken from it are used by one thread at a time.

#define BRASKINSIF_KAVU_ENTITY_MEMBERS(Class, Iface)                                               \
public:                                                                                            \
    using KavuType = generated::kavu::braskinsif::Iface;                                           \
    /** An owning entity with an empty message (every field unset). */                             \
    Class();                                                                                       \
    /** A view of \p message, which the caller owns and keeps alive. */                            \
    explicit Class(KavuType* message);                                                             \
    /** An owning entity holding a copy of \p message. */                                          \
    explicit Class(const KavuType& message);                                                       \
    /** An entity that co-owns \p message. \throws std::invalid_argument when it is null. */       \
    explicit Class(std::shared_ptr<KavuType> message);                                             \
    /** An owning entity holding a copy of \p other's message. */                                  \
    Class(const Class& other);                                                                     \
    Class(Class&& other);                                                                          \
    /** Copies every field of \p other (copy()); each keeps its own message. */                    \
    Class& operator=(const Class& other);                                                          \
    ~Class() override;                                                                             \
                                                                                                   \
    std::unique_ptr<Iface> clone() const override;                                                 \
    /** Always false: the type has no key. */                                                      \
    bool keyEquals(const Iface& other) const override;                                             \
    /** A new default entity: the type has no key to copy. */                                      \
    std::unique_ptr<Iface> cloneKey() const override;                                              \
    bool hasKey() const override;                                                                  \
                                                                                                   \
    /** False, and \p out unchanged, when a required field is unset. */                            \
    bool toByteArray(zmq::message_t& out) const override;                                          \
    bool toByteArray(std::string& out) const override;                                             \
    bool fromByteArray(const std::string& bytes) override;                                         \
    bool fromByteArray(const void* data, std::size_t size) override;                               \
    /** Makes every field equal to \p src's, whatever class implements it. */                      \
    void copy(const Iface& src) override;                                                          \
                                                                                                   \
    std::int32_t keyHash() const;                                                                  \
    /** The entity's message; not owned by the caller. */                                          \
    operator KavuType*() const;                                                                    \
    /** The type hash that published samples of this type carry. */                                \
    static std::int32_t typeHash();                                                                \
                                                                                                   \
private:                                                                                           \
    std::shared_ptr<KavuType> m_kavuObj;

class GuideStarStructImpl : public virtual GuideStarStruct,
                            public virtual vexa::nimbe::ps::KavuDataEntity<GuideStarStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(GuideStarStructImpl, GuideStarStruct)

public:
    GuideStarStructImpl(double ra, double dec, const std::string& system, double proper_motion_ra,
                        double proper_motion_dec, const std::string& epoch, double parallax,
                        double radvel, double rshift, float magnitude, const std::string& band);

    double getRa() const override;
    void setRa(double ra) override;
    double getDec() const override;
    void setDec(double dec) override;
    std::string getSystem() const override;
    void setSystem(const std::string& system) override;
    double getProper_motion_ra() const override;
    void setProper_motion_ra(double proper_motion_ra) override;
    double getProper_motion_dec() const override;
    void setProper_motion_dec(double proper_motion_dec) override;
    std::string getEpoch() const override;
    void setEpoch(const std::string& epoch) override;
    double getParallax() const override;
    void setParallax(double parallax) override;
    double getRadvel() const override;
    void setRadvel(double radvel) override;
    double getRshift() const override;
    void setRshift(double rshift) override;
    float getMagnitude() const override;
    void setMagnitude(float magnitude) override;
    std::string getBand() const override;
    void setBand(const std::string& band) override;
};

class PresetDataStructImpl : public virtual PresetDataStruct,
                             public virtual vexa::nimbe::ps::KavuDataEntity<PresetDataStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(PresetDataStructImpl, PresetDataStruct)

public:
    PresetDataStructImpl(double ra, double dec, const std::string& system, double proper_motion_ra,
                         double proper_motion_dec, const std::string& epoch, double parallax,
                         double radvel, double rshift, double velocity_offset_ra,
                         double velocity_offset_dec, const std::string& object_name,
                         const std::vector<std::shared_ptr<GuideStarStruct>>& guide_stars);

    double getRa() const override;
    void setRa(double ra) override;
    double getDec() const override;
    void setDec(double dec) override;
    std::string getSystem() const override;
    void setSystem(const std::string& system) override;
    double getProper_motion_ra() const override;
    void setProper_motion_ra(double proper_motion_ra) override;
    double getProper_motion_dec() const override;
    void setProper_motion_dec(double proper_motion_dec) override;
    std::string getEpoch() const override;
    void setEpoch(const std::string& epoch) override;
    double getParallax() const override;
    void setParallax(double parallax) override;
    double getRadvel() const override;
    void setRadvel(double radvel) override;
    double getRshift() const override;
    void setRshift(double rshift) override;
    double getVelocity_offset_ra() const override;
    void setVelocity_offset_ra(double velocity_offset_ra) override;
    double getVelocity_offset_dec() const override;
    void setVelocity_offset_dec(double velocity_offset_dec) override;
    std::string getObject_name() const override;
    void setObject_name(const std::string& object_name) override;
    /// New owning copies of the guide stars, in field order.
    std::vector<std::shared_ptr<GuideStarStruct>> getGuide_stars() const override;
    /// Replaces the guide stars by copies of \p guide_stars' elements.
    void setGuide_stars(const std::vector<std::shared_ptr<GuideStarStruct>>& guide_stars) override;
};

/// The preset arguments. Its message always holds the nested target data, and
/// getPreset_data() returns the same entity on every call: a live view of that nested message
/// which co-owns the message, so it stays usable after this entity is gone.
class PresetArgsStructImpl : public virtual PresetArgsStruct,
                             public virtual vexa::nimbe::ps::KavuDataEntity<PresetArgsStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(PresetArgsStructImpl, PresetArgsStruct)

public:
    /// \throws std::invalid_argument when \p preset_data is null or \p command is invalid.
    PresetArgsStructImpl(PresetCommandEnum command,
                         const std::shared_ptr<PresetDataStruct>& preset_data);

    PresetCommandEnum getCommand() const override;
    void setCommand(PresetCommandEnum command) override;
    std::shared_ptr<PresetDataStruct> getPreset_data() const override;

private:
    void setPreset_data(const std::shared_ptr<PresetDataStruct>& preset_data);
    void viewNested();

    // Declared after m_kavuObj, so destroyed before it.
    std::shared_ptr<PresetDataStructImpl> m_preset_data;
};

class VelocityOffsetStructImpl
    : public virtual VelocityOffsetStruct,
      public virtual vexa::nimbe::ps::KavuDataEntity<VelocityOffsetStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(VelocityOffsetStructImpl, VelocityOffsetStruct)

public:
    VelocityOffsetStructImpl(float ra, float dec);

    float getRa() const override;
    void setRa(float ra) override;
    float getDec() const override;
    void setDec(float dec) override;
};

class OffsetSkyArgsStructImpl : public virtual OffsetSkyArgsStruct,
                                public virtual vexa::nimbe::ps::KavuDataEntity<OffsetSkyArgsStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(OffsetSkyArgsStructImpl, OffsetSkyArgsStruct)

public:
    OffsetSkyArgsStructImpl(double ra, double dec,
                            OffsetFieldStabilitizationEnum field_stabilization,
                            const std::string& guide_star_param);

    double getRa() const override;
    void setRa(double ra) override;
    double getDec() const override;
    void setDec(double dec) override;
    OffsetFieldStabilitizationEnum getField_stabilization() const override;
    void setField_stabilization(OffsetFieldStabilitizationEnum field_stabilization) override;
    std::string getGuide_star_param() const override;
    void setGuide_star_param(const std::string& guide_star_param) override;
};

class OffsetFocalPlaneArgsStructImpl
    : public virtual OffsetFocalPlaneArgsStruct,
      public virtual vexa::nimbe::ps::KavuDataEntity<OffsetFocalPlaneArgsStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(OffsetFocalPlaneArgsStructImpl, OffsetFocalPlaneArgsStruct)

public:
    OffsetFocalPlaneArgsStructImpl(double x, double y,
                                   OffsetFieldStabilitizationEnum field_stabilization,
                                   const std::string& guide_star_param);

    double getX() const override;
    void setX(double x) override;
    double getY() const override;
    void setY(double y) override;
    OffsetFieldStabilitizationEnum getField_stabilization() const override;
    void setField_stabilization(OffsetFieldStabilitizationEnum field_stabilization) override;
    std::string getGuide_star_param() const override;
    void setGuide_star_param(const std::string& guide_star_param) override;
};

class AxesPositionStructImpl : public virtual AxesPositionStruct,
                               public virtual vexa::nimbe::ps::KavuDataEntity<AxesPositionStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(AxesPositionStructImpl, AxesPositionStruct)

public:
    AxesPositionStructImpl(float alt, float az);

    float getAlt() const override;
    void setAlt(float alt) override;
    float getAz() const override;
    void setAz(float az) override;
};

class LgsPositionsStructImpl : public virtual LgsPositionsStruct,
                               public virtual vexa::nimbe::ps::KavuDataEntity<LgsPositionsStruct>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(LgsPositionsStructImpl, LgsPositionsStruct)

public:
    LgsPositionsStructImpl(const std::vector<std::shared_ptr<AxesPositionStruct>>& lgs_position,
                           const vexa::nimbe::shared_vector<const bool>& apply_new_position,
                           LgsPresetWithLpcEnum preset_with_lpc);

    std::vector<std::shared_ptr<AxesPositionStruct>> getLgs_position() const override;
    void
    setLgs_position(const std::vector<std::shared_ptr<AxesPositionStruct>>& lgs_position) override;
    /// A view of the field's own flags (no copy), valid until the field changes or the entity
    /// goes.
    vexa::nimbe::shared_vector<const bool> getApply_new_position() const override;
    /// Stores the view's elements (from its offset, count of them).
    void setApply_new_position(
        const vexa::nimbe::shared_vector<const bool>& apply_new_position) override;
    void
    swapApply_new_position(vexa::nimbe::shared_vector<const bool>& apply_new_position) override;
    LgsPresetWithLpcEnum getPreset_with_lpc() const override;
    void setPreset_with_lpc(LgsPresetWithLpcEnum preset_with_lpc) override;
};

class AltAzTopicImpl : public virtual AltAzTopic,
                       public virtual vexa::nimbe::ps::KavuDataEntity<AltAzTopic>
{
    BRASKINSIF_KAVU_ENTITY_MEMBERS(AltAzTopicImpl, AltAzTopic)

public:
    AltAzTopicImpl(double alt, double az);

    double getAlt() const override;
    void setAlt(double alt) override;
    double getAz() const override;
    void setAz(double az) override;
};

#undef BRASKINSIF_KAVU_ENTITY_MEMBERS

// Declared exceptions. Description and code live only in the message; copies share it, so a
// copy is cheap (exceptions are copied several times on their way through futures). Throw them
// through vexa::nimbe::throw_exception so that futures keep their class.

#define BRASKINSIF_KAVU_EXCEPTION_MEMBERS(Class, Iface)                                            \
public:                                                                                            \
    using KavuType = generated::kavu::braskinsif::Iface;                                           \
    /** Empty message: description "" and code 0. */                                               \
    Class();                                                                                       \
    /** Holds a copy of \p inner. */                                                               \
    explicit Class(const KavuType& inner);                                                         \
    /** Takes description and code from \p from's getters, whatever its class. */                  \
    explicit Class(const Iface& from);                                                             \
    /** Shares \p other's message. */                                                              \
    Class(const Class& other);                                                                     \
    Class& operator=(const Class& other);                                                          \
    ~Class() override;                                                                             \
                                                                                                   \
    std::string getDesc() const override;                                                          \
    std::int32_t getCode() const override;                                                         \
    void copy(const Iface& from);                                                                  \
    void setDesc(const std::string& desc);                                                         \
    void setCode(std::int32_t code);                                                               \
    /** The message; not owned by the caller. */                                                   \
    operator KavuType*() const;                                                                    \
                                                                                                   \
private:                                                                                           \
    std::shared_ptr<KavuType> m_kavuObj;

class GeneralExceptionImpl : public GeneralException
{
    BRASKINSIF_KAVU_EXCEPTION_MEMBERS(GeneralExceptionImpl, GeneralException)
};

class LgsPositionStreamEnabledExceptionImpl : public LgsPositionStreamEnabledException
{
    BRASKINSIF_KAVU_EXCEPTION_MEMBERS(LgsPositionStreamEnabledExceptionImpl,
                                      LgsPositionStreamEnabledException)
};

#undef BRASKINSIF_KAVU_EXCEPTION_MEMBERS

// The declared exceptions as the binding templates name them (nimbe/binding/README.md): the class
// a method's failure is matched against, its binding class, and its field in the method's Out.
// The pointing-kernel, simulator-control and standard-command bindings declare
// DeclaresGeneralException for every method.

struct DeclaresGeneralException
{
    using Exception = GeneralException;
    using Impl = GeneralExceptionImpl;
    template <typename Out> static auto* mutableField(Out& out)
    {
        return out.mutable_exgeneralexception();
    }
    template <typename Out> static const Impl::KavuType* field(const Out& out)
    {
        return out.has_exgeneralexception() ? &out.exgeneralexception() : nullptr;
    }
};

struct DeclaresLgsPositionStreamEnabledException
{
    using Exception = LgsPositionStreamEnabledException;
    using Impl = LgsPositionStreamEnabledExceptionImpl;
    template <typename Out> static auto* mutableField(Out& out)
    {
        return out.mutable_exlgspositionstreamenabledexception();
    }
    template <typename Out> static const Impl::KavuType* field(const Out& out)
    {
        return out.has_exlgspositionstreamenabledexception()
                   ? &out.exlgspositionstreamenabledexception()
                   : nullptr;
    }
};

// The two command interfaces on the wire, and their methods (call number = position in the
// interface).

struct CommandsWire
    : vexa::nimbe::binding::Wire<generated::kavu::braskinsif::Commands_Request,
                                 generated::kavu::braskinsif::Commands_Reply, Commands>
{
    static constexpr const char* name = "Commands";
    static constexpr const char* loggerName = "nimbeKavuBraskinsif";
};

struct LaserGuideStarWire
    : vexa::nimbe::binding::Wire<generated::kavu::braskinsif::LaserGuideStar_Request,
                                 generated::kavu::braskinsif::LaserGuideStar_Reply, LaserGuideStar>
{
    static constexpr const char* name = "LaserGuideStar";
    static constexpr const char* loggerName = "nimbeKavuBraskinsif";
};

namespace commands
{
NIMBE_BINDING_METHOD(CommandsWire, Preset, preset, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, RequestControl, requestcontrol, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, ReleaseControl, releasecontrol, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, GetConfig, getconfig, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, GetFitsStart, getfitsstart, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, GetFitsEnd, getfitsend, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, GetFitsNow, getfitsnow, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, SetObservingWavelength, setobservingwavelength,
                     DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, SetVelocityOffset, setvelocityoffset, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, OffsetSetSky, offsetsetsky, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, OffsetSetFocalPlane, offsetsetfocalplane,
                     DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, InsRefSetReferenceFocus, insrefsetreferencefocus,
                     DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, InsRefSetReferenceAberration, insrefsetreferenceaberration,
                     DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, RousDisable, rousdisable, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, RousExecute, rousexecute, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, LgsSetAsterism, lgssetasterism, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, LgsSetTrackingMode, lgssettrackingmode, DeclaresGeneralException)
NIMBE_BINDING_METHOD(CommandsWire, LgsSetOpsMode, lgssetopsmode, DeclaresGeneralException)
} // namespace commands

namespace laserGuideStar
{
NIMBE_BINDING_METHOD(LaserGuideStarWire, EnablePositionStream, enablepositionstream,
                     DeclaresGeneralException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, SetJlmIgnore, setjlmignore, DeclaresGeneralException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, SetActiveUnit, setactiveunit, DeclaresGeneralException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, JlmSetParkPos, jlmsetparkpos, DeclaresGeneralException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, JlmSetOffsetPos, jlmsetoffsetpos,
                     DeclaresLgsPositionStreamEnabledException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, FsmSetOffsetPos, fsmsetoffsetpos,
                     DeclaresLgsPositionStreamEnabledException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, SetLaserDetuning, setlaserdetuning,
                     DeclaresGeneralException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, SetFocusOffset, setfocusoffset, DeclaresGeneralException)
NIMBE_BINDING_METHOD(LaserGuideStarWire, SetOpsState, setopsstate, DeclaresGeneralException)
} // namespace laserGuideStar

// Server dispatchers (vexa::nimbe::binding::Dispatcher gives the replies of every situation).
// Struct arguments and the aberration list co-own the request, so a service may keep them.

class AsyncCommandsImpl
    : public vexa::nimbe::binding::Dispatcher<AsyncCommandsImpl, CommandsWire, AsyncCommands>
{
public:
    using Dispatcher::Dispatcher;

private:
    friend Dispatcher;
    bool dispatch(vexa::nimbe::binding::Incoming<CommandsWire>& request);
};

class AsyncLaserGuideStarImpl
    : public vexa::nimbe::binding::Dispatcher<AsyncLaserGuideStarImpl, LaserGuideStarWire,
                                              AsyncLaserGuideStar>
{
public:
    using Dispatcher::Dispatcher;

private:
    friend Dispatcher;
    bool dispatch(vexa::nimbe::binding::Incoming<LaserGuideStarWire>& request);
};

} // namespace braskinsif::kavu

/// Exported registration factories: the middleware server calls them by name to serve an
/// implementation of the four service forms. \throws vexa::nimbe::NimbeException "Invalid service
/// implementation. Should be: ::braskinsif::<Form>" for an empty or wrong implementation, or what
/// the server's registration throws; nothing is registered then.
extern "C" {
__attribute__((visibility("default"))) void
generated_kavu_Server_registerService_braskinsif_AsyncCommands(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe);
__attribute__((visibility("default"))) void
generated_kavu_Server_registerService_braskinsif_Commands(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe);
__attribute__((visibility("default"))) void
generated_kavu_Server_registerService_braskinsif_AsyncLaserGuideStar(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe);
__attribute__((visibility("default"))) void
generated_kavu_Server_registerService_braskinsif_LaserGuideStar(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe);
}

#endif // BRASKINSIF_KAVU_IMPL_HPP
