// Metadata classes of online-database data points.
#ifndef DORSKSRV_META_MDTIREL_HPP
#define DORSKSRV_META_MDTIREL_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <meta/DorskDataPoint.hpp>
#include <meta/MdBase.hpp>

namespace vexa::config::classes::meta {

/// Metadata of a scalar or text data point; its point attributes live in the attribute set.
/// Not thread-safe.
template <class T>
class MdTirel : public vexa::config::MdBase<T>
{
public:
    std::string getClassName() const override { return "MdTirel"; }

    std::int64_t get_maxAge() const { return this->additional_data_->getValueInternal("maxAge", std::int64_t()); }
    void set_maxAge(const std::int64_t& v) { this->additional_data_->setValue("maxAge", v); }
    /// The formula; \throws DorskPathNotFound when the metadata has none.
    std::string get_formula() const { return getText("formula"); }
    void set_formula(const std::string& v) { this->additional_data_->setValue("formula", v); }
    std::string get_qualityExpression() const { return getText("qualityExpression"); }
    void set_qualityExpression(const std::string& v)
    {
        this->additional_data_->setValue("qualityExpression", v);
    }
    std::string get_dataTypeGroup() const { return getText("dataTypeGroup"); }
    void set_dataTypeGroup(const std::string& v) { this->additional_data_->setValue("dataTypeGroup", v); }
    std::string get_units() const { return getText("units"); }
    void set_units(const std::string& v) { this->additional_data_->setValue("units", v); }

private:
    std::string getText(const char* name) const
    {
        return this->additional_data_->getValueInternal(name, std::string());
    }
};

/// Metadata of an array data point.
template <class T>
class MdTirelArray : public MdTirel<std::vector<T>>
{
public:
    std::string getClassName() const override { return "MdTirelArray"; }
    std::int32_t get_size() const { return this->additional_data_->getValueInternal("size", std::int32_t()); }
    void set_size(const std::int32_t& v) { this->additional_data_->setValue("size", v); }
};

/// Metadata of a two-dimensional array data point.
template <class T>
class MdTirelMatrix : public MdTirelArray<T>
{
public:
    std::string getClassName() const override { return "MdTirelMatrix"; }
    std::int32_t get_width() const { return this->additional_data_->getValueInternal("width", std::int32_t()); }
    void set_width(const std::int32_t& v) { this->additional_data_->setValue("width", v); }
};

/// Metadata of a bool data point.
class MdTirelBoolean : public MdTirel<bool>
{
public:
    std::string getClassName() const override { return "MdTirelBoolean"; }
};

/// Metadata of a byte-array data point.
class MdTirelBinary : public MdTirel<std::vector<unsigned char>>
{
public:
    std::string getClassName() const override { return "MdTirelBinary"; }
};

} // namespace vexa::config::classes::meta

namespace vexa::tirel {

/// Copies of metadata objects that keep their most-derived class.
class MdTirelUtil
{
public:
    /// A new shared copy of \p metadata with the same most-derived class (sharing its attribute
    /// set).
    template <class T>
    static std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
    CreateMetaData(vexa::config::classes::meta::MdTirel<T>& metadata)
    {
        using namespace vexa::config::classes::meta;
        vexa::config::DorskDataPointMetadataBase* base = &metadata;
        if (auto* m = dynamic_cast<MdTirelBinary*>(base)) {
            return std::make_shared<MdTirelBinary>(*m);
        }
        std::shared_ptr<vexa::config::DorskDataPointMetadataBase> result;
        if (TryCopy<MdTirelMatrix<short>>(base, result) || TryCopy<MdTirelMatrix<int>>(base, result) ||
            TryCopy<MdTirelMatrix<long>>(base, result) || TryCopy<MdTirelMatrix<float>>(base, result) ||
            TryCopy<MdTirelMatrix<double>>(base, result) ||
            TryCopy<MdTirelArray<std::string>>(base, result) ||
            TryCopy<MdTirelArray<short>>(base, result) || TryCopy<MdTirelArray<int>>(base, result) ||
            TryCopy<MdTirelArray<long>>(base, result) || TryCopy<MdTirelArray<float>>(base, result) ||
            TryCopy<MdTirelArray<double>>(base, result)) {
            return result;
        }
        if (auto* b = dynamic_cast<MdTirelBoolean*>(base)) {
            return std::make_shared<MdTirelBoolean>(*b);
        }
        return std::make_shared<MdTirel<T>>(metadata);
    }

private:
    template <class C>
    static bool TryCopy(vexa::config::DorskDataPointMetadataBase* base,
                        std::shared_ptr<vexa::config::DorskDataPointMetadataBase>& result)
    {
        if (auto* m = dynamic_cast<C*>(base)) {
            result = std::make_shared<C>(*m);
            return true;
        }
        return false;
    }
};

} // namespace vexa::tirel

#endif // DORSKSRV_META_MDTIREL_HPP
