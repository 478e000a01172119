// The exported registration factories through which the middleware server serves the four
// service forms of the instrument interface.
#include "Dispatch.hpp"

namespace braskinsif::kavu::detail
{

log4cplus::Logger& logger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavuBraskinsif");
    return instance;
}

namespace
{

template <typename Service, typename Dispatcher>
void registerAsync(vexa::nimbe::rr::KavuServer* server,
                   const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
                   const std::string& serviceName, const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe,
                   const char* formName)
{
    auto service = std::dynamic_pointer_cast<Service>(rrEntity);
    if (!service) {
        throw vexa::nimbe::NimbeException(
            std::string("Invalid service implementation. Should be: ") + formName);
    }
    if (!server) {
        throw vexa::nimbe::NimbeException("Cannot register " + serviceName + " on no server");
    }
    auto dispatcher = std::make_shared<Dispatcher>(*server, std::move(service), nimbe);
    server->registerService(serviceName, std::move(dispatcher));
}

} // namespace

} // namespace braskinsif::kavu::detail

using braskinsif::kavu::detail::registerAsync;

extern "C" {

void generated_kavu_Server_registerService_braskinsif_AsyncCommands(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& /*instanceName*/,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
{
    registerAsync<braskinsif::AsyncCommands, braskinsif::kavu::AsyncCommandsImpl>(
        server, rrEntity, serviceName, nimbe, "::braskinsif::AsyncCommands");
}

void generated_kavu_Server_registerService_braskinsif_AsyncLaserGuideStar(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& /*instanceName*/,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
{
    registerAsync<braskinsif::AsyncLaserGuideStar, braskinsif::kavu::AsyncLaserGuideStarImpl>(
        server, rrEntity, serviceName, nimbe, "::braskinsif::AsyncLaserGuideStar");
}

void generated_kavu_Server_registerService_braskinsif_Commands(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
{
    auto service = std::dynamic_pointer_cast<braskinsif::Commands>(rrEntity);
    if (!service) {
        throw vexa::nimbe::NimbeException(
            "Invalid service implementation. Should be: ::braskinsif::Commands");
    }
    std::shared_ptr<vexa::nimbe::rr::RrEntity> adapter =
        std::make_shared<braskinsif::AsyncCommandsImplWrapper>(service);
    generated_kavu_Server_registerService_braskinsif_AsyncCommands(server, adapter, serviceName,
                                                                   instanceName, nimbe);
}

void generated_kavu_Server_registerService_braskinsif_LaserGuideStar(
    vexa::nimbe::rr::KavuServer* server, const std::shared_ptr<vexa::nimbe::rr::RrEntity>& rrEntity,
    const std::string& serviceName, const std::string& instanceName,
    const std::shared_ptr<vexa::nimbe::Nimbe>& nimbe)
{
    auto service = std::dynamic_pointer_cast<braskinsif::LaserGuideStar>(rrEntity);
    if (!service) {
        throw vexa::nimbe::NimbeException(
            "Invalid service implementation. Should be: ::braskinsif::LaserGuideStar");
    }
    std::shared_ptr<vexa::nimbe::rr::RrEntity> adapter =
        std::make_shared<braskinsif::AsyncLaserGuideStarImplWrapper>(service);
    generated_kavu_Server_registerService_braskinsif_AsyncLaserGuideStar(
        server, adapter, serviceName, instanceName, nimbe);
}

} // extern "C"
