// Typed metadata: default value, allowed values, limits and validation of one value type.
#ifndef DORSKSRV_META_MDBASE_HPP
#define DORSKSRV_META_MDBASE_HPP

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <dorsk/DorskDataPointMetadataBase.hpp>
#include <dorsk/DorskTypeTraits.hpp>
#include <error/DorskExceptions.hpp>

namespace vexa::config {

namespace detail {

/// Raises a validation failure with the fixed location of the metadata checks.
template <class E>
[[noreturn]] void ThrowValidation(const char* message, const char* function, unsigned line)
{
    // The failure is thrown as E itself, so a caller can catch the allowed-values failure and the
    // limit failure apart. The recorded line is whatever number the check passes in.
    E e(message);
    e.SetFileName("mdBase");
    e.SetFunctionName(function);
    e.SetLineNumber(line);
    e.SetClassName(boost::core::demangle(typeid(E).name()));
    e.SetDorskExceptionStack(std::list<std::string>{e.GetTypeName()});
    throw e;
}

// Uses lowest() because min() of a floating-point type is its smallest positive value, which would
// shut out zero and the negatives. Text and vectors get a default-built T(), which validate()
// never compares.
template <class T>
T LowestOf()
{
    if constexpr (std::is_arithmetic_v<T>) {
        return std::numeric_limits<T>::lowest();
    } else {
        return T();
    }
}
template <class T>
T HighestOf()
{
    if constexpr (std::is_arithmetic_v<T>) {
        return std::numeric_limits<T>::max();
    } else {
        return T();
    }
}

} // namespace detail

/// Metadata of values of type T. validate() refuses values outside the allowed set, the limits
/// (double, when checked) or the maximum size (text and vectors). Not thread-safe: the owner
/// serialises setters with readers.
template <class T>
class MdBase : public DorskDataPointMetadataBase
{
public:
    using data_type_t = T;

    // The limits start at the widest range of T, and fromPtreeSpecialized() takes exactly that
    // pair to mean that no limits were given. Changing these starting values here alone would put
    // the limits in force on every scalar loaded without them.
    MdBase() : default_value_(), max_limit_(detail::HighestOf<T>()), min_limit_(detail::LowestOf<T>())
    {
    }
    MdBase(const MdBase&) = default;
    MdBase& operator=(const MdBase&) = default;
    ~MdBase() override = default;

    common::DorskBasicDataType getTypeImplementation() const override
    {
        // A matrix holds its values in the same vector type as an array, so both have one
        // registration name and only the word "Matrix" in the class name tells them apart. The
        // shift holds only while each matrix enumerator stands six places after its vector
        // counterpart; renaming a matrix class without that word would turn its type into the
        // array type.
        auto type = DorskDataPointMetadataFactory::getTypeFromString(getRegistrationClassName());
        // The object's own class: one built in code has no recorded class name.
        if (getClassName().find("Matrix") != std::string::npos && type >= common::VECTOR_INT16 &&
            type <= common::VECTOR_DOUBLE) {
            type = static_cast<common::DorskBasicDataType>(type + 6);
        }
        return type;
    }
    std::string getClassName() const override { return DorskDataPointMetadataBase::getClassName(); }
    std::string getRegistrationName() const override { return getRegistrationClassName(); }

    boost::property_tree::ptree get_property_tree() const override
    {
        auto tree = DorskDataPointMetadataBase::get_property_tree();
        getPropertyTreeSpecialized(tree);
        return tree;
    }
    void from_ptree(const boost::property_tree::ptree& tree) override
    {
        // The base part is read first because the specialised part tests the inherited checked_
        // and may overwrite it.
        DorskDataPointMetadataBase::from_ptree(tree);
        fromPtreeSpecialized(tree);
    }

    /// Returns when \p value is acceptable, else throws DorskConfigAllowedValuesException or
    /// DorskConfigLimitOutOfBoundsException. Allocates nothing on success.
    virtual void validate(const T& value) const
    {
        // The value type picks the checks at compile time. Vectors are checked for length only,
        // never element by element; text for allowed values and then length; other types for
        // allowed values and, if floating-point, the limits. Limits of an integer type are
        // therefore stored and saved but not enforced here. The number handed to
        // validateAllowedValues() only ends up as the line in the exception.
        if constexpr (common::IsVector<T>::value) {
            validateSizeVector(value.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
            validateAllowedValues(value, 431);
            validateSizeVector(value.size());
        } else {
            validateAllowedValues(value, 425);
            if constexpr (std::is_floating_point_v<T>) {
                validateLimits(value);
            }
        }
    }

    /// The registration name of T, under which the metadata factory knows the value type.
    static std::string getRegistrationClassName() { return common::DorskTypeTraits<T>::name; }

    const T& get_default_value() const { return default_value_; }
    // The setters do not compare the new value with the other rules, and setting a limit does not
    // put it in force: that depends on checked_.
    void set_default_value(const T& value) { default_value_ = value; }
    const std::set<T>& get_allowed_values() const { return allowed_values_; }
    void set_allowed_values(const std::set<T>& values) { allowed_values_ = values; }
    void add_allowed_value(const T& value) { allowed_values_.insert(value); }
    T get_max_limit() const { return max_limit_; }
    void set_max_limit(T limit) { max_limit_ = std::move(limit); }
    T get_min_limit() const { return min_limit_; }
    void set_min_limit(T limit) { min_limit_ = std::move(limit); }

protected:
    void validateAllowedValues(const T& value, unsigned line) const
    {
        // An empty set means that every value is allowed, not that none is. With {1, 2} in the
        // set, 2 passes and 3 throws.
        if (allowed_values_.empty()) {
            return;
        }
        bool found;
        if constexpr (std::is_floating_point_v<T>) {
            // A NaN compares equivalent to every element of an ordered set, so test it first:
            // it is never one of the allowed values.
            found = !std::isnan(value) && allowed_values_.find(value) != allowed_values_.end();
        } else {
            found = allowed_values_.find(value) != allowed_values_.end();
        }
        if (!found) {
            detail::ThrowValidation<DorskConfigAllowedValuesException>(
                "The value is not one of the allowed values", "validateAllowedValues", line);
        }
    }
    void validateLimits(const T& value) const
    {
        if (!checked_) {
            return;
        }
        // Limits in force refuse NaN too: it lies in no range.
        if (std::isnan(value) || min_limit_ > value || value >= max_limit_) {
            detail::ThrowValidation<DorskConfigLimitOutOfBoundsException>(
                "The value is outside the allowed range", "validateLimits", 408);
        }
    }
    void validateSizeVector(std::size_t size) const
    {
        // The maximum itself is accepted: with a maximum of 5, size 5 passes and 6 throws. For
        // text the size counts bytes, so a UTF-8 character may take up several.
        if (size > max_size_) {
            detail::ThrowValidation<DorskConfigLimitOutOfBoundsException>(
                "The vector is longer than the maximum size", "validateSizeVector", 400);
        }
    }

    void getPropertyTreeSpecialized(boost::property_tree::ptree& tree) const
    {
        if constexpr (common::IsVector<T>::value) {
            // Elements are stored under numbered keys, so {1.5, 2.5} becomes value0 = 1.5 and
            // value1 = 2.5. The loader counts up from value0 in the same way, so the numbering
            // must stay without gaps.
            boost::property_tree::ptree values;
            std::size_t i = 0;
            for (const auto& element : default_value_) {
                values.put("value" + std::to_string(i++), element);
            }
            tree.add_child("defaultValue", values);
        } else {
            tree.put("defaultValue", default_value_);
            // Limits are saved only while in force. Since "checked" is written only when true,
            // limits saved from unchecked metadata would switch themselves on at the next load.
            if (checked_ && !std::is_same_v<T, std::string>) {
                tree.put("maxLimit", max_limit_);
                tree.put("minLimit", min_limit_);
            }
            if (!allowed_values_.empty()) {
                boost::property_tree::ptree values;
                std::size_t i = 0;
                for (const auto& v : allowed_values_) {
                    values.put("value" + std::to_string(i++), v);
                }
                tree.add_child("allowedValues", values);
            }
            if (checked_) {
                tree.put("checked", "true");
            }
        }
    }
    void fromPtreeSpecialized(const boost::property_tree::ptree& tree)
    {
        if constexpr (common::IsVector<T>::value) {
            default_value_.clear();
            if (auto values = tree.get_child_optional("defaultValue")) {
                for (std::size_t i = 0;; ++i) {
                    // An element that is missing or cannot be converted ends the list: with
                    // value0, value1 and value3 present, only the first two are loaded.
                    auto v = values->get_optional<typename T::value_type>("value" + std::to_string(i));
                    if (!v) {
                        break;
                    }
                    default_value_.push_back(*v);
                }
            }
        } else {
            // A default that is missing or unreadable quietly becomes T(). A limit or allowed
            // value that is present but unreadable makes get_value() throw instead, and an absent
            // limit leaves the member as it was.
            default_value_ = tree.get<T>("defaultValue", T());
            if (auto v = tree.get_child_optional("maxLimit")) {
                max_limit_ = v->template get_value<T>();
            }
            if (auto v = tree.get_child_optional("minLimit")) {
                min_limit_ = v->template get_value<T>();
            }
            if (auto values = tree.get_child_optional("allowedValues")) {
                for (std::size_t i = 0;; ++i) {
                    auto v = values->get_child_optional("value" + std::to_string(i));
                    if (!v) {
                        break;
                    }
                    allowed_values_.insert(v->template get_value<T>());
                }
            }
            auto checked = tree.get_child_optional("checked");
            if (checked) {
                checked_ = checked->template get_value<bool>();
            }
            // Limits that were given put themselves in force, unless the tree says explicitly
            // that they are not.
            if (!checked && !checked_ && !std::is_same_v<T, std::string> &&
                !(min_limit_ == detail::LowestOf<T>() && max_limit_ == detail::HighestOf<T>())) {
                // For a double, a tree with only maxLimit = 10 gets here, because the upper limit
                // no longer equals the widest one. The same tree with checked = false does not,
                // and its limit stays out of force.
                checked_ = true;
            }
        }
    }

    T default_value_;
    // Kept in order, so the saved keys follow the sorted values and not the order of insertion:
    // adding 3 and then 1 saves value0 = 1 and value1 = 3.
    std::set<T> allowed_values_;
    T max_limit_;
    T min_limit_;
};

} // namespace vexa::config

#endif // DORSKSRV_META_MDBASE_HPP
