// Typed configuration values and the typed reads and writes of attribute sets.
#ifndef DORSKSRV_META_DORSKDATAPOINT_HPP
#define DORSKSRV_META_DORSKDATAPOINT_HPP

#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/property_tree/ptree.hpp>

#include <dorsk/DorskConfigurationBase.hpp>
#include <meta/MdBase.hpp>

namespace vexa::config {

/// One typed attribute value (bool, text or a number), validated by its metadata when it has
/// metadata of the matching MdBase class. Not thread-safe.
template <class T>
class DorskDataPoint : public DorskDataPointBase
{
public:
    // The metadata may be null, as getValueInternal passes it; validation is then skipped. The
    // value starts as zero, false or empty text and is not validated here.
    explicit DorskDataPoint(std::shared_ptr<DorskDataPointMetadataBase> metadata)
        : DorskDataPointBase(std::move(metadata)), value_()
    {
    }

    const T& getValue() const { return value_; }
    /// Validates \p value with the metadata, then stores it; nothing is stored on a failure.
    void setValue(const T& value)
    {
        validate(value);
        value_ = value;
    }

    // Gives a tree with one child named "value", the form fromPtree_specialized reads back.
    boost::property_tree::ptree toPtree(std::uint64_t maxLength) const override
    {
        boost::property_tree::ptree tree;
        if constexpr (std::is_same_v<T, bool>) {
            tree.put("value", value_ ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
            // The limit applies to text only and counts bytes; a text of exactly maxLength bytes
            // still passes.
            if (value_.size() > maxLength) {
                throw StringRepresentationTooLong("String too long, save as binary");
            }
            tree.put("value", value_);
        } else {
            tree.put("value", value_);
        }
        return tree;
    }
    void fromPtree(const boost::property_tree::ptree& tree) override
    {
        fromPtree_specialized(tree, value_);
    }
    std::string toBinary() const override
    {
        if constexpr (std::is_same_v<T, std::string>) {
            return value_;
        } else {
            char raw[sizeof(T)];
            if constexpr (std::is_same_v<T, bool>) {
                raw[0] = value_ ? 1 : 0;
            } else {
                std::memcpy(raw, &value_, sizeof(T));
            }
            // The same call is made in fromBinary, so it must undo itself for a value to survive
            // the round trip.
            adjustHighEndian(raw, 1, sizeof(T));
            return std::string(raw, sizeof(T));
        }
    }
    void fromBinary(const std::string& bytes) override
    {
        // Decoding goes into a local copy and ends in setValue, so bytes of the wrong size or a
        // value the metadata rejects leave the old value in place.
        T candidate = value_;
        if constexpr (std::is_same_v<T, std::string>) {
            candidate = bytes;
        } else {
            // The size must match exactly, or the memcpy below could read past the end: 3 bytes
            // for a 4-byte number throw. Text takes any length, including none.
            if (bytes.size() != sizeof(T)) {
                throw std::invalid_argument("binary form of " + getRegistrationName() + " needs " +
                                            std::to_string(sizeof(T)) + " bytes");
            }
            char raw[sizeof(T)];
            std::memcpy(raw, bytes.data(), sizeof(T));
            adjustHighEndian(raw, 1, sizeof(T));
            if constexpr (std::is_same_v<T, bool>) {
                candidate = raw[0] != 0;
            } else {
                std::memcpy(&candidate, raw, sizeof(T));
            }
        }
        setValue(candidate);
    }
    std::string getRegistrationName() const override { return common::DorskTypeTraits<T>::name; }

    /// Reads the child "value" of \p tree into \p destination, then validates it.
    void fromPtree_specialized(const boost::property_tree::ptree& tree, T& destination)
    {
        // Throws ptree_bad_path when there is no "value" child.
        const auto& child = tree.get_child("value");
        T candidate;
        if constexpr (std::is_same_v<T, bool>) {
            candidate = ReadBool(child.data());
        } else if constexpr (std::is_same_v<T, std::string>) {
            candidate = child.data();
        } else {
            // Throws ptree_bad_data unless the whole text converts: "12a" is no int.
            candidate = child.get_value<T>();
        }
        validate(candidate);
        // Assigned last, because fromPtree passes value_ itself as the destination: a failed
        // conversion or validation must not change it.
        destination = candidate;
    }

    /// A bool from text: "0" or "1", else "true" or "false"; anything else reads as false.
    static bool ReadBool(const std::string& text)
    {
        {
            std::istringstream in(text);
            in.imbue(std::locale::classic());
            int number;
            if (in >> number && (number == 0 || number == 1)) {
                in >> std::ws;
                // Only white space may follow the number: "1 " is true, while "1x" and "2" go on
                // to the word test, fail there and give false.
                if (in.eof()) {
                    return number == 1;
                }
            }
        }
        // A new stream is needed, as the number attempt may have consumed characters and set the
        // fail bit on the first.
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        bool word;
        if (in >> std::boolalpha >> word) {
            in >> std::ws;
            if (in.eof()) {
                return word;
            }
        }
        return false;
    }

private:
    void validate(const T& value) const
    {
        // The cast gives null for absent metadata and for metadata of another value type; both
        // accept every value.
        if (auto md = dynamic_cast<const MdBase<T>*>(metadata_.get())) {
            md->validate(value);
        }
    }

    T value_;
};

// Tries the exact type first. On a mismatch the stored value goes through its tree form: a stored
// int 1 read as bool gives true and 7 gives false, while a stored bool read as int throws
// ptree_bad_data, since "true" is no number.
template <class T>
T DorskConfigurationBase::getValueInternal(const std::string& name, const T&) const
{
    try {
        const auto& typed = dynamic_cast<const DorskDataPoint<T>&>(*getDataPointBase(name));
        return typed.getValue();
    } catch (const std::bad_cast&) {
        auto tree = getDataPointBase(name)->toPtree(std::numeric_limits<std::uint64_t>::max());
        // Without metadata the converted value is not checked against any limits.
        DorskDataPoint<T> converted(nullptr);
        T value{};
        converted.fromPtree_specialized(tree, value);
        return value;
    }
}

// Only a missing attribute yields the default; a stored value that cannot be converted still
// throws.
template <class T>
T DorskConfigurationBase::getValue(const std::string& name, const MdBase<T>& defaults) const
{
    try {
        return getValueInternal<T>(name, T());
    } catch (const DorskPathNotFound&) {
        return defaults.get_default_value();
    }
}

template <class T>
void DorskConfigurationBase::setValue(const std::string& name, const T& value)
{
    try {
        // Fetched before prepareWrite and handed to the second lookup, so that the attribute's own
        // constraints apply to the new value. A value they reject throws past both handlers below
        // and is not retried with the defaults.
        auto metadata = getDataPointBase(name)->getMetadata();
        prepareWrite(name);
        auto& typed = dynamic_cast<DorskDataPoint<T>&>(*getDataPointBase(name, metadata));
        typed.setValue(value);
        // Done: writing again with the type's default metadata would only drop the attribute's
        // own constraints.
        return;
    } catch (const std::bad_cast&) {
    } catch (const DorskPathNotFound&) {
    }
    // Reached when the attribute is missing or holds another type; the new value is then checked
    // against the default metadata for T.
    auto defaults = DorskDataPointMetadataFactory::getMetadataInstance(
        MdBase<T>::getRegistrationClassName(),
        DorskDataProviderReader(std::make_shared<DorskDummyDataProvider>(), 0));
    // After a type mismatch this is the second prepareWrite for the same name, so it has to
    // tolerate being repeated.
    prepareWrite(name);
    auto& typed = dynamic_cast<DorskDataPoint<T>&>(*getDataPointBase(name, defaults));
    typed.setValue(value);
}

// Unlike getValueInternal this never converts: a point of another type throws bad_cast. The result
// shares ownership of the point.
template <class T>
std::shared_ptr<const DorskDataPoint<T>>
DorskConfigurationBase::getDataPoint(const std::string& name) const
{
    auto typed = std::dynamic_pointer_cast<const DorskDataPoint<T>>(getDataPointBase(name));
    if (!typed) {
        throw std::bad_cast();
    }
    return typed;
}

} // namespace vexa::config

#endif // DORSKSRV_META_DORSKDATAPOINT_HPP
