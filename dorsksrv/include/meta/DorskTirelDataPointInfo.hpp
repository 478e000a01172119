// The information record of a data point, kept by the configuration service.
#ifndef DORSKSRV_META_DORSKTIRELDATAPOINTINFO_HPP
#define DORSKSRV_META_DORSKTIRELDATAPOINTINFO_HPP

#include <string>

#include <dorsk/DorskConfigClient.hpp>
#include <meta/DorskDataPoint.hpp>
#include <meta/MdTirel.hpp>

namespace vexa::config::classes {

/// Names the point's metadata instance and carries its server alias and publication flag.
/// Not thread-safe; points keep it read-only once fetched.
class DorskTirelDataPointInfo : public DorskNodeContainer, public DorskConfigurationBase
{
public:
    static constexpr const char* CLASS_NAME = "DorskTirelDataPointInfo";

    std::string GetNodeClassName() const override { return CLASS_NAME; }
    boost::property_tree::ptree ToTree() const override { return toPersistentTree(); }
    void FromTree(const boost::property_tree::ptree& tree) override { fromPersistentTree(tree); }

    std::string get_metaDataInstanceName() const
    {
        return getValue("metaDataInstanceName", MdBase<std::string>());
    }
    std::string get_serverAlias() const { return getValue("serverAlias", MdBase<std::string>()); }
    bool get_isSubscriptionNotificationOnly() const
    {
        return getValue("isSubscriptionNotificationOnly", meta::MdTirelBoolean());
    }
    void set_metaDataInstanceName(const std::string& v) { setValue("metaDataInstanceName", v); }
    void set_serverAlias(const std::string& v) { setValue("serverAlias", v); }
    void set_isSubscriptionNotificationOnly(bool v) { setValue("isSubscriptionNotificationOnly", v); }
};

/// Configuration class of the online-database client (nothing of it is read yet).
class DorskTirelConfigClass
{
};

} // namespace vexa::config::classes

#endif // DORSKSRV_META_DORSKTIRELDATAPOINTINFO_HPP
