// Process-wide client settings and the registry of data-point providers.
#ifndef DORSKSRV_TIREL_DORSKTIRELGLOBAL_HPP
#define DORSKSRV_TIREL_DORSKTIRELGLOBAL_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/executors/executor.hpp>
#include <network/uri.hpp>

#include <dorsk/DorskTirelDataPointProvider.hpp>

namespace vexa::tirel {

/// Settings of the database client (read by the store connections).
struct TirelDbConfiguration
{
    // Regular and subscriber connections have separate sizes, lifetimes and timeouts, so tuning
    // one group leaves the other as it was.
    std::size_t db_connection_pool_size = 15;
    std::size_t db_subscriber_connection_pool_size = 3;
    std::int64_t db_connection_pool_conn_lifetime_ms = 30000;
    std::int64_t db_subscriber_connection_pool_conn_lifetime_ms = 30000;
    std::int64_t db_connection_pool_wait_timeout_ms = 10000;
    std::int64_t db_subscriber_connection_pool_wait_timeout_ms = 10000;
    // Thirty times shorter than the 15000 ms of db_socket_timeout_ms, so the two are not
    // interchangeable.
    std::int64_t db_subscriber_socket_timeout_ms = 500;
    std::int64_t db_socket_timeout_ms = 15000;
    // Works together with the pause below: if a reader pauses once between attempts, 12 attempts
    // contain 11 pauses of 60 ms, which adds 660 ms to the time of the reads themselves.
    std::int32_t db_num_of_read_attempts = 12;
    // Unlike the plain integers above, this type carries its unit, so assigning
    // std::chrono::seconds(1) stores 1000 ms without a manual conversion.
    std::chrono::milliseconds db_read_again_after_timeout_ms{60};
};

/// The process-wide settings of the online-database client. Every operation is thread-safe:
/// the flags are atomics, the rest is guarded by one mutex taken for each copy.
class DorskTirelGlobal
{
public:
    static constexpr std::int32_t CONFIG_VERSION = 1;
    static constexpr std::int32_t CONFIG_FIRST_VERSION = 1;
    // Lies below CONFIG_FIRST_VERSION, so it cannot clash with versions counted from 1, but a
    // plain ordering comparison would place it before all of them.
    static constexpr std::int32_t CONFIG_LATEST_VERSION = -1;
    // 600000 ms is ten minutes.
    static constexpr std::int32_t DEFAULT_NEW_KEYS_EXPIRE_TIME_MS = 600000;
    // One second. This constant does not seed m_externaldb_key_expire_time, which starts at 0
    // until its setter is called.
    static constexpr std::int32_t EXTERNALDB_KEY_EXPIRE_TIME_MS = 1000;
    static constexpr std::int32_t PRIORITY_VERSION = 0;
    // Ends in "//" so that a storage name can be appended directly; the other prefix below ends in
    // a single colon.
    static constexpr const char* CONFIG_SCHEMA_PREFIX = "dorsk.config://";
    static constexpr const char* TIREL_SCHEMA_PREFIX = "dorsk.tirel:";
    static constexpr const char* CONFIG_SERVICE_ENDPOINT = "";
    // The leading slash is what separates the path from the storage name when the URI prefix is
    // joined; a replacement path needs one too.
    static constexpr const char* CONFIG_DATAPOINTS_PATH = "/tirel/datapoints";
    static constexpr const char* TIREL_CONFIG_PATH = "/tirel/config";
    // Spelled the same as MDI_STRING but defined on its own, so a change to one has to be made in
    // both to keep them equal.
    static constexpr const char* METADATA_INSTANCE_DEFAULTSTRING = "DefaultString";
    static constexpr const char* DB_CLIENT_TYPE_SINGLE = "single";
    static constexpr const char* DB_CLIENT_TYPE_CLUSTER = "cluster";
    static constexpr const char* CONFIG_STORAGE_REMOTE = "remote";
    static constexpr const char* CONFIG_STORAGE_LOCAL = "local";
    static constexpr const char* CONFIG_STORAGE_CACHE = "cache";
    static constexpr const char* SPAN_KIND_PUBLISHER = "publisher";
    static constexpr const char* TRACE_WRITE_OPERATION_NAME = "TIREL::write";
    static constexpr const char* TRACE_READ_OPERATION_NAME = "TIREL::read";
    static constexpr const char* MDI_INT8 = "DefaultInt8";
    static constexpr const char* MDI_INT16 = "DefaultInt16";
    static constexpr const char* MDI_INT32 = "DefaultInt32";
    static constexpr const char* MDI_INT64 = "DefaultInt64";
    static constexpr const char* MDI_UINT8 = "DefaultUint8";
    static constexpr const char* MDI_UINT16 = "DefaultUint16";
    static constexpr const char* MDI_UINT32 = "DefaultUint32";
    static constexpr const char* MDI_UINT64 = "DefaultUint64";
    static constexpr const char* MDI_SINGLE = "DefaultSingle";
    static constexpr const char* MDI_DOUBLE = "DefaultDouble";
    static constexpr const char* MDI_STRING = "DefaultString";
    static constexpr const char* MDI_BOOLEAN = "DefaultBoolean";
    static constexpr const char* MDI_VECTOR_INT16 = "DefaultVectorInt16";
    static constexpr const char* MDI_VECTOR_INT32 = "DefaultVectorInt32";
    static constexpr const char* MDI_VECTOR_INT64 = "DefaultVectorInt64";
    static constexpr const char* MDI_VECTOR_SINGLE = "DefaultVectorSingle";
    static constexpr const char* MDI_VECTOR_DOUBLE = "DefaultVectorDouble";
    static constexpr const char* MDI_VECTOR_STRING = "DefaultVectorString";
    static constexpr const char* MDI_MATRIX_INT16 = "DefaultMatrixInt16";
    static constexpr const char* MDI_MATRIX_INT32 = "DefaultMatrixInt32";
    static constexpr const char* MDI_MATRIX_INT64 = "DefaultMatrixInt64";
    static constexpr const char* MDI_MATRIX_SINGLE = "DefaultMatrixSingle";
    static constexpr const char* MDI_MATRIX_DOUBLE = "DefaultMatrixDouble";
    static constexpr const char* MDI_BINARY = "DefaultBinary";

    // Reads the atomic without taking the settings mutex, so the flag is not synchronised as a
    // pair with the guarded settings.
    static bool IsWriteEnabled() { return GetGlobalFactory().m_is_write_enabled.load(); }
    static bool IsCalcEnabled() { return GetGlobalFactory().m_is_calc_enabled.load(); }
    // Affects later checks only: a thread that has already read the flag carries on with the old
    // answer.
    static void SetWriteEnabled(bool v) { GetGlobalFactory().m_is_write_enabled.store(v); }
    static void SetCalcEnabled(bool v) { GetGlobalFactory().m_is_calc_enabled.store(v); }
    static std::string GetTargetConfigDataPointsPath()
    {
        return GetGlobalFactory().GetTargetConfigDataPointsPathInternal();
    }
    static std::string GetTargetConfigStorage()
    {
        return GetGlobalFactory().GetTargetConfigStorageInternal();
    }
    // URI prefixes built earlier are separate strings and keep the old path; only later calls see
    // the new one.
    static void SetTargetConfigDataPointsPath(const std::string& v)
    {
        auto& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.m_mutex_target_config);
        g.m_target_config_data_points_path = v;
    }
    static void SetTargetConfigStorage(const std::string& v)
    {
        auto& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.m_mutex_target_config);
        g.m_target_config_storage = v;
    }
    static std::string GetTargetConfigDataPointsUriPrefix()
    {
        return GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal();
    }
    // Passes a pointer to the member, so the shared helper Get can do the locking for each of the
    // size settings.
    static std::size_t GetValueSizeLimitExternalDb() { return Get(&DorskTirelGlobal::m_value_size_limit_externaldb); }
    static std::size_t GetValueSizeLimitRemoteFs() { return Get(&DorskTirelGlobal::m_value_size_limit_remotefs); }
    static std::size_t GetExternalDbKeyExpireTime() { return Get(&DorskTirelGlobal::m_externaldb_key_expire_time); }
    static void SetValueSizeLimitExternalDb(std::size_t v) { Set(&DorskTirelGlobal::m_value_size_limit_externaldb, v); }
    static void SetValueSizeLimitRemoteFs(std::size_t v) { Set(&DorskTirelGlobal::m_value_size_limit_remotefs, v); }
    static void SetExternalDbKeyExpireTime(std::size_t v) { Set(&DorskTirelGlobal::m_externaldb_key_expire_time, v); }
    // The mutex covers the copying of the pointer, not the object behind it. All callers share
    // that one object, so changing its fields while others read them is a data race; to change
    // settings, fill a new object and pass it to SetTirelDbConfiguration.
    static std::shared_ptr<TirelDbConfiguration> GetTirelDbConfiguration()
    {
        auto& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.m_mutex_target_config);
        return g.m_tirel_db_configuration;
    }
    // Swaps the whole object: callers still holding the earlier pointer keep the earlier settings
    // alive and go on seeing them. A null pointer is stored as it is and then returned by the
    // getter.
    static void SetTirelDbConfiguration(std::shared_ptr<TirelDbConfiguration> v)
    {
        auto& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.m_mutex_target_config);
        g.m_tirel_db_configuration = std::move(v);
    }

    /// The storage name, copied under the settings' mutex.
    std::string GetTargetConfigStorageInternal() const
    {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        return m_target_config_storage;
    }
    std::string GetTargetConfigDataPointsPathInternal() const
    {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        return m_target_config_data_points_path;
    }
    /// "dorsk.config://" + storage + data-points path (two separate copies under the mutex).
    std::string GetTargetConfigDataPointsUriPrefixInternal() const
    {
        std::string prefix = CONFIG_SCHEMA_PREFIX;
        // Each getter locks and unlocks by itself. The mutex is not recursive, so holding it here
        // around both calls would deadlock; without that, a setter can run between the two copies.
        prefix += GetTargetConfigStorageInternal();
        prefix += GetTargetConfigDataPointsPathInternal();
        return prefix;
    }
    /// The single settings object, made on first use.
    static DorskTirelGlobal& GetGlobalFactory()
    {
        // A function-local static is initialised once even when several threads arrive together,
        // and later calls return the same object.
        static DorskTirelGlobal global;
        return global;
    }

    // Writing is on and calculation is off until a setter says otherwise.
    std::atomic<bool> m_is_write_enabled{true};
    std::atomic<bool> m_is_calc_enabled{false};
    // Mutable so that the const getters can lock it. It guards the members declared below it,
    // which are public, so code that touches them directly must take this lock itself.
    mutable std::mutex m_mutex_target_config;
    std::string m_target_config_data_points_path{CONFIG_DATAPOINTS_PATH};
    std::string m_target_config_storage{CONFIG_STORAGE_REMOTE};
    std::size_t m_value_size_limit_externaldb = 0;
    std::size_t m_value_size_limit_remotefs = 0;
    std::size_t m_externaldb_key_expire_time = 0;
    // Starts with a default-filled object, so the getter returns non-null unless a caller has
    // stored null.
    std::shared_ptr<TirelDbConfiguration> m_tirel_db_configuration =
        std::make_shared<TirelDbConfiguration>();

private:
    DorskTirelGlobal() = default;
    // Takes a pointer to member, so one locked read serves all the size settings; the value is
    // copied out before the lock is released.
    static std::size_t Get(std::size_t DorskTirelGlobal::*field)
    {
        auto& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.m_mutex_target_config);
        return g.*field;
    }
    // Must not be called with the settings mutex already held, since locking a std::mutex twice on
    // one thread is undefined behaviour.
    static void Set(std::size_t DorskTirelGlobal::*field, std::size_t v)
    {
        auto& g = GetGlobalFactory();
        std::lock_guard<std::mutex> lock(g.m_mutex_target_config);
        g.*field = v;
    }
};

/// The registry of data-point providers. Thread-safe (one recursive mutex).
class DorskTirelProviderFactory
{
public:
    /// The registration name of the remote-file-system provider.
    static constexpr const char* remotefs_alias =
        "REMOTEFS-private-43ccc25b-7262-4712-9eb1-dfbf4ee70781";

    // The static functions forward to the single registry. The provider is taken by value and
    // moved on, which hands over the caller's reference without another count change.
    static void RegisterRegularDataPointProvider(std::size_t key,
                                                 std::shared_ptr<DorskTirelDataPointProvider> p)
    {
        GetFactory().RegisterRegularDataPointProviderInternal(key, std::move(p));
    }
    static void RegisterExternalDataPointProvider(const std::string& alias,
                                                  std::shared_ptr<DorskTirelDataPointProvider> p)
    {
        GetFactory().RegisterExternalDataPointProviderInternal(alias, std::move(p));
    }
    static void RegisterPubSubDataPointProvider(std::shared_ptr<DorskTirelDataPointProvider> p)
    {
        GetFactory().RegisterPubSubDataPointProviderInternal(std::move(p));
    }
    static void RegisterDirectoryProvider(std::shared_ptr<DorskTirelDirectoryProvider> p)
    {
        GetFactory().RegisterDirectoryProviderInternal(std::move(p));
    }
    static std::shared_ptr<DorskTirelDataPointProvider> GetRegularDataPointProvider(const network::uri& uri)
    {
        return GetFactory().GetRegularDataPointProviderInternal(uri);
    }
    // Looks up by alias text, whereas the regular lookup starts from a URI and its registration
    // uses a numeric key.
    static std::shared_ptr<DorskTirelDataPointProvider> GetExternalDataPointProvider(const std::string& alias)
    {
        return GetFactory().GetExternalDataPointProviderInternal(alias);
    }
    static std::shared_ptr<DorskTirelDataPointProvider> GetPubSubDataPointProvider()
    {
        return GetFactory().GetPubSubDataPointProviderInternal();
    }
    static std::shared_ptr<DorskTirelDirectoryProvider> GetDirectoryProvider()
    {
        return GetFactory().GetDirectoryProviderInternal();
    }
    // Providers are held by shared_ptr, so one that a caller still holds outlives its removal from
    // the registry.
    static void ClearAllDataPointProviders() { GetFactory().ClearAllDataPointProvidersInternal(); }
    /// A process-wide executor kept by the library.
    static boost::executors::executor& GetExecutor();
    static std::size_t Hash(const std::string& text);

    /// The single registry, made on first use.
    static DorskTirelProviderFactory& GetFactory()
    {
        // Built on the first call, with thread-safe initialisation, so registration from another
        // static initialiser does not depend on the order of source files.
        static DorskTirelProviderFactory factory;
        return factory;
    }

    /// The regular provider for \p uri; \throws DorskTirelStorageError when none is registered
    /// (the first use registers the process's store, see DorskTirelFactory).
    std::shared_ptr<DorskTirelDataPointProvider> GetRegularDataPointProviderInternal(const network::uri& uri);
    /// The external provider of \p alias; \throws DorskTirelStorageError when none is registered.
    std::shared_ptr<DorskTirelDataPointProvider> GetExternalDataPointProviderInternal(const std::string& alias);
    void RegisterRegularDataPointProviderInternal(std::size_t key, std::shared_ptr<DorskTirelDataPointProvider> p);
    void RegisterExternalDataPointProviderInternal(const std::string& alias, std::shared_ptr<DorskTirelDataPointProvider> p);
    void RegisterPubSubDataPointProviderInternal(std::shared_ptr<DorskTirelDataPointProvider> p);
    void RegisterDirectoryProviderInternal(std::shared_ptr<DorskTirelDirectoryProvider> p);
    std::shared_ptr<DorskTirelDataPointProvider> GetPubSubDataPointProviderInternal();
    std::shared_ptr<DorskTirelDirectoryProvider> GetDirectoryProviderInternal();
    void ClearAllDataPointProvidersInternal();

private:
    // Private, so code outside the class cannot make a second registry and has to go through
    // GetFactory.
    DorskTirelProviderFactory() = default;
    // Recursive, so a member that already holds it can call another member that locks it on the
    // same thread; a plain mutex would deadlock there.
    std::recursive_mutex m_mutex_factory;
    // A multimap accepts several providers under one key: inserting adds an entry and does not
    // replace the earlier one, equal keys stay in insertion order, and erasing by key removes them
    // all.
    std::multimap<std::size_t, std::shared_ptr<DorskTirelDataPointProvider>> m_regular_data_point_providers;
    // Same rules for repeated keys, but ordered by the alias text, so aliases differing in case
    // are different entries.
    std::multimap<std::string, std::shared_ptr<DorskTirelDataPointProvider>> m_external_data_point_providers;
    // A single slot, unlike the maps above, and null until a provider is registered.
    std::shared_ptr<DorskTirelDataPointProvider> m_pub_sub_data_provider;
    std::shared_ptr<DorskTirelDirectoryProvider> m_directory_provider;
};

} // namespace vexa::tirel

#endif // DORSKSRV_TIREL_DORSKTIRELGLOBAL_HPP
