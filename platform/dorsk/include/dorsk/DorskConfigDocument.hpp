// Configuration documents loaded from YAML.
#ifndef DORSK_DORSKCONFIGDOCUMENT_HPP
#define DORSK_DORSKCONFIGDOCUMENT_HPP

#include <istream>
#include <memory>
#include <string>

#include <config-ng/DorskConfigNode.hpp>

namespace vexa::configng {

/// The instances of a document: a MAP of its top-level members.
class DorskConfigInstanceNamespace
{
public:
    explicit DorskConfigInstanceNamespace(DorskConfigInstanceNode root) : m_root(std::move(root)) {}
    /// The top-level member \p name; \throws DorskConfigNotFoundError.
    DorskConfigInstanceNode& operator[](const std::string& name) { return m_root[name]; }
    bool Has(const std::string& name) const { return m_root.Has(name); }
    /// The walk over every node, starting at the namespace's root map (path "").
    DorskConfigNodeRecursiveIterator begin() const { return DorskConfigNodeRecursiveIterator(&m_root, ""); }
    DorskConfigNodeRecursiveIterator end() const { return DorskConfigNodeRecursiveIterator(); }
    DorskConfigInstanceNode& Root() { return m_root; }

private:
    DorskConfigInstanceNode m_root;
};

/// A loaded document. Not thread-safe.
class DorskConfigDocument
{
public:
    explicit DorskConfigDocument(DorskConfigInstanceNode root) : m_instances(std::move(root)) {}
    DorskConfigInstanceNamespace& Instances() { return m_instances; }
    const DorskConfigInstanceNamespace& Instances() const { return m_instances; }

private:
    DorskConfigInstanceNamespace m_instances;
};

/// Loads configuration documents. YAML maps become MAP nodes (members in document order),
/// sequences SEQUENCE nodes and scalars (null included, as "") SCALAR nodes. Thread-safe.
class DorskConfigClient
{
public:
    /// Parses YAML from \p in; \p name names the source in errors and origins.
    /// \throws DorskConfigError for invalid YAML or a top level that is not a map.
    static std::unique_ptr<DorskConfigDocument> LoadStream(std::istream& in, const std::string& name);
    /// Loads the file \p fileName: as given, else relative to each folder of the colon-separated
    /// DORSK_CONFIG_PATH. \throws DorskConfigError when it is not found, unreadable or invalid.
    static std::unique_ptr<DorskConfigDocument> Load(const std::string& fileName);
};

} // namespace vexa::configng

#endif // DORSK_DORSKCONFIGDOCUMENT_HPP
