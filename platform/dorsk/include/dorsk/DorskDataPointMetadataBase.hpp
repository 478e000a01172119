// Untyped half of the services' metadata objects.
#ifndef DORSK_DORSKDATAPOINTMETADATABASE_HPP
#define DORSK_DORSKDATAPOINTMETADATABASE_HPP

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include <dorsk/DorskConfigurationBase.hpp>
#include <dorsk/DorskTypes.hpp>

namespace vexa::config {

/// Instance name, class name, comment, checked flag, maximum size and the attribute set of a
/// metadata object. Copies share the attribute set. Not thread-safe.
class DorskDataPointMetadataBase
{
public:
    DorskDataPointMetadataBase() : additional_data_(std::make_shared<DorskConfigurationBase>()) {}
    DorskDataPointMetadataBase(const DorskDataPointMetadataBase&) = default;
    DorskDataPointMetadataBase& operator=(const DorskDataPointMetadataBase&) = default;
    virtual ~DorskDataPointMetadataBase() = default;

    virtual common::DorskBasicDataType getTypeImplementation() const = 0;
    /// The class name recorded when the instance was made ("MdTirel").
    virtual std::string getClassName() const { return class_name_; }
    virtual boost::property_tree::ptree get_property_tree() const;
    virtual void from_ptree(const boost::property_tree::ptree& tree);

    /// The data type of the described values.
    common::DorskBasicDataType getType() const { return getTypeImplementation(); }
    /// The registration name of the value type ("double").
    virtual std::string getRegistrationName() const = 0;

    const std::string& getInstanceName() const { return instance_name_; }
    void setInstanceName(const std::string& name) { instance_name_ = name; }
    const std::string& getRecordedClassName() const { return class_name_; }
    void setRecordedClassName(const std::string& name) { class_name_ = name; }
    const std::string& getComment() const { return comment_; }
    void setComment(const std::string& comment) { comment_ = comment; }
    bool isChecked() const { return checked_; }
    void setChecked(bool checked) { checked_ = checked; }
    std::uint64_t getMaxSize() const { return max_size_; }
    void setMaxSize(std::uint64_t size) { max_size_ = size; }
    std::shared_ptr<DorskConfigurationBase> getAdditionalData() const { return additional_data_; }

protected:
    std::string instance_name_;
    std::string class_name_;
    std::string comment_;
    bool checked_ = false;
    std::uint64_t max_size_ = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<DorskConfigurationBase> additional_data_;
};

/// A provider of data for metadata instances; the dummy one holds nothing.
class DorskDataProvider
{
public:
    virtual ~DorskDataProvider() = default;
};
class DorskDummyDataProvider : public DorskDataProvider
{
};
/// Reads a metadata instance from a provider (the dummy provider gives the defaults).
class DorskDataProviderReader
{
public:
    DorskDataProviderReader(std::shared_ptr<DorskDataProvider> provider, int index)
        : m_provider(std::move(provider)), m_index(index)
    {
    }

private:
    std::shared_ptr<DorskDataProvider> m_provider;
    int m_index;
};

/// Makes metadata instances by class name and registration name. Thread-safe.
class DorskDataPointMetadataFactory
{
public:
    /// A new instance of class \p className ("MdTirel", "MdTirelArray", "MdTirelMatrix",
    /// "MdTirelBoolean", "MdTirelBinary") over the value type named \p registrationName.
    /// \throws DorskConfigServiceException for an unknown class or type.
    static std::shared_ptr<DorskDataPointMetadataBase>
    getNewMetadataInstance(const std::string& instanceName, const std::string& className,
                           const std::string& registrationName);
    /// The default metadata of a value type (an MdBase of that type).
    static std::shared_ptr<DorskDataPointMetadataBase>
    getMetadataInstance(const std::string& registrationName, const DorskDataProviderReader&);
    /// The basic data type of a registration name; \throws DorskConfigServiceException.
    static common::DorskBasicDataType getTypeFromString(const std::string& registrationName);
};

} // namespace vexa::config

#endif // DORSK_DORSKDATAPOINTMETADATABASE_HPP
