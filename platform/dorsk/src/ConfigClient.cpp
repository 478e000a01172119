// The configuration service on the process's store.
#include <atomic>
#include <sstream>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <log4cplus/loggingmacros.h>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskLogManager.hpp>
#include <error/DorskExceptions.hpp>
#include <meta/DorskTirelDataPointInfo.hpp>

#include "ConfigRecords.hpp"
#include "PathCheck.hpp"
#include "Store.hpp"

namespace vexa::config {
namespace {

// Shared by the whole process and on at the start. SaveMetadata is the one operation here that it
// stops; seeding metadata and saving or removing configurations do not consult it.
std::atomic<bool> g_write_enabled{true};

// Writes compact JSON without indentation. A property tree holds text only, so numbers and
// booleans come out as quoted strings.
std::string ToJson(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

// Throws the parser's exception on malformed text. Callers catch it and add which configuration or
// metadata instance was being read.
boost::property_tree::ptree FromJson(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// The slash put in front lets the path rules be applied to a single name. A slash inside the name
// has to be refused separately, since in a path it is an ordinary separator: "a/b" would be
// checked as "/a/b".
void CheckName(const std::string& what, const std::string& name)
{
    std::string problem = vexa::dorsk::PathProblem("/" + name);
    if (name.empty() || !problem.empty() || name.find('/') != std::string::npos) {
        throw DorskConfigServiceException("Invalid " + what + " '" + name + "'");
    }
}

/// Runs \p f on \p on, or on the process's store when \p on is empty.
template <class F>
auto OnStore(const char* action, F&& f, const std::shared_ptr<vexa::dorsk::Store>& on = nullptr)
{
    try {
        return f(on ? *on : *vexa::dorsk::CurrentStore());
    } catch (const vexa::error::DorskException&) {
        // The library's own exceptions pass unchanged, so callers can still tell them apart by
        // type. Anything else is wrapped below with the action in front, as in "Saving metadata:
        // ...".
        throw;
    } catch (const std::exception& e) {
        throw DorskConfigStoreException(std::string(action) + ": " + e.what());
    }
}

log4cplus::Logger Logger() { return vexa::log::DorskLogManager::GetLogger("dorsk.config"); }

// The stored form of a metadata object, under the object's own class. An object built in code
// rather than by the factory carries no recorded class name, so the class comes from the object;
// one that the factory cannot make again (an MdBase without a class name, a class of its own) is
// refused, since it could never be read back and would block a correct save under its name.
vexa::dorsk::VersionedRecord RecordOf(const DorskDataPointMetadataBase& metadata)
{
    const std::string class_name = metadata.getClassName();
    const std::string registration = metadata.getRegistrationName();
    std::shared_ptr<DorskDataPointMetadataBase> made;
    // A refusal by the factory is swallowed on purpose: made stays null, and the check below
    // reports it with the fuller message.
    try {
        made = DorskDataPointMetadataFactory::getNewMetadataInstance(metadata.getInstanceName(),
                                                                     class_name, registration);
    } catch (const DorskConfigServiceException&) {
    }
    // Comparing the dynamic types catches a class that goes by the name of another. An object
    // derived from MdTirel<double> that still calls itself MdTirel would be remade as a plain
    // MdTirel<double>, and so is refused.
    if (!made || typeid(*made) != typeid(metadata)) {
        throw DorskConfigServiceException(
            "Metadata instance " + metadata.getInstanceName() + " is a " +
            boost::core::demangle(typeid(metadata).name()) + " of class '" + class_name + "' for " +
            registration + ", which the metadata factory cannot make; refusing to save it");
    }
    return vexa::dorsk::VersionedRecord{0, class_name, registration,
                                        ToJson(metadata.get_property_tree())};
}

} // namespace

namespace records
{

// Host and path are joined as they stand: host main with path /a/b gives the key main/a/b. Reads,
// saves and removals all build their key here, so a change in its form would cut them off from
// records already stored.
std::string ConfigKey(const network::uri& uri)
{
    if (uri.scheme() != "dorsk.config") {
        throw DorskConfigServiceException("Not a configuration URI: " + uri.string());
    }
    // These parts have no place in the key. Were they dropped instead of refused, different URIs
    // would silently address the same record.
    if (uri.has_query() || uri.has_fragment() || uri.has_port() || uri.has_user_info()) {
        throw DorskConfigServiceException("Invalid configuration URI " + uri.string() +
                                          ": no query, fragment, port or user allowed");
    }
    std::string storage(uri.host());
    // Only ASCII letters, digits, '_', '-' and '.' pass. With no slash possible in the storage
    // name, the first slash in the key marks where the path begins.
    for (char c : storage) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.')) {
            throw DorskConfigServiceException("Invalid configuration storage name in " +
                                              uri.string());
        }
    }
    std::string problem = vexa::dorsk::PathProblem(uri.path());
    if (!problem.empty()) {
        throw DorskConfigServiceException("Invalid configuration URI " + uri.string() + ": " +
                                          problem);
    }
    return storage + std::string(uri.path());
}

// The registration name stays empty because a node, unlike metadata, has no value type. The class
// name is what RetrieveConfig later uses to choose the object to build.
vexa::dorsk::VersionedRecord NodeRecord(const DorskNodeContainer& node)
{
    return vexa::dorsk::VersionedRecord{0, node.GetNodeClassName(), std::string(),
                                        ToJson(node.ToTree())};
}

// Gives other parts of the library access to RecordOf, which is local to this source file, with
// the same refusals.
vexa::dorsk::VersionedRecord MetadataRecord(const DorskDataPointMetadataBase& metadata)
{
    return RecordOf(metadata);
}

std::shared_ptr<DorskNodeContainer> RetrieveConfig(const std::shared_ptr<vexa::dorsk::Store>& store,
                                                   const network::uri& uri, int version)
{
    const std::string key = ConfigKey(uri);
    auto record = OnStore(
        "Reading configuration", [&](vexa::dorsk::Store& s) { return s.GetConfig(key, version); }, store);
    // An absent record is reported as DorskPathNotFound, and so can be told from one that exists
    // but cannot be read.
    if (!record) {
        throw DorskPathNotFound("No configuration at " + uri.string());
    }
    std::shared_ptr<DorskNodeContainer> node;
    // Only this class has a type of its own here. Any other becomes a generic node that carries
    // the recorded class name, so unknown classes can still be loaded.
    if (record->class_name == classes::DorskTirelDataPointInfo::CLASS_NAME) {
        node = std::make_shared<classes::DorskTirelDataPointInfo>();
    } else {
        node = std::make_shared<DorskGenericNode>(record->class_name);
    }
    try {
        // Both the JSON parser and FromTree may throw; either way the caller gets one exception
        // type that names the URI.
        node->FromTree(FromJson(record->body));
    } catch (const std::exception& e) {
        throw DorskConfigServiceException("Malformed configuration at " + uri.string() + ": " + e.what());
    }
    return node;
}

std::shared_ptr<DorskDataPointMetadataBase> RetrieveMetadata(const std::shared_ptr<vexa::dorsk::Store>& store,
                                                             const std::string& storage,
                                                             const std::string& name, int version)
{
    CheckName("metadata instance name", name);
    auto record = OnStore(
        "Reading metadata", [&](vexa::dorsk::Store& s) { return s.GetMetadata(storage, name, version); },
        store);
    if (!record) {
        throw DorskPathNotFound("No metadata instance " + name + " in storage " + storage);
    }
    // Class and value type come from the record, not from the JSON body, because the object must
    // exist before it can read the body. A pair unknown to the factory throws here, outside the
    // try block.
    auto metadata = DorskDataPointMetadataFactory::getNewMetadataInstance(name, record->class_name,
                                                                          record->registration_name);
    try {
        metadata->from_ptree(FromJson(record->body));
    } catch (const vexa::error::DorskException&) {
        throw;
    } catch (const std::exception& e) {
        throw DorskConfigServiceException("Malformed metadata instance " + name + ": " + e.what());
    }
    // from_ptree takes over an instanceName found in the body. Setting the name again makes the
    // requested one win: a record read as "a" whose body says "b" is returned as "a".
    metadata->setInstanceName(name);
    return metadata;
}

} // namespace records

using records::ConfigKey;

// The null store makes OnStore use the process's current store.
std::shared_ptr<DorskNodeContainer> DorskConfigClient::RetrieveConfig(const network::uri& uri, int version)
{
    return records::RetrieveConfig(nullptr, uri, version);
}

// Returns the URIs whose record could not be read or is not valid JSON, each with the reason. All
// keys are made before the store is asked, so one malformed URI throws and nothing is read.
std::vector<std::pair<network::uri, std::string>>
DorskConfigClient::UnreadableConfigs(const std::vector<network::uri>& uris)
{
    std::vector<std::string> keys;
    for (const auto& uri : uris) {
        keys.push_back(ConfigKey(uri));
    }
    const auto reads =
        OnStore("Reading configuration", [&](vexa::dorsk::Store& s) { return s.GetConfigs(keys); });
    std::vector<std::pair<network::uri, std::string>> out;
    // Results are matched to URIs by position, so the order of the keys must stay that of the
    // URIs.
    for (std::size_t i = 0; i < uris.size() && i < reads.size(); ++i) {
        if (!reads[i].failure.empty()) {
            out.emplace_back(uris[i], reads[i].failure);
            continue;
        }
        // A configuration that does not exist is not unreadable, so it is left out of the result.
        if (!reads[i].record) {
            continue;
        }
        try {
            // The parsed tree is thrown away; only the syntax is tested, and no node is built from
            // it.
            FromJson(reads[i].record->body);
        } catch (const std::exception& e) {
            out.emplace_back(uris[i],
                             "Malformed configuration at " + uris[i].string() + ": " + e.what());
        }
    }
    return out;
}

bool DorskConfigClient::SaveConfig(const network::uri& uri, const DorskNodeContainer& node, bool create_only)
{
    // Key and record are made before the store is entered, so a bad URI or node fails with its own
    // exception and nothing is written.
    const std::string key = ConfigKey(uri);
    const vexa::dorsk::VersionedRecord record = records::NodeRecord(node);
    return OnStore("Saving configuration", [&](vexa::dorsk::Store& s) { return s.PutConfig(key, record, create_only); });
}

bool DorskConfigClient::RemoveConfig(const network::uri& uri)
{
    const std::string key = ConfigKey(uri);
    return OnStore("Removing configuration", [&](vexa::dorsk::Store& s) { return s.RemoveConfig(key); });
}

std::shared_ptr<DorskDataPointMetadataBase>
DorskConfigClient::RetrieveMetadata(const std::string& storage, const std::string& name, int version)
{
    return records::RetrieveMetadata(nullptr, storage, name, version);
}

// Checks run in order: the write switch, null, the name, whether the factory can remake the
// object, and last, inside the store call, whether class and value type agree with the latest
// saved version.
void DorskConfigClient::SaveMetadata(const std::string& storage,
                                     const std::shared_ptr<DorskDataPointMetadataBase>& metadata)
{
    if (!g_write_enabled.load()) {
        throw DorskConfigServiceException("Saving metadata is disabled");
    }
    if (!metadata) {
        throw DorskConfigServiceException("No metadata to save");
    }
    const std::string& name = metadata->getInstanceName();
    CheckName("metadata instance name", name);
    const vexa::dorsk::VersionedRecord record = RecordOf(*metadata);
    OnStore("Saving metadata", [&](vexa::dorsk::Store& s) {
        // Replacing an instance by one of another value type or class would silently change the
        // type of every point and program that uses the name.
        auto latest = s.GetMetadata(storage, name, -1);
        // An MdTirel of one value type cannot be replaced by an MdTirel of another, nor by an
        // MdBase of the same type. A new comment or size limit passes, as only these two names are
        // compared. With no earlier version there is nothing to compare.
        if (latest && (latest->registration_name != record.registration_name || latest->class_name != record.class_name)) {
            std::string message = "Metadata instance " + name + " exists as " + latest->class_name + " of " +
                                  latest->registration_name + "; refusing to replace it by " + record.class_name +
                                  " of " + record.registration_name;
            LOG4CPLUS_ERROR(Logger(), message);
            throw DorskConfigServiceException(message);
        }
        return s.SaveMetadata(storage, name, record);
    });
}

// Does not look at the write switch or compare with an existing instance; what happens to one is
// left to the store's SeedMetadata, whose result is returned. The metadata must not be null, as it
// is used at once.
bool DorskConfigClient::SeedMetadata(const std::string& storage,
                                     const std::shared_ptr<DorskDataPointMetadataBase>& metadata)
{
    CheckName("metadata instance name", metadata->getInstanceName());
    const vexa::dorsk::VersionedRecord record = RecordOf(*metadata);
    return OnStore("Seeding metadata", [&](vexa::dorsk::Store& s) {
        return s.SeedMetadata(storage, metadata->getInstanceName(), record);
    });
}

// Takes effect for later calls of SaveMetadata; one that has already passed its check carries on.
void DorskConfigClient::SetWriteEnabled(bool enabled) { g_write_enabled.store(enabled); }
bool DorskConfigClient::IsWriteEnabled() { return g_write_enabled.load(); }

} // namespace vexa::config
