// The data-point provider interface: where points, value records, slices and locks are kept.
#ifndef DORSK_DORSKTIRELDATAPOINTPROVIDER_HPP
#define DORSK_DORSKTIRELDATAPOINTPROVIDER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <network/uri.hpp>

#include <dorsk/DorskTypes.hpp>

namespace vexa::config {
class DorskDataPointMetadataBase;
class DorskNodeContainer;
namespace classes {
class DorskTirelDataPointInfo;
}
} // namespace vexa::config

namespace vexa::tirel {

class DorskTirelTypedDataBase;
class DorskTirelDpValueBase;

/// Expiry of the values stored for a point.
struct ExpirePolicy
{
    bool expire_old = false;
    bool expire_new = false;
    std::size_t expire_old_time_ms = 0;
    std::size_t expire_new_time_ms = 0;
};

/// A store of data points. Every operation is thread-safe and synchronous (it returns once the
/// store has done it); URIs are normalised tirel URIs. Failures of the store throw
/// DorskTirelStorageError.
class DorskTirelDataPointProvider : public std::enable_shared_from_this<DorskTirelDataPointProvider>
{
public:
    virtual ~DorskTirelDataPointProvider() = default;

    /// Makes the object of a new point of the metadata's data type, registered together with its
    /// information record (DorskTirelUtil::CreateDataPointConfiguration, which refuses an
    /// existing point), or registers it. \throws DorskTirelDpExistsException when the point
    /// exists with another type, DorskTirelInvalidTypeException for a type points cannot have.
    virtual std::shared_ptr<DorskTirelTypedDataBase>
    CreateTypedDataPoint(const network::uri& uri,
                         const std::shared_ptr<vexa::config::DorskDataPointMetadataBase>& metadata,
                         const std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>& info);
    /// The current value record; \throws DorskTirelDpUndefinedException when none is stored.
    virtual std::shared_ptr<DorskTirelDpValueBase> ReadDataPointValue(const network::uri& uri);
    /// Stores the value record of a point (location VALUE).
    virtual void StoreValue(const network::uri& uri, vexa::common::DorskBasicDataType type,
                            const void* value, std::size_t size, std::int64_t timestamp,
                            DorskTirelDpQuality quality, DorskTirelDataLocation location,
                            const std::string& trace, const ExpirePolicy& policy);
    /// Stores a record that points to a value kept elsewhere.
    virtual void StoreDataLocation(const network::uri& uri, const std::string& key,
                                   std::int64_t timestamp, DorskTirelDpQuality quality,
                                   vexa::common::DorskBasicDataType type,
                                   DorskTirelDataLocation location, const std::string& trace,
                                   int slices);
    /// StoreValue, done only while the point has no value record: a record that any process
    /// stores meanwhile stays. Whether it stored. The providers of the library's stores do it in
    /// one step of the store; this default looks first, then stores.
    virtual bool StoreValueIfNone(const network::uri& uri, vexa::common::DorskBasicDataType type,
                                  const void* value, std::size_t size, std::int64_t timestamp,
                                  DorskTirelDpQuality quality, DorskTirelDataLocation location,
                                  const std::string& trace, const ExpirePolicy& policy);
    /// StoreDataLocation, done only while the point has no value record, as StoreValueIfNone.
    virtual bool StoreDataLocationIfNone(const network::uri& uri, const std::string& key,
                                         std::int64_t timestamp, DorskTirelDpQuality quality,
                                         vexa::common::DorskBasicDataType type,
                                         DorskTirelDataLocation location, const std::string& trace,
                                         int slices);
    /// Stores \p size bytes under (uri, key), cut into slices of at most \p slice_limit bytes
    /// (0: one slice); returns the number of slices.
    virtual int StoreSliced(const network::uri& uri, const std::string& key, const void* bytes,
                            std::size_t size, std::size_t slice_limit, const ExpirePolicy& policy);
    /// The bytes stored under (uri, key); \throws DorskTirelDpUndefinedException when missing.
    virtual std::string ReadSliced(const network::uri& uri, const std::string& key,
                                   std::int32_t slices);
    /// Lets the slices stored before the latest StoreSliced of \p uri expire.
    virtual void ExpireOldSliced(const network::uri& uri, const ExpirePolicy& policy);
    /// A lock on the point valid for \p validity_s seconds, obtained within \p timeout_s;
    /// \throws DorskTirelStorageError when it cannot be had in time.
    virtual std::string Lock(const network::uri& uri, int validity_s, int timeout_s);
    /// Releases a lock; false when \p lock_id does not hold it (a second release is harmless).
    virtual bool Unlock(const network::uri& uri, const std::string& lock_id);
    /// The existing point, of its stored data type; \throws DorskTirelDpUndefinedException.
    virtual std::shared_ptr<DorskTirelTypedDataBase> GetTypedDataPoint(const network::uri& uri);

    /// The points whose URI text begins with \p prefix, with their data types.
    virtual std::vector<std::pair<std::string, vexa::common::DorskBasicDataType>>
    ListDataPoints(const std::string& prefix);
    /// Removes a point and its value record; false when it did not exist.
    virtual bool DeleteDataPoint(const network::uri& uri);

    // What a point made by this provider does beside its value records goes to the same store
    // (the one the point writes to), also after the process was configured on another one.
    // For a provider that keeps no store of its own they are the process's (its store, its
    // registry of server aliases, its configuration service).

    /// Announces \p size bytes on \p channel of the provider's store.
    virtual void Publish(const std::string& channel, const char* bytes, std::size_t size);
    /// The provider that keeps the values of server alias \p alias (the remote file system's
    /// included) for the points of this one. \throws DorskTirelStorageError when none does.
    virtual std::shared_ptr<DorskTirelDataPointProvider> GetExternalProvider(const std::string& alias);
    /// The configuration node \p uri of the configuration service on the provider's store, as
    /// DorskConfigClient::RetrieveConfig (and throwing as it does).
    virtual std::shared_ptr<vexa::config::DorskNodeContainer> RetrieveConfig(const network::uri& uri,
                                                                             int version);
    /// The metadata instance of the configuration service on the provider's store, as
    /// DorskConfigClient::RetrieveMetadata (and throwing as it does).
    virtual std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
    RetrieveMetadata(const std::string& storage, const std::string& name, int version);

protected:
    [[noreturn]] void Unsupported(const char* operation) const;
};

/// The directory provider (registered; nothing of the client uses it yet).
class DorskTirelDirectoryProvider
{
public:
    virtual ~DorskTirelDirectoryProvider() = default;
};

} // namespace vexa::tirel

#endif // DORSK_DORSKTIRELDATAPOINTPROVIDER_HPP
