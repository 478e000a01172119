// Attribute sets, the metadata base and the metadata factory.
#include <functional>
#include <map>
#include <utility>

#include <dorsk/ByteBuffer.hpp>
#include <dorsk/DorskConfigurationBase.hpp>
#include <dorsk/DorskDataPointMetadataBase.hpp>
#include <error/DorskExceptions.hpp>
#include <meta/DorskDataPoint.hpp>
#include <meta/MdTirel.hpp>

namespace vexa::config {

using boost::property_tree::ptree;

// Reverses the bytes of each element in place on a little-endian host, and leaves the buffer alone
// on any other. The buffer must hold count * size bytes. A second call with the same arguments
// restores the first state.
void DorskDataPointBase::adjustHighEndian(void* buffer, std::size_t count, std::size_t size)
{
    if (!epics::pvData::ByteBuffer::IsLittleEndian() || size < 2) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t e = 0; e < count; ++e) {
        unsigned char* element = bytes + e * size;
        // Only half of the element is walked, since each swap settles two bytes; going the full
        // length would undo the swaps. With size 4, i is 0 and 1, and 01 02 03 04 becomes 04 03 02
        // 01.
        for (std::size_t i = 0; i < size / 2; ++i) {
            std::swap(element[i], element[size - 1 - i]);
        }
    }
}

std::shared_ptr<const DorskDataPointBase>
DorskConfigurationBase::getDataPointBase(const std::string& name) const
{
    auto it = m_attributes.find(name);
    if (it == m_attributes.end()) {
        throw DorskPathNotFound("Attribute " + name + " not found");
    }
    return it->second;
}

// Pure lookup: unlike the overload that takes metadata, it adds nothing to m_attributes for an
// unknown name but throws. The attribute returned is the stored one, so changes made through it
// are seen by later readers.
std::shared_ptr<DorskDataPointBase> DorskConfigurationBase::getDataPointBase(const std::string& name)
{
    auto it = m_attributes.find(name);
    if (it == m_attributes.end()) {
        throw DorskPathNotFound("Attribute " + name + " not found");
    }
    return it->second;
}

namespace {

using AttributeMaker = std::function<std::shared_ptr<DorskDataPointBase>(std::shared_ptr<DorskDataPointMetadataBase>)>;

// Builds one table entry, keyed by the type's trait name. That name is what getRegistrationName of
// metadata or the "type" member of a persistent tree is matched against.
template <class T>
std::pair<const std::string, AttributeMaker> Maker()
{
    return {common::DorskTypeTraits<T>::name, [](std::shared_ptr<DorskDataPointMetadataBase> md) {
                return std::make_shared<DorskDataPoint<T>>(std::move(md));
            }};
}

const std::map<std::string, AttributeMaker>& AttributeMakers()
{
    // Built on the first call and then only read, so concurrent callers can share it. A value type
    // not listed here can neither be added as an attribute nor read back from a persistent tree.
    static const std::map<std::string, AttributeMaker> makers{
        Maker<bool>(), Maker<std::string>(), Maker<double>(), Maker<std::int32_t>(), Maker<std::int64_t>()};
    return makers;
}

// A null md is accepted and passed on to the new attribute; fromPersistentTree relies on this.
std::shared_ptr<DorskDataPointBase> MakeAttribute(const std::string& registration,
                                                  std::shared_ptr<DorskDataPointMetadataBase> md)
{
    auto it = AttributeMakers().find(registration);
    if (it == AttributeMakers().end()) {
        throw DorskConfigServiceException("Attributes of type " + registration + " are not supported");
    }
    return it->second(std::move(md));
}

} // namespace

// Get or create: an attribute that already exists is returned as it is and the metadata is not
// looked at, so it may be null in that case. Only a missing attribute needs metadata, whose
// registration name chooses the type to make.
std::shared_ptr<DorskDataPointBase>
DorskConfigurationBase::getDataPointBase(const std::string& name,
                                         const std::shared_ptr<DorskDataPointMetadataBase>& metadata)
{
    auto it = m_attributes.find(name);
    if (it != m_attributes.end()) {
        return it->second;
    }
    if (!metadata) {
        throw DorskConfigServiceException("Attribute " + name + " cannot be made without metadata");
    }
    auto attribute = MakeAttribute(metadata->getRegistrationName(), metadata);
    m_attributes.emplace(name, attribute);
    return attribute;
}

// Reports whether the attribute exists; it neither creates nor changes one.
bool DorskConfigurationBase::prepareWrite(const std::string& name) const
{
    return m_attributes.count(name) != 0;
}

ptree DorskConfigurationBase::toPersistentTree() const
{
    ptree tree;
    for (const auto& [name, attribute] : m_attributes) {
        ptree entry;
        entry.put("type", attribute->getRegistrationName());
        entry.put("value", attribute->toPtree(std::numeric_limits<std::uint64_t>::max()).get<std::string>("value"));
        // push_back keeps the name as one key. put would take a dot in it as a path separator and
        // turn "a.b" into a child b below a.
        tree.push_back({name, entry});
    }
    return tree;
}

// Replaces the whole attribute set rather than merging into it: names missing from the tree are
// gone afterwards, and an empty tree clears the set. It reads the layout that toPersistentTree
// writes.
void DorskConfigurationBase::fromPersistentTree(const ptree& tree)
{
    std::map<std::string, std::shared_ptr<DorskDataPointBase>> attributes;
    for (const auto& [name, entry] : tree) {
        // The tree holds only type and value, so the attribute is made without metadata. An
        // unsupported type throws here.
        auto attribute = MakeAttribute(entry.get<std::string>("type"), nullptr);
        ptree value;
        value.put("value", entry.get<std::string>("value"));
        attribute->fromPtree(value);
        // If a name occurs twice in the tree, the later entry wins.
        attributes[name] = attribute;
    }
    // The swap comes after every entry has been read, so an exception in the loop leaves the
    // former attributes untouched.
    m_attributes.swap(attributes);
}

ptree DorskDataPointMetadataBase::get_property_tree() const
{
    ptree tree;
    tree.put("instanceName", instance_name_);
    tree.put("className", getClassName());
    tree.put("comment", comment_);
    tree.put("maxSize", max_size_);
    tree.add_child("attributes", additional_data_->toPersistentTree());
    return tree;
}

// Members missing from the tree keep their present values, so a partial tree updates only what it
// names.
void DorskDataPointMetadataBase::from_ptree(const ptree& tree)
{
    instance_name_ = tree.get<std::string>("instanceName", instance_name_);
    class_name_ = tree.get<std::string>("className", class_name_);
    comment_ = tree.get<std::string>("comment", comment_);
    // Looked up in two steps so that a maxSize that is present but not a number throws. A get with
    // a default would quietly fall back to that default.
    if (auto size = tree.get_child_optional("maxSize")) {
        max_size_ = size->get_value<std::uint64_t>();
    }
    // When present, even if empty, this child replaces all attributes; when absent they stay.
    if (auto attributes = tree.get_child_optional("attributes")) {
        additional_data_->fromPersistentTree(*attributes);
    }
}

namespace {

using namespace classes::meta;
using MetadataMaker = std::function<std::shared_ptr<DorskDataPointMetadataBase>()>;

// Pairs a class name with the value type that C registers. Both parts are needed in the key,
// because one class name such as MdTirel stands for many template instances.
template <class C>
std::pair<const std::pair<std::string, std::string>, MetadataMaker> Md(const char* className)
{
    return {{className, C::getRegistrationClassName()}, [] { return std::make_shared<C>(); }};
}

const std::map<std::pair<std::string, std::string>, MetadataMaker>& MetadataMakers()
{
    // These are the classes that metadata can be read back as. RecordOf in the configuration
    // client tries this table before a save, so metadata of a class without an entry is refused
    // there as well.
    static const std::map<std::pair<std::string, std::string>, MetadataMaker> makers{
        Md<MdTirel<double>>("MdTirel"),
        Md<MdTirel<std::string>>("MdTirel"),
        Md<MdTirel<bool>>("MdTirel"),
        Md<MdTirel<std::vector<short>>>("MdTirel"),
        Md<MdTirel<std::vector<int>>>("MdTirel"),
        Md<MdTirel<std::vector<long>>>("MdTirel"),
        Md<MdTirel<std::vector<float>>>("MdTirel"),
        Md<MdTirel<std::vector<double>>>("MdTirel"),
        Md<MdTirel<std::vector<std::string>>>("MdTirel"),
        Md<MdTirel<std::vector<unsigned char>>>("MdTirel"),
        Md<MdTirelArray<short>>("MdTirelArray"),
        Md<MdTirelArray<int>>("MdTirelArray"),
        Md<MdTirelArray<long>>("MdTirelArray"),
        Md<MdTirelArray<float>>("MdTirelArray"),
        Md<MdTirelArray<double>>("MdTirelArray"),
        Md<MdTirelArray<std::string>>("MdTirelArray"),
        Md<MdTirelMatrix<short>>("MdTirelMatrix"),
        Md<MdTirelMatrix<int>>("MdTirelMatrix"),
        Md<MdTirelMatrix<long>>("MdTirelMatrix"),
        Md<MdTirelMatrix<float>>("MdTirelMatrix"),
        Md<MdTirelMatrix<double>>("MdTirelMatrix"),
        Md<MdTirelBoolean>("MdTirelBoolean"),
        Md<MdTirelBinary>("MdTirelBinary"),
        Md<MdBase<bool>>("MdBase"),
        Md<MdBase<std::string>>("MdBase"),
        Md<MdBase<double>>("MdBase"),
        Md<MdBase<std::int32_t>>("MdBase"),
        Md<MdBase<std::int64_t>>("MdBase"),
    };
    return makers;
}

template <class T>
std::pair<const std::string, common::DorskBasicDataType> Type()
{
    return {common::DorskTypeTraits<T>::name, common::DorskTypeTraits<T>::type};
}

} // namespace

// Both names must match an entry exactly; there is no fallback to a base class. The new object is
// given its instance name and the class name it was asked for, while its other members keep their
// defaults.
std::shared_ptr<DorskDataPointMetadataBase>
DorskDataPointMetadataFactory::getNewMetadataInstance(const std::string& instanceName,
                                                      const std::string& className,
                                                      const std::string& registrationName)
{
    auto it = MetadataMakers().find({className, registrationName});
    if (it == MetadataMakers().end()) {
        throw DorskConfigServiceException("No metadata class " + className + " for value type " +
                                          registrationName);
    }
    auto instance = it->second();
    instance->setInstanceName(instanceName);
    instance->setRecordedClassName(className);
    return instance;
}

// Makes an unnamed MdBase and ignores the reader. Only registration names listed with MdBase in
// the table work; others throw.
std::shared_ptr<DorskDataPointMetadataBase>
DorskDataPointMetadataFactory::getMetadataInstance(const std::string& registrationName,
                                                   const DorskDataProviderReader&)
{
    return getNewMetadataInstance("", "MdBase", registrationName);
}

// Exact, case-sensitive match on the trait names. The table is separate from the attribute and
// metadata tables, so a new value type must be added here too.
common::DorskBasicDataType DorskDataPointMetadataFactory::getTypeFromString(const std::string& name)
{
    static const std::map<std::string, common::DorskBasicDataType> types{
        Type<bool>(),
        Type<std::int32_t>(),
        Type<std::int64_t>(),
        Type<double>(),
        Type<std::string>(),
        Type<std::vector<short>>(),
        Type<std::vector<int>>(),
        Type<std::vector<long>>(),
        Type<std::vector<float>>(),
        Type<std::vector<double>>(),
        Type<std::vector<std::string>>(),
        Type<std::vector<unsigned char>>(),
    };
    auto it = types.find(name);
    if (it == types.end()) {
        throw DorskConfigServiceException("Unknown value type " + name);
    }
    return it->second;
}

} // namespace vexa::config
