// The exported factories of the clients, publishers, subscribers and data entities of the
// instrument interface (C linkage). The middleware finds them by name, calls them on the thread
// that asks it for the entity, and owns what they return: the new object as its interface type
// (braskinsif::CommandsAsync, ..., vexa::nimbe::ps::Publisher<T>, ..., or T for a data entity).
// Each client, publisher and subscriber factory blocks for at most 5000 ms while the object
// registers; it throws what building or registering throws, and then nothing is left behind.
#ifndef BRASKINSIF_KAVU_FACTORIES_HPP
#define BRASKINSIF_KAVU_FACTORIES_HPP

#include <memory>
#include <vector>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/Qos.hpp"

#define BRASKINSIF_EXPORT extern "C" __attribute__((visibility("default")))

/// A new, registered CommandsAsync client of the service at \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Client_braskinsif_CommandsAsync(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe);

/// A new, registered CommandsSync client of the service at \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Client_braskinsif_CommandsSync(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe);

/// A new, registered LaserGuideStarAsync client of the service at \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Client_braskinsif_LaserGuideStarAsync(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe);

/// A new, registered LaserGuideStarSync client of the service at \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Client_braskinsif_LaserGuideStarSync(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe);

/// A new default braskinsif::GuideStarStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_GuideStarStruct();

/// A new, registered Publisher of braskinsif::GuideStarStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_GuideStarStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::GuideStarStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_GuideStarStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::GuideStarStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_GuideStarStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::PresetDataStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_PresetDataStruct();

/// A new, registered Publisher of braskinsif::PresetDataStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_PresetDataStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::PresetDataStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_PresetDataStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::PresetDataStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_PresetDataStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::PresetArgsStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_PresetArgsStruct();

/// A new, registered Publisher of braskinsif::PresetArgsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_PresetArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::PresetArgsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_PresetArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::PresetArgsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_PresetArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::VelocityOffsetStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_VelocityOffsetStruct();

/// A new, registered Publisher of braskinsif::VelocityOffsetStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_VelocityOffsetStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::VelocityOffsetStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_VelocityOffsetStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::VelocityOffsetStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_VelocityOffsetStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::OffsetSkyArgsStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_OffsetSkyArgsStruct();

/// A new, registered Publisher of braskinsif::OffsetSkyArgsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_OffsetSkyArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::OffsetSkyArgsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_OffsetSkyArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::OffsetSkyArgsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_OffsetSkyArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::OffsetFocalPlaneArgsStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_OffsetFocalPlaneArgsStruct();

/// A new, registered Publisher of braskinsif::OffsetFocalPlaneArgsStruct samples on the topic \p
/// uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_OffsetFocalPlaneArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::OffsetFocalPlaneArgsStruct samples on the topic \p
/// uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_OffsetFocalPlaneArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::OffsetFocalPlaneArgsStruct samples on the topic
/// \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_OffsetFocalPlaneArgsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::AxesPositionStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_AxesPositionStruct();

/// A new, registered Publisher of braskinsif::AxesPositionStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_AxesPositionStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::AxesPositionStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_AxesPositionStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::AxesPositionStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_AxesPositionStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::LgsPositionsStruct entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_LgsPositionsStruct();

/// A new, registered Publisher of braskinsif::LgsPositionsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_LgsPositionsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::LgsPositionsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_LgsPositionsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::LgsPositionsStruct samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_LgsPositionsStruct(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new default braskinsif::AltAzTopic entity.
BRASKINSIF_EXPORT void* generated_kavu_DataEntity_braskinsif_AltAzTopic();

/// A new, registered Publisher of braskinsif::AltAzTopic samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Publisher_braskinsif_AltAzTopic(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered Subscriber of braskinsif::AltAzTopic samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_Subscriber_braskinsif_AltAzTopic(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

/// A new, registered MrvSubscriber of braskinsif::AltAzTopic samples on the topic \p uri.
BRASKINSIF_EXPORT void* generated_kavu_MrvSubscriber_braskinsif_AltAzTopic(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::ps::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& nimbe);

#undef BRASKINSIF_EXPORT

#endif // BRASKINSIF_KAVU_FACTORIES_HPP
