// The exported factories of every interface binding: the C-linkage functions through which the
// middleware registers services and creates clients, found by name ("generated_kavu_<Kind>_
// <library>_<Type>").
#ifndef NIMBE_BINDING_FACTORIES_HPP
#define NIMBE_BINDING_FACTORIES_HPP

#include <memory>
#include <string>
#include <utility>

#include "nimbe/KavuNimbe.hpp"
#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "nimbe/rr/KavuServer.hpp"
#include "nimbe/rr/RrEntity.hpp"

namespace vexa::nimbe::binding
{

/// Registers \p rrEntity, which must implement the asynchronous service form Service, under
/// \p serviceName on \p server through a new DispatcherType. The server's registration keeps
/// the dispatcher, which shares the service with the caller.
/// \throws NimbeException "Invalid service implementation. Should be: <formName>" for an empty
///         or wrong implementation; what the server's registration throws. Nothing is
///         registered then.
template <typename Service, typename DispatcherType>
void registerService(vexa::nimbe::rr::KavuServer* server,
                     const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
                     const std::string& serviceName,
                     const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe, const char* formName)
{
    auto service = std::dynamic_pointer_cast<Service>(rrEntity);
    if (!service) {
        throw vexa::nimbe::NimbeException(
            std::string("Invalid service implementation. Should be: ") + formName);
    }
    if (!server) {
        throw vexa::nimbe::NimbeException("Cannot register " + serviceName + " on no server");
    }
    auto dispatcher = std::make_shared<DispatcherType>(*server, std::move(service), nimbe);
    server->registerService(serviceName, std::move(dispatcher));
}

/// \p rrEntity, which must implement the synchronous service form SyncService, wrapped in a new
/// Adapter that serves it as the asynchronous form.
/// \throws NimbeException "Invalid service implementation. Should be: <formName>".
template <typename SyncService, typename Adapter>
std::shared_ptr<vexa::nimbe::rr::RrEntity>
adaptSyncService(const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity, const char* formName)
{
    auto service = std::dynamic_pointer_cast<SyncService>(rrEntity);
    if (!service) {
        throw vexa::nimbe::NimbeException(
            std::string("Invalid service implementation. Should be: ") + formName);
    }
    return std::make_shared<Adapter>(service);
}

/// A new Impl built from the four arguments of a client, publisher or subscriber factory, as
/// the untyped pointer to its Intf sub-object: the middleware casts it back to Intf*, which
/// with virtual bases is not the address of the Impl object.
template <typename Intf, typename Impl, typename Qos>
void* createEntity(const vexa::nimbe::Uri& uri, const Qos& qos,
                   const vexa::nimbe::Nimbe::Properties& properties,
                   std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)
{
    Intf* object = new Impl(uri, qos, properties, kavuNimbe);
    return static_cast<void*>(object);
}

} // namespace vexa::nimbe::binding

#define NIMBE_BINDING_EXPORT extern "C" __attribute__((visibility("default")))

/// Defines the two registration factories of one service interface of `library` (also its
/// namespace): generated_kavu_Server_registerService_<library>_<AsyncForm>, which serves an
/// implementation of library::AsyncForm through DispatcherType, and ..._<SyncForm>, which wraps
/// an implementation of library::SyncForm in AdapterType and registers that through the first.
#define NIMBE_BINDING_EXPORT_SERVICE(library, AsyncForm, SyncForm, DispatcherType, AdapterType)    \
    NIMBE_BINDING_EXPORT void generated_kavu_Server_registerService_##library##_##AsyncForm(       \
        vexa::nimbe::rr::KavuServer* server,                                                       \
        const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,                                \
        const std::string& serviceName, const std::string& /*instanceName*/,                       \
        const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)                                          \
    {                                                                                              \
        vexa::nimbe::binding::registerService<library::AsyncForm, DispatcherType>(                 \
            server, rrEntity, serviceName, nimbe, "::" #library "::" #AsyncForm);                  \
    }                                                                                              \
    NIMBE_BINDING_EXPORT void generated_kavu_Server_registerService_##library##_##SyncForm(        \
        vexa::nimbe::rr::KavuServer* server,                                                       \
        const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,                                \
        const std::string& serviceName, const std::string& instanceName,                           \
        const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)                                          \
    {                                                                                              \
        generated_kavu_Server_registerService_##library##_##AsyncForm(                             \
            server,                                                                                \
            vexa::nimbe::binding::adaptSyncService<library::SyncForm, AdapterType>(                \
                rrEntity, "::" #library "::" #SyncForm),                                           \
            serviceName, instanceName, nimbe);                                                     \
    }

/// Defines the client factory generated_kavu_Client_<library>_<Form>, which returns a new
/// ImplType as a library::Form.
#define NIMBE_BINDING_EXPORT_CLIENT(library, Form, ImplType)                                       \
    NIMBE_BINDING_EXPORT void* generated_kavu_Client_##library##_##Form(                           \
        const vexa::nimbe::Uri& uri,                                                               \
        const std::vector<std::shared_ptr<vexa::nimbe::rr::qos::QoS>>& standardQoS,                \
        const vexa::nimbe::Nimbe::Properties& nimbeSpecificProperties,                             \
        std::shared_ptr<vexa::nimbe::KavuNimbe>& kavuNimbe)                                        \
    {                                                                                              \
        return vexa::nimbe::binding::createEntity<library::Form, ImplType>(                        \
            uri, standardQoS, nimbeSpecificProperties, kavuNimbe);                                 \
    }

#endif // NIMBE_BINDING_FACTORIES_HPP
