// Internal: the providers the library registers.
#ifndef DORSK_SRC_PROVIDERS_HPP
#define DORSK_SRC_PROVIDERS_HPP

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <log4cplus/logger.h>

#include <dorsk/DorskTirelDataPointProvider.hpp>

namespace vexa::dorsk {
class Store;
}

namespace vexa::tirel {

/// Points, value records, slices and locks on one store. \p space "" is the regular provider;
/// an external provider keeps its slices under its server alias.
class StoreDataPointProvider : public DorskTirelDataPointProvider
{
public:
    /// The largest value the store takes in its value record.
    static constexpr std::size_t kMaxValueBytes = 16u << 20;

    /// The providers of the server aliases (the remote file system's included) that keep
    /// values beside the points of a regular provider, by alias.
    using ExternalProviders = std::map<std::string, std::shared_ptr<DorskTirelDataPointProvider>>;

    StoreDataPointProvider(std::shared_ptr<vexa::dorsk::Store> store, std::string space,
                           ExternalProviders externals = {});

    std::shared_ptr<DorskTirelTypedDataBase>
    CreateTypedDataPoint(const network::uri& uri,
                         const std::shared_ptr<vexa::config::DorskDataPointMetadataBase>& metadata,
                         const std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>& info) override;
    std::shared_ptr<DorskTirelDpValueBase> ReadDataPointValue(const network::uri& uri) override;
    void StoreValue(const network::uri& uri, vexa::common::DorskBasicDataType type, const void* value,
                    std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                    DorskTirelDataLocation location, const std::string& trace, const ExpirePolicy& policy) override;
    bool StoreValueIfNone(const network::uri& uri, vexa::common::DorskBasicDataType type, const void* value,
                          std::size_t size, std::int64_t timestamp, DorskTirelDpQuality quality,
                          DorskTirelDataLocation location, const std::string& trace,
                          const ExpirePolicy& policy) override;
    void StoreDataLocation(const network::uri& uri, const std::string& key, std::int64_t timestamp,
                           DorskTirelDpQuality quality, vexa::common::DorskBasicDataType type,
                           DorskTirelDataLocation location, const std::string& trace, int slices) override;
    bool StoreDataLocationIfNone(const network::uri& uri, const std::string& key, std::int64_t timestamp,
                                 DorskTirelDpQuality quality, vexa::common::DorskBasicDataType type,
                                 DorskTirelDataLocation location, const std::string& trace, int slices) override;
    int StoreSliced(const network::uri& uri, const std::string& key, const void* bytes, std::size_t size,
                    std::size_t slice_limit, const ExpirePolicy& policy) override;
    std::string ReadSliced(const network::uri& uri, const std::string& key, std::int32_t slices) override;
    void ExpireOldSliced(const network::uri& uri, const ExpirePolicy& policy) override;
    std::string Lock(const network::uri& uri, int validity_s, int timeout_s) override;
    bool Unlock(const network::uri& uri, const std::string& lock_id) override;
    std::shared_ptr<DorskTirelTypedDataBase> GetTypedDataPoint(const network::uri& uri) override;
    std::vector<std::pair<std::string, vexa::common::DorskBasicDataType>>
    ListDataPoints(const std::string& prefix) override;
    bool DeleteDataPoint(const network::uri& uri) override;
    void Publish(const std::string& channel, const char* bytes, std::size_t size) override;
    /// One of the providers given at construction; for an alias none of them serves, one that
    /// the program registered itself (the process's registry), but never another store's.
    std::shared_ptr<DorskTirelDataPointProvider> GetExternalProvider(const std::string& alias) override;
    std::shared_ptr<vexa::config::DorskNodeContainer> RetrieveConfig(const network::uri& uri, int version) override;
    std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
    RetrieveMetadata(const std::string& storage, const std::string& name, int version) override;

private:
    std::shared_ptr<DorskTirelTypedDataBase> MakePoint(const network::uri& uri,
                                                       vexa::common::DorskBasicDataType type);
    std::shared_ptr<vexa::dorsk::Store> m_store;
    std::string m_space;
    const ExternalProviders m_externals;
    log4cplus::Logger m_logger;
};

/// Large values as files under one folder: <root>/<point path>/<key>.blob. Keys and paths that
/// would leave the folder are refused.
class RemoteFsDataPointProvider : public DorskTirelDataPointProvider
{
public:
    /// The key of the file that the point's value record names now, or "" when it names none.
    using CurrentKey = std::function<std::string(const network::uri&)>;

    RemoteFsDataPointProvider(std::filesystem::path root, CurrentKey current_key);
    int StoreSliced(const network::uri& uri, const std::string& key, const void* bytes, std::size_t size,
                    std::size_t slice_limit, const ExpirePolicy& policy) override;
    std::string ReadSliced(const network::uri& uri, const std::string& key, std::int32_t slices) override;
    void ExpireOldSliced(const network::uri& uri, const ExpirePolicy& policy) override;
    /// The number of files kept for \p uri.
    std::size_t CountFiles(const network::uri& uri) const;
    const std::filesystem::path& Root() const { return m_root; }

private:
    std::filesystem::path Folder(const network::uri& uri) const;
    std::filesystem::path File(const network::uri& uri, const std::string& key) const;
    std::filesystem::path m_root;
    CurrentKey m_current_key;
};

} // namespace vexa::tirel

#endif // DORSK_SRC_PROVIDERS_HPP
