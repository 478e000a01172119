// The exported factories of the clients, publishers, subscribers and data entities of the
// instrument interface: the middleware finds them by name and owns what they return.
#include "BraskinsifKavuClients.hpp"
#include "BraskinsifKavuFactories.hpp"
#include "nimbe/ps/KavuMrvSubscriber.hpp"
#include "nimbe/ps/KavuPublisher.hpp"
#include "nimbe/ps/KavuSubscriber.hpp"

namespace
{

using RrQosList = std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>;
using PsQosList = std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>;

// The new object as its interface type: the untyped pointer the middleware casts back.
template <typename Intf, typename Impl, typename Qos>
void* create(const vexa::nimbe::Uri& uri, const Qos& qos,
             const vexa::nimbe::Nimbe::Properties& properties,
             std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
{
    // The conversion from Impl to Intf happens here, while both types are still known, and it may
    // shift the address when Intf is not at the start of Impl. If the constructor throws, the
    // language frees the memory and the exception goes on to the caller; a null pointer is not a
    // result of this function.
    Intf* object = new Impl(uri, qos, properties, kavuNimbe);
    // A void pointer remembers no type, so the receiver has to cast it back to exactly Intf.
    // Casting to the implementation class, or to another base, would skip the address adjustment
    // made above.
    return static_cast<void*>(object);
}

} // namespace

extern "C" {

// C linkage keeps the symbol exactly as spelled, without mangling, which is what makes a lookup by
// name work. The name is therefore part of the contract: a misspelling still compiles and shows up
// only when the client is looked up. C linkage also rules out overloads, so the type has to be
// part of the function name.
void* generated_kavu_Client_braskinsif_CommandsAsync(
    const vexa::nimbe::Uri& uri, const RrQosList& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
{
    // Only the interface and the implementation are spelled out; the quality of service list type
    // is deduced from standardQoS. The asynchronous implementation is a template, instantiated
    // here with the same interface that the pointer is returned as.
    return create<braskinsif::CommandsAsync,
                  braskinsif::kavu::CommandsAsyncImpl<braskinsif::CommandsAsync>>(
        uri, standardQoS, nimbeSpecificProperties, kavuNimbe);
}

// Takes the same four arguments as the asynchronous factory, but the object is returned as
// CommandsSync, so the two results must not be cast to each other's type.
void* generated_kavu_Client_braskinsif_CommandsSync(
    const vexa::nimbe::Uri& uri, const RrQosList& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
{
    // The synchronous implementation is a plain class, hence no interface argument on it as in the
    // asynchronous case.
    return create<braskinsif::CommandsSync, braskinsif::kavu::CommandsSyncImpl>(
        uri, standardQoS, nimbeSpecificProperties, kavuNimbe);
}

// The interface named in the symbol and the first template argument below must agree: the caller
// knows only the symbol, and from it decides which type to cast the pointer to.
void* generated_kavu_Client_braskinsif_LaserGuideStarAsync(
    const vexa::nimbe::Uri& uri, const RrQosList& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
{
    return create<braskinsif::LaserGuideStarAsync,
                  braskinsif::kavu::LaserGuideStarAsyncImpl<braskinsif::LaserGuideStarAsync>>(
        uri, standardQoS, nimbeSpecificProperties, kavuNimbe);
}

void* generated_kavu_Client_braskinsif_LaserGuideStarSync(
    const vexa::nimbe::Uri& uri, const RrQosList& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
{
    // kavuNimbe is passed on as a reference to the caller's shared pointer, so the constructor
    // sees that very pointer and not a copy made on the way.
    return create<braskinsif::LaserGuideStarSync, braskinsif::kavu::LaserGuideStarSyncImpl>(
        uri, standardQoS, nimbeSpecificProperties, kavuNimbe);
}

// Writes four functions for one data type: data entity, publisher, subscriber and MRV subscriber.
// For AltAzTopic the first becomes generated_kavu_DataEntity_braskinsif_AltAzTopic. The type must
// exist as braskinsif::AltAzTopic and, with the pasted suffix, as
// braskinsif::kavu::AltAzTopicImpl. The entity factory takes no arguments and so does its own
// conversion to the interface before the void pointer; the other three go through create with the
// publish-subscribe list of qualities of service.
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
        return create<vexa::nimbe::ps::Publisher<braskinsif::Type>,                                \
                      vexa::nimbe::ps::KavuPublisherDelegator<braskinsif::Type,                    \
                                                              braskinsif::kavu::Type##Impl>>(      \
            uri, standardQoS, nimbeSpecificProperties, nimbe);                                     \
    }                                                                                              \
    void* generated_kavu_Subscriber_braskinsif_##Type(                                             \
        const vexa::nimbe::Uri& uri, const PsQosList& standardQoS,                                 \
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,                             \
        std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe)                                            \
    {                                                                                              \
        return create<vexa::nimbe::ps::Subscriber<braskinsif::Type>,                               \
                      vexa::nimbe::ps::KavuSubscriberDelegator<braskinsif::Type,                   \
                                                               braskinsif::kavu::Type##Impl>>(     \
            uri, standardQoS, nimbeSpecificProperties, nimbe);                                     \
    }                                                                                              \
    void* generated_kavu_MrvSubscriber_braskinsif_##Type(                                          \
        const vexa::nimbe::Uri& uri, const PsQosList& standardQoS,                                 \
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,                             \
        std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe)                                            \
    {                                                                                              \
        return create<vexa::nimbe::ps::MrvSubscriber<braskinsif::Type>,                            \
                      vexa::nimbe::ps::KavuMrvSubscriberDelegator<braskinsif::Type,                \
                                                                  braskinsif::kavu::Type##Impl>>(  \
            uri, standardQoS, nimbeSpecificProperties, nimbe);                                     \
    }

// The expansions stand inside the extern "C" block, so the pasted names get C linkage too. A data
// type needs its line here to have these four factories, and only one line, since a second would
// define the same functions again. No semicolon follows, because the macro ends with a complete
// function body.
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
