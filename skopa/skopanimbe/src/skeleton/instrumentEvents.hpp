// The instrument-command event family of the programs that serve the instrument interface: one
// event class per command of braskinsif::AsyncCommands, each carrying its request. Each program
// names its own family (its identifiers are "<Family>.<Command>"), so the classes are declared
// by a macro inside the family's namespace.
#ifndef SKOPA_SKELETON_INSTRUMENTEVENTS_HPP
#define SKOPA_SKELETON_INSTRUMENTEVENTS_HPP

#include <fenno/events.hpp>
#include <fenno/nimbe/event.hpp>

#include <memory>
#include <vector>

#include "Braskinsif.hpp"
#include "nimbe/utility/shared_vector.hpp"

/// Declares, inside the namespace of `Family`, the 18 event classes of the instrument commands,
/// whose requests carry the command's argument (nothing for the four commands without one), and
/// `Family::Events`, which names each class by its command (skopa::InstrumentCommands).
#define SKOPA_INSTRUMENT_COMMAND_EVENTS(Family)                                                    \
    FENNO_REQUEST_EVENT(Family, GetConfig, void)                                                   \
    FENNO_REQUEST_EVENT(Family, GetFitsEnd, void)                                                  \
    FENNO_REQUEST_EVENT(Family, GetFitsNow, void)                                                  \
    FENNO_REQUEST_EVENT(Family, GetFitsStart, void)                                                \
    FENNO_REQUEST_EVENT(Family, InsRefSetReferenceAberration,                                      \
                        vexa::nimbe::shared_vector<const float>)                                   \
    FENNO_REQUEST_EVENT(Family, InsRefSetReferenceFocus, float)                                    \
    FENNO_REQUEST_EVENT(Family, LgsSetAsterism, std::shared_ptr<braskinsif::LgsPositionsStruct>)   \
    FENNO_REQUEST_EVENT(Family, LgsSetOpsMode, braskinsif::LgsOperationalModeEnum)                 \
    FENNO_REQUEST_EVENT(Family, LgsSetTrackingMode, braskinsif::LgsTrackingModeEnum)               \
    FENNO_REQUEST_EVENT(Family, OffsetSetFocalPlane,                                               \
                        std::shared_ptr<braskinsif::OffsetFocalPlaneArgsStruct>)                   \
    FENNO_REQUEST_EVENT(Family, OffsetSetSky, std::shared_ptr<braskinsif::OffsetSkyArgsStruct>)    \
    FENNO_REQUEST_EVENT(Family, Preset, std::shared_ptr<braskinsif::PresetArgsStruct>)             \
    FENNO_REQUEST_EVENT(Family, ReleaseControl, braskinsif::ReleaseModeEnum)                       \
    FENNO_REQUEST_EVENT(Family, RequestControl, braskinsif::ControlModeEnum)                       \
    FENNO_REQUEST_EVENT(Family, RousDisable, bool)                                                 \
    FENNO_REQUEST_EVENT(Family, RousExecute, bool)                                                 \
    FENNO_REQUEST_EVENT(Family, SetObservingWavelength, float)                                     \
    FENNO_REQUEST_EVENT(Family, SetVelocityOffset,                                                 \
                        std::shared_ptr<braskinsif::VelocityOffsetStruct>)                         \
    /** The family's classes by command name, for the instrument-command service. */              \
    struct Events                                                                                  \
    {                                                                                              \
        using GetConfig = ::Family::GetConfig;                                                     \
        using GetFitsEnd = ::Family::GetFitsEnd;                                                   \
        using GetFitsNow = ::Family::GetFitsNow;                                                   \
        using GetFitsStart = ::Family::GetFitsStart;                                               \
        using InsRefSetReferenceAberration = ::Family::InsRefSetReferenceAberration;               \
        using InsRefSetReferenceFocus = ::Family::InsRefSetReferenceFocus;                         \
        using LgsSetAsterism = ::Family::LgsSetAsterism;                                           \
        using LgsSetOpsMode = ::Family::LgsSetOpsMode;                                             \
        using LgsSetTrackingMode = ::Family::LgsSetTrackingMode;                                   \
        using OffsetSetFocalPlane = ::Family::OffsetSetFocalPlane;                                 \
        using OffsetSetSky = ::Family::OffsetSetSky;                                               \
        using Preset = ::Family::Preset;                                                           \
        using ReleaseControl = ::Family::ReleaseControl;                                           \
        using RequestControl = ::Family::RequestControl;                                           \
        using RousDisable = ::Family::RousDisable;                                                 \
        using RousExecute = ::Family::RousExecute;                                                 \
        using SetObservingWavelength = ::Family::SetObservingWavelength;                           \
        using SetVelocityOffset = ::Family::SetVelocityOffset;                                     \
    };

/// The listing of the 18 classes declared by SKOPA_INSTRUMENT_COMMAND_EVENTS, in ascending order
/// of their names; used inside the family's namespace, where the class names resolve.
#define SKOPA_INSTRUMENT_COMMAND_EVENT_LIST()                                                      \
    std::vector<fenno::EventInfo>                                                                  \
    {                                                                                              \
        fenno::MakeEventInfo<GetConfig>(), fenno::MakeEventInfo<GetFitsEnd>(),                     \
            fenno::MakeEventInfo<GetFitsNow>(), fenno::MakeEventInfo<GetFitsStart>(),              \
            fenno::MakeEventInfo<InsRefSetReferenceAberration>(),                                  \
            fenno::MakeEventInfo<InsRefSetReferenceFocus>(),                                       \
            fenno::MakeEventInfo<LgsSetAsterism>(), fenno::MakeEventInfo<LgsSetOpsMode>(),         \
            fenno::MakeEventInfo<LgsSetTrackingMode>(),                                            \
            fenno::MakeEventInfo<OffsetSetFocalPlane>(), fenno::MakeEventInfo<OffsetSetSky>(),     \
            fenno::MakeEventInfo<Preset>(), fenno::MakeEventInfo<ReleaseControl>(),                \
            fenno::MakeEventInfo<RequestControl>(), fenno::MakeEventInfo<RousDisable>(),           \
            fenno::MakeEventInfo<RousExecute>(), fenno::MakeEventInfo<SetObservingWavelength>(),   \
            fenno::MakeEventInfo<SetVelocityOffset>()                                              \
    }

#endif // SKOPA_SKELETON_INSTRUMENTEVENTS_HPP
