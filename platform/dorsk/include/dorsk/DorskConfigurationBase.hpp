// Typed attribute sets of metadata objects and configuration records.
#ifndef DORSK_DORSKCONFIGURATIONBASE_HPP
#define DORSK_DORSKCONFIGURATIONBASE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace vexa::config {

class DorskDataPointMetadataBase;
template <class T>
class MdBase;
template <class T>
class DorskDataPoint;

/// One typed value of an attribute set, with the metadata that validates it (may be empty).
class DorskDataPointBase
{
public:
    explicit DorskDataPointBase(std::shared_ptr<DorskDataPointMetadataBase> metadata)
        : metadata_(std::move(metadata))
    {
    }
    virtual boost::property_tree::ptree toPtree(std::uint64_t maxLength) const = 0;
    virtual void fromPtree(const boost::property_tree::ptree& tree) = 0;
    virtual std::string toBinary() const = 0;
    virtual void fromBinary(const std::string& bytes) = 0;
    virtual ~DorskDataPointBase() = default;

    /// The registration name of the value type ("string", "boolean").
    virtual std::string getRegistrationName() const = 0;
    std::shared_ptr<DorskDataPointMetadataBase> getMetadata() const { return metadata_; }

    /// Puts \p count elements of \p size bytes at \p buffer into big-endian order (in place; a
    /// no-op on big-endian hosts).
    static void adjustHighEndian(void* buffer, std::size_t count, std::size_t size);

protected:
    std::shared_ptr<DorskDataPointMetadataBase> metadata_;
};

/// A set of named, typed attributes. Not thread-safe: the owner serialises writers and readers.
class DorskConfigurationBase
{
public:
    DorskConfigurationBase() = default;
    virtual ~DorskConfigurationBase() = default;

    /// The attribute \p name; \throws DorskPathNotFound when it does not exist.
    std::shared_ptr<const DorskDataPointBase> getDataPointBase(const std::string& name) const;
    std::shared_ptr<DorskDataPointBase> getDataPointBase(const std::string& name);
    /// The attribute \p name, created from \p metadata's value type when it does not exist.
    std::shared_ptr<DorskDataPointBase>
    getDataPointBase(const std::string& name,
                     const std::shared_ptr<DorskDataPointMetadataBase>& metadata);
    /// Made before every write of \p name; true when the attribute exists.
    bool prepareWrite(const std::string& name) const;
    bool hasAttribute(const std::string& name) const { return m_attributes.count(name) != 0; }

    /// The attribute's value as T, converted through its text form when it holds another type.
    /// \throws DorskPathNotFound when absent.
    template <class T>
    T getValueInternal(const std::string& name, const T& typeSelector) const;
    /// As getValueInternal, but an absent attribute gives \p defaults' default value.
    template <class T>
    T getValue(const std::string& name, const MdBase<T>& defaults) const;
    /// Writes the attribute, creating it with the value type's default metadata when absent.
    /// \throws the validation errors of the attribute's metadata; nothing is stored then.
    template <class T>
    void setValue(const std::string& name, const T& value);
    /// The attribute as a typed value; \throws std::bad_cast when it holds another type.
    template <class T>
    std::shared_ptr<const DorskDataPoint<T>> getDataPoint(const std::string& name) const;

    /// Persistent form: one child per attribute holding "type" and "value".
    boost::property_tree::ptree toPersistentTree() const;
    /// Replaces every attribute by those of \p tree (as written by toPersistentTree).
    void fromPersistentTree(const boost::property_tree::ptree& tree);

private:
    std::map<std::string, std::shared_ptr<DorskDataPointBase>> m_attributes;
};

} // namespace vexa::config

#endif // DORSK_DORSKCONFIGURATIONBASE_HPP
