// The exported factories of the instrument interface: the middleware finds them by name and owns
// what they return (services: the server's registration; the others: the caller).
#include "BraskinsifKavuClients.hpp"
#include "BraskinsifKavuFactories.hpp"
#include "BraskinsifKavuImpl.hpp"
#include "nimbe/binding/Factories.hpp"
#include "nimbe/ps/KavuMrvSubscriber.hpp"
#include "nimbe/ps/KavuPublisher.hpp"
#include "nimbe/ps/KavuSubscriber.hpp"

namespace
{
using PsQosList = std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>;
using vexa::nimbe::binding::createEntity;
} // namespace

// Exports the entry points through which services, clients, data entities, publishers and
// subscribers of the instrument interface are created. The service and client lines tie an
// interface to its binding class; the asynchronous client classes are templates and are given
// their interface as argument, the synchronous ones are plain classes. For the data types a local
// macro writes four functions per type, each returning an untyped pointer. Interface and
// implementation are therefore bound together here, and code that looks up a factory needs just
// its name and the interface type.
NIMBE_BINDING_EXPORT_SERVICE(braskinsif, AsyncCommands, Commands,
                             braskinsif::kavu::AsyncCommandsImpl,
                             braskinsif::AsyncCommandsImplWrapper)
NIMBE_BINDING_EXPORT_SERVICE(braskinsif, AsyncLaserGuideStar, LaserGuideStar,
                             braskinsif::kavu::AsyncLaserGuideStarImpl,
                             braskinsif::AsyncLaserGuideStarImplWrapper)

NIMBE_BINDING_EXPORT_CLIENT(braskinsif, CommandsAsync,
                            braskinsif::kavu::CommandsAsyncImpl<braskinsif::CommandsAsync>)
NIMBE_BINDING_EXPORT_CLIENT(braskinsif, CommandsSync, braskinsif::kavu::CommandsSyncImpl)
NIMBE_BINDING_EXPORT_CLIENT(
    braskinsif, LaserGuideStarAsync,
    braskinsif::kavu::LaserGuideStarAsyncImpl<braskinsif::LaserGuideStarAsync>)
NIMBE_BINDING_EXPORT_CLIENT(braskinsif, LaserGuideStarSync,
                            braskinsif::kavu::LaserGuideStarSyncImpl)

extern "C" {

// Pastes Type into both the function names and the class names: GuideStarStruct gives
// generated_kavu_DataEntity_braskinsif_GuideStarStruct, which creates a
// braskinsif::kavu::GuideStarStructImpl. C linkage keeps those names free of C++ mangling, so they
// can be looked up as text, but it also rules out overloads. The entity is held as
// braskinsif::Type* before it becomes void*, because a void* must be cast back to the very type it
// came from; an Impl pointer could have another address than its interface part. The other three
// give createEntity the interface first and the delegator second.
#define BRASKINSIF_DATA_FACTORIES(Type)                                                            \
    void* generated_kavu_DataEntity_braskinsif_##Type()                                            \
    {                                                                                              \
        braskinsif::Type* entity = new braskinsif::kavu::Type##Impl();                             \
        return static_cast<void*>(entity);                                                         \
    }                                                                                              \
    void* generated_kavu_Publisher_braskinsif_##Type(                                              \
        const vexa::nimbe::Uri& uri, const PsQosList& standardQoS,                                 \
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,                             \
        std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe)                                            \
    {                                                                                              \
        return createEntity<vexa::nimbe::ps::Publisher<braskinsif::Type>,                          \
                            vexa::nimbe::ps::KavuPublisherDelegator<                               \
                                braskinsif::Type, braskinsif::kavu::Type##Impl>>(                  \
            uri, standardQoS, nimbeSpecificProperties, nimbe);                                     \
    }                                                                                              \
    void* generated_kavu_Subscriber_braskinsif_##Type(                                             \
        const vexa::nimbe::Uri& uri, const PsQosList& standardQoS,                                 \
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,                             \
        std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe)                                            \
    {                                                                                              \
        return createEntity<vexa::nimbe::ps::Subscriber<braskinsif::Type>,                         \
                            vexa::nimbe::ps::KavuSubscriberDelegator<                              \
                                braskinsif::Type, braskinsif::kavu::Type##Impl>>(                  \
            uri, standardQoS, nimbeSpecificProperties, nimbe);                                     \
    }                                                                                              \
    void* generated_kavu_MrvSubscriber_braskinsif_##Type(                                          \
        const vexa::nimbe::Uri& uri, const PsQosList& standardQoS,                                 \
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,                             \
        std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe)                                            \
    {                                                                                              \
        return createEntity<vexa::nimbe::ps::MrvSubscriber<braskinsif::Type>,                      \
                            vexa::nimbe::ps::KavuMrvSubscriberDelegator<                           \
                                braskinsif::Type, braskinsif::kavu::Type##Impl>>(                  \
            uri, standardQoS, nimbeSpecificProperties, nimbe);                                     \
    }

// Each line adds four exported functions, so these nine types make 36. Type must be a bare name
// with no namespace, as it is pasted into identifiers, and braskinsif::kavu must hold a matching
// class ending in Impl. Structures that serve as command arguments, such as PresetArgsStruct, are
// listed just like AltAzTopic and so can be published as well. Removing or renaming a line changes
// the exported names: a lookup by name then fails at run time, with no error when this library is
// built.
BRASKINSIF_DATA_FACTORIES(GuideStarStruct)
BRASKINSIF_DATA_FACTORIES(PresetDataStruct)
BRASKINSIF_DATA_FACTORIES(PresetArgsStruct)
BRASKINSIF_DATA_FACTORIES(VelocityOffsetStruct)
BRASKINSIF_DATA_FACTORIES(OffsetSkyArgsStruct)
BRASKINSIF_DATA_FACTORIES(OffsetFocalPlaneArgsStruct)
BRASKINSIF_DATA_FACTORIES(AxesPositionStruct)
BRASKINSIF_DATA_FACTORIES(LgsPositionsStruct)
BRASKINSIF_DATA_FACTORIES(AltAzTopic)

#undef BRASKINSIF_DATA_FACTORIES

} // extern "C"
