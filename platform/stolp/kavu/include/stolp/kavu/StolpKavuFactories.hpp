// The exported factories of the standard-command binding (C linkage). The middleware finds them
// by name ("generated_kavu_<Kind>_stolp_<Type>") and owns what they return.
#ifndef STOLP_KAVU_STOLPKAVUFACTORIES_HPP
#define STOLP_KAVU_STOLPKAVUFACTORIES_HPP

#include <memory>
#include <string>
#include <vector>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/Qos.hpp"
#include "nimbe/rr/KavuServer.hpp"

#define STOLP_EXPORT extern "C" __attribute__((visibility("default")))

/// Serves \p rrEntity, a stolp::AsyncStdCmds, as \p serviceName on \p server (\p nimbe is
/// copied). \throws vexa::nimbe::NimbeException "Invalid service implementation. Should be:
/// ::stolp::AsyncStdCmds", or what the server's registration throws.
STOLP_EXPORT void generated_kavu_Server_registerService_stolp_AsyncStdCmds(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe);

/// Serves \p rrEntity, a stolp::StdCmds, through the adapter stolp::AsyncStdCmdsImplWrapper.
/// \throws vexa::nimbe::NimbeException "Invalid service implementation. Should be:
/// ::stolp::StdCmds", or what the server's registration throws.
STOLP_EXPORT void generated_kavu_Server_registerService_stolp_StdCmds(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe);

/// A new, registered stolp::StdCmdsAsync client of the service at \p uri, as that interface.
STOLP_EXPORT void* generated_kavu_Client_stolp_StdCmdsAsync(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe);

/// A new, registered stolp::StdCmdsSync client of the service at \p uri, as that interface.
STOLP_EXPORT void* generated_kavu_Client_stolp_StdCmdsSync(
    const vexa::nimbe::Uri& uri,
    const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,
    const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,
    std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe);

/// A new stolp::LogInfo with an empty level and logger.
STOLP_EXPORT void* generated_kavu_DataEntity_stolp_LogInfo();

#undef STOLP_EXPORT

#endif // STOLP_KAVU_STOLPKAVUFACTORIES_HPP
