// Client of the configuration service: configuration nodes and metadata instances.
#ifndef DORSK_DORSKCONFIGCLIENT_HPP
#define DORSK_DORSKCONFIGCLIENT_HPP

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <network/uri.hpp>

#include <dorsk/DorskDataPointMetadataBase.hpp>

namespace vexa::config {

/// A node kept by the configuration service.
class DorskNodeContainer
{
public:
    virtual ~DorskNodeContainer() = default;
    /// The class name under which the node is stored.
    virtual std::string GetNodeClassName() const = 0;
    virtual boost::property_tree::ptree ToTree() const = 0;
    virtual void FromTree(const boost::property_tree::ptree& tree) = 0;
};

/// A node of a class the client does not know: its attributes only.
class DorskGenericNode : public DorskNodeContainer, public DorskConfigurationBase
{
public:
    explicit DorskGenericNode(std::string className) : m_class(std::move(className)) {}
    std::string GetNodeClassName() const override { return m_class; }
    boost::property_tree::ptree ToTree() const override { return toPersistentTree(); }
    void FromTree(const boost::property_tree::ptree& tree) override { fromPersistentTree(tree); }

private:
    std::string m_class;
};

/// The configuration service, on the process's store (see DorskTirelFactory). Configuration
/// URIs are "dorsk.config://" + storage + path; paths holding "..", empty segments or characters
/// outside [A-Za-z0-9_.:+-] are refused. Thread-safe.
class DorskConfigClient
{
public:
    /// The node at \p uri in version \p version (-1: latest, 1: first);
    /// \throws DorskPathNotFound when none, DorskConfigServiceException on a store failure.
    static std::shared_ptr<DorskNodeContainer> RetrieveConfig(const network::uri& uri, int version);
    /// Which of the nodes at \p uris cannot be read (their latest versions, read together: one
    /// round trip to a Redis server): each one's URI and why, the store's reason ("redis:
    /// WRONGTYPE ...") or "Malformed configuration at ..."; a node that is not there is none.
    /// \throws DorskConfigStoreException when the store cannot be asked at all,
    ///         DorskConfigServiceException for a URI that is refused.
    static std::vector<std::pair<network::uri, std::string>>
    UnreadableConfigs(const std::vector<network::uri>& uris);
    /// The node at \p uri as class C, or empty when the node is of another class.
    template <class C>
    static std::shared_ptr<C> GetConfigData(const network::uri& uri, int version)
    {
        return std::dynamic_pointer_cast<C>(RetrieveConfig(uri, version));
    }
    /// Stores \p node at \p uri as a new version; with \p create_only, returns false and
    /// stores nothing when a node exists there.
    static bool SaveConfig(const network::uri& uri, const DorskNodeContainer& node,
                           bool create_only);
    /// Removes every version of the node at \p uri; false when there was none.
    static bool RemoveConfig(const network::uri& uri);

    /// The metadata instance \p name in \p storage, of its stored class and value type;
    /// \throws DorskPathNotFound when absent.
    static std::shared_ptr<DorskDataPointMetadataBase>
    RetrieveMetadata(const std::string& storage, const std::string& name, int version);
    /// Saves \p metadata, under the object's own class, as the next version of its instance
    /// name. \throws DorskConfigServiceException when saving is disabled, when the metadata
    /// factory cannot make an object of that class again (it could never be read back), or when
    /// the instance exists with another value type or class (that would change the type for
    /// every user of the name).
    static void SaveMetadata(const std::string& storage,
                             const std::shared_ptr<DorskDataPointMetadataBase>& metadata);
    /// Saves \p metadata only when no instance of its name exists; true when saved.
    static bool SeedMetadata(const std::string& storage,
                             const std::shared_ptr<DorskDataPointMetadataBase>& metadata);
    /// Enables or disables SaveMetadata (enabled at start).
    static void SetWriteEnabled(bool enabled);
    static bool IsWriteEnabled();
};

} // namespace vexa::config

#endif // DORSK_DORSKCONFIGCLIENT_HPP
