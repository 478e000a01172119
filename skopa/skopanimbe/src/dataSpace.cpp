/*
 * Makes sure that the metadata types the server's data points need exist in configuration storage,
 * and keeps them in static members. Load goes through them one by one: each is looked up by name
 * and, if the lookup gives nothing, created with a default value and saved. A type that can be
 * neither loaded nor created stops Load with an exception, as does one stored under the right name
 * with the wrong value type. The members are null until Load has filled them.
 */
#include "dataSpace.hpp"

#include "tirelSupport.hpp"

#include <dorsk/DorskConfigClient.hpp>
#include <error/DorskExceptions.hpp>
#include <tirel/DorskTirelGlobal.hpp>

#include <log4cplus/loggingmacros.h>

namespace quorin::skopa
{

std::shared_ptr<DataSpace::Types::Md<std::string>> DataSpace::Types::LogLevel;
std::shared_ptr<DataSpace::Types::Md<std::string>> DataSpace::Types::Endpoint;
std::shared_ptr<DataSpace::Types::Md<double>> DataSpace::Types::Altitude;
std::shared_ptr<DataSpace::Types::Md<double>> DataSpace::Types::Azimuth;
std::shared_ptr<DataSpace::Types::Md<double>> DataSpace::Types::RightAscension;
std::shared_ptr<DataSpace::Types::Md<double>> DataSpace::Types::Declination;
std::shared_ptr<DataSpace::Types::Md<double>> DataSpace::Types::Radius;

namespace
{

constexpr const char* kClassName = "MdTirel";
// Part of the lookup key: LoadType asks for this version of a name.
constexpr int kTypeVersion = 1;

std::string TargetStorage()
{
    return vexa::tirel::DorskTirelGlobal::GetGlobalFactory().GetTargetConfigStorageInternal();
}

template <typename T>
void LoadOrCreate(std::shared_ptr<DataSpace::Types::Md<T>>& member, const char* name,
                  const T& value)
{
    // A null result means "not available" and leads to creation, while an exception from LoadType
    // passes straight through, so a type of the wrong kind is not replaced.
    member = DataSpace::Types::LoadType<T>(name);
    if (!member) {
        member = DataSpace::Types::CreateType<T>(name, value, "");
    }
    // Reached with null only when both attempts failed; the causes are in the log, and the
    // exception names the type and the storage.
    if (!member) {
        SKOPA_TIREL_THROW(std::string("Metadata type ") + name +
                          " can be neither loaded from nor created in configuration storage " +
                          TargetStorage());
    }
}

} // namespace

// An exception part-way leaves the members before the failing one set and the later ones as they
// were.
void DataSpace::Types::Load()
{
    LoadOrCreate(LogLevel, "LogLevel", std::string("INFO"));
    LoadOrCreate(Endpoint, "Endpoint", std::string());
    LoadOrCreate(Altitude, "Altitude", 0.0);
    LoadOrCreate(Azimuth, "Azimuth", 0.0);
    LoadOrCreate(RightAscension, "RightAscension", 0.0);
    LoadOrCreate(Declination, "Declination", 0.0);
    LoadOrCreate(Radius, "Radius", 0.0);
}

template <typename T>
std::shared_ptr<DataSpace::Types::Md<T>> DataSpace::Types::LoadType(std::string name)
{
    std::shared_ptr<Md<T>> result;
    std::shared_ptr<vexa::config::DorskDataPointMetadataBase> stored;
    try {
        stored =
            vexa::config::DorskConfigClient::RetrieveMetadata(TargetStorage(), name, kTypeVersion);
        // The cast gives null both when nothing was stored and when the stored type differs;
        // keeping `stored` lets the check below tell the two apart.
        result = std::dynamic_pointer_cast<Md<T>>(stored);
    } catch (const vexa::config::DorskConfigException& e) {
        LOG4CPLUS_DEBUG(GetLogger(), "LoadType failed: " << e.what());
        // Any configuration exception counts as "not loaded", not just a missing entry, so the
        // caller goes on to try creation.
        return nullptr;
    }
    // For example, "Altitude" stored with a string value leaves `stored` set but `result` null,
    // because Md<double> was asked for. Returning null here would make LoadOrCreate save a new
    // type under a name already in use.
    if (stored && !result) {
        LOG4CPLUS_DEBUG(GetLogger(), "downcast to MdTirel failed.");
        SKOPA_TIREL_THROW("Metadata type " + name + " is stored as " + stored->getClassName() +
                          " of " + stored->getRegistrationName() + "; this server needs " +
                          kClassName + " of " +
                          vexa::config::MdBase<T>::getRegistrationClassName());
    }
    return result;
}

template <typename T>
std::shared_ptr<DataSpace::Types::Md<T>> DataSpace::Types::CreateType(std::string name, T value,
                                                                      std::string unit)
{
    try {
        auto instance = std::dynamic_pointer_cast<Md<T>>(
            vexa::config::DorskDataPointMetadataFactory::getNewMetadataInstance(
                name, kClassName, vexa::config::MdBase<T>::getRegistrationClassName()));
        // The factory picks the class from names given as text, so its result may be null or of
        // another type; both end here.
        if (!instance) {
            LOG4CPLUS_WARN(GetLogger(),
                           "Creating metadata type failed: the metadata factory made no "
                               << kClassName << " for " << name);
            return nullptr;
        }
        instance->setComment("");
        instance->set_default_value(value);
        instance->set_units(unit);
        // Writing is enabled before SaveMetadata, the one call here that changes the storage.
        vexa::config::DorskConfigClient::SetWriteEnabled(true);
        const std::string storage = TargetStorage();
        vexa::config::DorskConfigClient::SaveMetadata(storage, instance);
        LOG4CPLUS_DEBUG(GetLogger(), "Created metadata type " << name << ", with host=" << storage);
        return instance;
    } catch (const vexa::config::DorskConfigException& e) {
        // A start-up that then fails on this type says why here.
        LOG4CPLUS_WARN(GetLogger(), "Creating metadata type failed: " << e.what());
        return nullptr;
    }
}

// The template bodies are in this source file, so other sources can link only against the value
// types instantiated here: double and std::string. A member of another type needs its own pair of
// lines.
template std::shared_ptr<DataSpace::Types::Md<double>>
    DataSpace::Types::LoadType<double>(std::string);
template std::shared_ptr<DataSpace::Types::Md<std::string>>
    DataSpace::Types::LoadType<std::string>(std::string);
template std::shared_ptr<DataSpace::Types::Md<double>>
DataSpace::Types::CreateType<double>(std::string, double, std::string);
template std::shared_ptr<DataSpace::Types::Md<std::string>>
    DataSpace::Types::CreateType<std::string>(std::string, std::string, std::string);

} // namespace quorin::skopa
