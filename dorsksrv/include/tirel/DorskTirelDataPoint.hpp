// A typed online-database data point: metadata, write path, storage routes and read path.
#ifndef DORSKSRV_TIREL_DORSKTIRELDATAPOINT_HPP
#define DORSKSRV_TIREL_DORSKTIRELDATAPOINT_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskTirelDataPointProvider.hpp>
#include <dorsk/DorskTirelSerializationUtil.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <error/DorskExceptions.hpp>
#include <meta/DorskTirelDataPointInfo.hpp>
#include <meta/MdTirel.hpp>
#include <tirel/DorskTirelDpValue.hpp>
#include <tirel/DorskTirelGlobal.hpp>
#include <tirel/DorskTirelValueBytes.hpp>

namespace vexa::tirel {

/// Polymorphic base of every data point.
class DorskTirelTypedDataBase
{
public:
    explicit DorskTirelTypedDataBase(network::uri uri) : m_uri(std::move(uri)) {}
    /// The point's basic data type.
    virtual vexa::common::DorskBasicDataType GetType() const = 0;
    /// Stores the current value again with \p quality.
    virtual void SetQuality(DorskTirelDpQuality quality) = 0;
    virtual ~DorskTirelTypedDataBase() = default;

    network::uri GetUri() const { return m_uri; }

protected:
    const network::uri m_uri;
};

/// A typed data point. Made only by the providers and always owned by a shared pointer. Reads of
/// one point are serialised (m_read_mutex), writes too (m_write_mutex); a read and a write may
/// run at once. Lock order: read, write, cache, then the settings' mutex. Every operation runs
/// on the caller's thread.
template <class T>
class DorskTirelDataPoint : public DorskTirelTypedDataBase
{
public:
    using MetadataType = vexa::config::classes::meta::MdTirel<T>;
    using InfoType = vexa::config::classes::DorskTirelDataPointInfo;

    /// Called by the providers only.
    DorskTirelDataPoint(const network::uri& uri, std::shared_ptr<DorskTirelDataPointProvider> provider,
                        vexa::common::DorskBasicDataType type, log4cplus::Logger logger)
        : DorskTirelTypedDataBase(uri), m_data_point_provider(std::move(provider)),
          m_logger(std::move(logger)), m_announcement_channel(uri.string()), m_type(type)
    {
    }

    vexa::common::DorskBasicDataType GetType() const override { return m_type; }
    void SetQuality(DorskTirelDpQuality quality) override
    {
        T value = ReadValue(false)->GetValue();
        WriteValue(value, DorskTirelUtil::Now(), quality, false, nullptr, nullptr);
    }
    /// Lets the next write skip its permission and constraint checks (for the component that
    /// builds points).
    void SetSkipWriteChecks(bool skip) { m_skip_write_checks.store(skip); }

    // ---- write path ----------------------------------------------------------------------

    /// Stores \p value with its time and quality and announces it unless
    /// \p is_disable_publishing. A non-null \p overridden_server_alias replaces the point's
    /// server alias ("" for the default store); a non-null size limit replaces the configured
    /// remote-file-system limit. \throws DorskTirelWriteDisabledException,
    /// DorskTirelIllegalOperationException (calculated point, calculation disabled),
    /// DorskTirelDpConstraintsException or DorskTirelException (metadata refusal) before
    /// anything is stored; store failures as DorskTirelStorageError.
    void WriteValue(const T& value, std::int64_t timestamp, DorskTirelDpQuality quality,
                    bool is_disable_publishing, const std::string* overridden_server_alias = nullptr,
                    const std::size_t* overriden_value_size_limit_remotefs = nullptr)
    {
        Write(value, timestamp, quality, is_disable_publishing, overridden_server_alias,
              overriden_value_size_limit_remotefs, false);
    }
    /// WriteValue with quality OK and no overrides.
    void WriteValue(const T& value, std::int64_t timestamp, bool is_disable_publishing = false)
    {
        WriteValue(value, timestamp, DorskTirelDpQuality::OK, is_disable_publishing, nullptr,
                   nullptr);
    }

    /// \throws DorskTirelWriteDisabledException, or DorskTirelIllegalOperationException for a
    /// calculated point while calculation is disabled.
    void CheckWritePermission() const
    {
        if (!DorskTirelGlobal::IsWriteEnabled()) {
            DORSK_THROW(DorskTirelWriteDisabledException);
        }
        std::string formula;
        try {
            formula = GetMetadata()->get_formula();
        } catch (const vexa::config::DorskPathNotFound&) {
            LOG4CPLUS_TRACE(m_logger, "Could not obtain formula from meta data for data point uri: "
                                          << m_uri.string() << ". Formula is considered empty.");
        } catch (const std::exception& e) {
            RaiseMetadataFailure(e, __LINE__, "CheckWritePermission");
        }
        if (!formula.empty() && !DorskTirelGlobal::IsCalcEnabled()) {
            DORSK_THROW(DorskTirelIllegalOperationException);
        }
    }

    /// \throws DorskTirelDpConstraintsException (limits, size) or DorskTirelException (another
    /// refusal of the metadata, such as a value outside the allowed set).
    void CheckConstraints(const T& value) const
    {
        try {
            GetMetadata()->validate(value);
        } catch (const vexa::config::DorskConfigLimitOutOfBoundsException&) {
            DORSK_THROW(DorskTirelDpConstraintsException, m_uri.string());
        } catch (const vexa::config::DorskConfigException& e) {
            std::string message = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_ERROR(m_logger, message);
            DORSK_THROW(DorskTirelException, message);
        }
    }

    void WriteValueWithCalcNodeEvaluation(const std::string& server_alias, const void* value_ptr,
                                          std::size_t value_size_bytes, std::int64_t timestamp,
                                          DorskTirelDpQuality quality, bool is_disable_publishing,
                                          const std::size_t* overriden_value_size_limit_remotefs,
                                          bool only_if_none = false)
    {
        ExpirePolicy policy;
        policy.expire_new = true;
        policy.expire_new_time_ms = DorskTirelGlobal::DEFAULT_NEW_KEYS_EXPIRE_TIME_MS;
        Route(" WITH calc node quality evaluation", policy, server_alias, value_ptr,
              value_size_bytes, timestamp, quality, is_disable_publishing,
              overriden_value_size_limit_remotefs, only_if_none);
    }
    void WriteValueWithoutCalcNodeEvaluation(const std::string& server_alias, const void* value_ptr,
                                             std::size_t value_size_bytes, std::int64_t timestamp,
                                             DorskTirelDpQuality quality, bool is_disable_publishing,
                                             const std::size_t* overriden_value_size_limit_remotefs,
                                             bool only_if_none = false)
    {
        ExpirePolicy policy;
        policy.expire_old = true;
        policy.expire_old_time_ms = DorskTirelGlobal::GetExternalDbKeyExpireTime();
        Route(" with NO calc node quality evaluation", policy, server_alias, value_ptr,
              value_size_bytes, timestamp, quality, is_disable_publishing,
              overriden_value_size_limit_remotefs, only_if_none);
    }

    // ---- storage routes ------------------------------------------------------------------

    /// With \p only_if_none the record is stored only while the point has none (see Write).
    void WriteValueToRemoteFileSystem(const std::string& data_key, const void* value_ptr,
                                      std::size_t value_size_bytes, std::int64_t timestamp,
                                      DorskTirelDpQuality quality, bool is_disable_publishing,
                                      bool only_if_none = false)
    {
        LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: "
                                      << m_uri.string() << " under key " << data_key
                                      << " to remote file system ");
        auto provider = m_data_point_provider->GetExternalProvider(DorskTirelProviderFactory::remotefs_alias);
        const auto type = GetMetadata()->getType();
        auto serialized = DorskTirelSerializationUtil::SerializeValue(type, value_ptr, value_size_bytes);
        provider->StoreSliced(m_uri, data_key, serialized->getBuffer(), serialized->getSize(), 0,
                              ExpirePolicy{});
        LOG4CPLUS_TRACE(m_logger, "Writing data location value to default data source "
                                      << "for data point uri: " << m_uri.string() << " under key "
                                      << data_key);
        const std::string trace = TraceContext();
        const bool stored =
            StoreLocation(data_key, timestamp, quality, type, DorskTirelDataLocation::REMOTEFS,
                          trace, 0, only_if_none);
        // The record now points at the new file: let the earlier ones go, or the folder grows
        // with every write.
        ExpirePolicy expire_old;
        expire_old.expire_old = true;
        provider->ExpireOldSliced(m_uri, expire_old);
        LOG4CPLUS_TRACE(m_logger, "Publishing data location value for data point uri: "
                                      << m_uri.string()
                                      << " to announcement channel: " << m_uri.string());
        if (is_disable_publishing || !stored) {
            return;
        }
        PublishLocation(type, data_key, timestamp, quality, DorskTirelDataLocation::REMOTEFS, trace, 0);
    }

    void WriteValueToExt(const std::string& server_alias, const std::string& data_key,
                         const void* value_ptr, std::size_t value_size_bytes, std::int64_t timestamp,
                         DorskTirelDpQuality quality, bool is_disable_publishing,
                         const ExpirePolicy& expire_policy, bool only_if_none = false)
    {
        LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: "
                                      << m_uri.string() << " under key " << data_key
                                      << " to external server alias: " << server_alias);
        auto provider = m_data_point_provider->GetExternalProvider(server_alias);
        const auto type = GetMetadata()->getType();
        LOG4CPLUS_TRACE(m_logger, "Serializing raw value for data point uri: " << m_uri.string());
        auto start = std::chrono::system_clock::now();
        auto serialized = DorskTirelSerializationUtil::SerializeValue(type, value_ptr, value_size_bytes);
        auto end = std::chrono::system_clock::now();
        LOG4CPLUS_TRACE(m_logger, "Finished serializing raw value for data point uri: "
                                      << m_uri.string() << " Serialization time(ms):"
                                      << std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000);
        LOG4CPLUS_TRACE(m_logger, "Writing raw values (slices) for data point uri: " << m_uri.string());
        const int slices = provider->StoreSliced(m_uri, data_key, serialized->getBuffer(),
                                                 serialized->getSize(),
                                                 DorskTirelGlobal::GetValueSizeLimitExternalDb(),
                                                 expire_policy);
        LOG4CPLUS_TRACE(m_logger, "Written raw value for data point uri: "
                                      << m_uri.string() << " under key " << data_key
                                      << " with num of slices " << slices
                                      << " to server alias:" << server_alias);
        LOG4CPLUS_TRACE(m_logger, "Obtaining lock for data point uri: " << m_uri.string());
        const std::string lock_id = m_data_point_provider->Lock(m_uri, 30, 30);
        LOG4CPLUS_TRACE(m_logger, "Lock for data point uri: " << m_uri.string()
                                                              << " Obtained. Lock id: " << lock_id);
        try {
            LOG4CPLUS_TRACE(m_logger, "Expiring old raw values for data point uri: " << m_uri.string());
            provider->ExpireOldSliced(m_uri, expire_policy);
            const std::string location_key =
                DorskTirelUtil::ConstructDataLocationKey(server_alias, data_key);
            const std::string trace = TraceContext();
            LOG4CPLUS_TRACE(m_logger, "Writing data location to default data source "
                                          << " for data point uri: " << m_uri.string()
                                          << " under key " << location_key);
            const bool stored =
                StoreLocation(location_key, timestamp, quality, type,
                              DorskTirelDataLocation::EXTERNALDB, trace, slices, only_if_none);
            LOG4CPLUS_TRACE(m_logger, "Unlocking " << " for data point uri: " << m_uri.string()
                                                   << " under key " << location_key);
            if (!m_data_point_provider->Unlock(m_uri, lock_id)) {
                LOG4CPLUS_WARN(m_logger, "Unlocking " << " for data point uri: " << m_uri.string()
                                                      << " failed with lock id:" << lock_id);
            }
            LOG4CPLUS_TRACE(m_logger, "Publishing data location value: "
                                          << location_key << " and num of slices: " << slices
                                          << " for data point uri: " << m_uri.string()
                                          << " to announcement channel: " << m_uri.string());
            if (is_disable_publishing || !stored) {
                return;
            }
            PublishLocation(type, location_key, timestamp, quality,
                            DorskTirelDataLocation::EXTERNALDB, trace, slices);
        } catch (...) {
            m_data_point_provider->Unlock(m_uri, lock_id);
            throw;
        }
    }

    // ---- read path -----------------------------------------------------------------------

    /// The stored value record. With \p check_bad_quality, a value of quality SUSPECT or BAD is
    /// thrown as DorskTirelDpQualityWithValueException carrying the value. A point without a
    /// stored value gets its metadata's default stored with quality BAD (unannounced), so that
    /// nobody mistakes it for a measured value; only while it still has none, so that a value
    /// that another process stores between the two is kept, and read.
    std::shared_ptr<DorskTirelDpValue<T>> ReadValue(bool check_bad_quality)
    {
        std::lock_guard<std::mutex> lock(m_read_mutex);
        LOG4CPLUS_TRACE(m_logger, "Reading value for data point uri: " << m_uri.string());
        std::shared_ptr<DorskTirelDpValueBase> record;
        try {
            record = m_data_point_provider->ReadDataPointValue(m_uri);
        } catch (const DorskTirelDpUndefinedException&) {
            LOG4CPLUS_WARN(m_logger, "Value for data point uri: "
                                         << m_uri.string()
                                         << " is missing in data point provider. Writing default "
                                            "value  and return default value");
            const auto now = DorskTirelUtil::Now();
            const T value = GetMetadata()->get_default_value();
            Write(value, now, DorskTirelDpQuality::BAD, true, nullptr, nullptr, true);
            record = m_data_point_provider->ReadDataPointValue(m_uri);
        }
        const auto location = record->GetDataLocation();
        if (m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            std::string name;
            try {
                name = DorskTirelSerializationUtil::ToLocationStr(location);
            } catch (const DorskTirelException&) {
                name = "UNKNOWN";
            }
            LOG4CPLUS_TRACE(m_logger, "Value for data point uri: "
                                          << m_uri.string() << " is in location:" << name
                                          << " and its dorsk basic type id is: "
                                          << static_cast<int>(record->GetType()));
        }
        std::shared_ptr<DorskTirelDpValue<T>> result;
        switch (location) {
        case DorskTirelDataLocation::VALUE:
            result = std::dynamic_pointer_cast<DorskTirelDpValue<T>>(record);
            if (!result) {
                LOG4CPLUS_ERROR(m_logger, "Dynamic casting for data point uri: " << m_uri.string() << " Failed");
                DORSK_THROW(DorskTirelInvalidTypeException);
            }
            break;
        case DorskTirelDataLocation::REMOTEFS: {
            auto decoded = ReadValueFromRemoteFileSystem(record->GetDataLocationKey());
            result = GetDataPointValueFromRaw(location, decoded, record->GetTimestamp(),
                                              record->GetQuality(), record->GetNumberOfSlices());
            break;
        }
        case DorskTirelDataLocation::EXTERNALDB: {
            auto decoded = ReadValueFromExt(record->GetDataLocationKey(), record->GetNumberOfSlices());
            result = GetDataPointValueFromRaw(location, decoded, record->GetTimestamp(),
                                              record->GetQuality(), record->GetNumberOfSlices());
            break;
        }
        default: {
            std::string message = "Data location unknown for data point uri:" + m_uri.string();
            LOG4CPLUS_ERROR(m_logger, message);
            DORSK_THROW(DorskTirelException, message);
        }
        }
        // Exactly SUSPECT and BAD are refused; a byte outside the three known values is returned.
        const auto quality = result->GetQuality();
        if (check_bad_quality &&
            (quality == DorskTirelDpQuality::SUSPECT || quality == DorskTirelDpQuality::BAD)) {
            DORSK_THROW(DorskTirelDpQualityWithValueException<T>, m_uri.string(),
                        std::make_shared<T>(result->GetValue()));
        }
        return result;
    }

    DeserializedDpValue ReadValueFromRemoteFileSystem(const std::string& data_location_key) const
    {
        LOG4CPLUS_TRACE(m_logger, "Reading value for data point uri: "
                                      << m_uri.string() << " under key " << data_location_key
                                      << " from remote file system location");
        auto provider = m_data_point_provider->GetExternalProvider(DorskTirelProviderFactory::remotefs_alias);
        std::string bytes = provider->ReadSliced(m_uri, data_location_key, 0);
        return DorskTirelSerializationUtil::DeserializeValue(bytes.data(), bytes.size(),
                                                             GetMetadata()->getType());
    }

    DeserializedDpValue ReadValueFromExt(const std::string& data_location_key,
                                         std::int32_t num_of_slices) const
    {
        const std::string alias = DorskTirelUtil::GetServerAliasFromDataLocationKey(data_location_key);
        LOG4CPLUS_TRACE(m_logger, "Reading raw value from ext. data source for  data point uri: "
                                      << m_uri.string() << " from server alias: " << alias);
        auto provider = m_data_point_provider->GetExternalProvider(alias);
        const std::string key = DorskTirelUtil::GetDataKeyFromDataLocationKey(data_location_key);
        LOG4CPLUS_TRACE(m_logger, "Reading value for data point uri: "
                                      << m_uri.string() << " under key " << key
                                      << " and num of slices " << num_of_slices
                                      << " from server alias: " << alias);
        std::string bytes = provider->ReadSliced(m_uri, key, num_of_slices);
        return DorskTirelSerializationUtil::DeserializeValue(bytes.data(), bytes.size(),
                                                             GetMetadata()->getType());
    }

    std::shared_ptr<DorskTirelDpValue<T>>
    GetDataPointValueFromRaw(DorskTirelDataLocation location, DeserializedDpValue& deserialized,
                             std::int64_t timestamp, DorskTirelDpQuality quality,
                             std::int32_t num_of_slices) const
    {
        LOG4CPLUS_TRACE(m_logger, "Get data point value from raw for data point uri: " << m_uri.string());
        auto fresh = DorskTirelDataPointValueUtil::CreateDefaultDataPointValue(GetMetadata()->getType());
        LOG4CPLUS_TRACE(m_logger, "Writing deserialized data point value into data point for data point uri: "
                                      << m_uri.string());
        deserialized.timestamp = timestamp;
        deserialized.quality = quality;
        deserialized.data_location = location;
        deserialized.data_location_key.clear();
        deserialized.trace.clear();
        DorskTirelDataPointValueUtil::WriteDataPointValue(fresh, deserialized, num_of_slices, true);
        auto typed = std::dynamic_pointer_cast<DorskTirelDpValue<T>>(fresh);
        if (!typed) {
            LOG4CPLUS_ERROR(m_logger, "Dynamic casting for data point uri: " << m_uri.string() << " failed");
            DORSK_THROW(DorskTirelInvalidTypeException);
        }
        return typed;
    }

    // ---- metadata and information ----------------------------------------------------------

    /// The point's metadata, fetched from the configuration service once and kept.
    /// \throws DorskTirelDpUndefinedException when the point has no configuration,
    /// DorskTirelStorageError for any other failure; nothing is kept then.
    std::shared_ptr<MetadataType> GetMetadata() const
    {
        std::lock_guard<std::mutex> lock(m_cache_mutex);
        if (m_cached_metadata) {
            return m_cached_metadata;
        }
        try {
            network::uri path(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() +
                              std::string(m_uri.path()));
            LOG4CPLUS_TRACE(m_logger, "Retrieving configuration data  " << path.string()
                                                                        << " for data point uri: "
                                                                        << m_uri.string());
            auto info = m_cached_data_point_info;
            if (!info) {
                info = std::dynamic_pointer_cast<InfoType>(m_data_point_provider->RetrieveConfig(
                    path, DorskTirelGlobal::CONFIG_LATEST_VERSION));
                m_cached_data_point_info = info; // kept as GetDataPointInfo keeps it: read once
            }
            if (info) {
                const std::string name = info->get_metaDataInstanceName();
                LOG4CPLUS_TRACE(m_logger, "Retrieving metadata " << name << " for data point uri: "
                                                                 << m_uri.string());
                auto metadata = m_data_point_provider->RetrieveMetadata(
                    DorskTirelGlobal::GetTargetConfigStorage(), name,
                    DorskTirelGlobal::CONFIG_LATEST_VERSION);
                auto typed = std::dynamic_pointer_cast<MetadataType>(metadata);
                if (!typed) {
                    LOG4CPLUS_ERROR(m_logger, "Casting meta data to the correct type failed for data point: "
                                                  << m_uri.string());
                    DORSK_THROW(DorskTirelInvalidTypeException);
                }
                m_cached_metadata = typed;
                return typed;
            }
        } catch (const std::exception&) {
            RaiseConfigurationFailure(__LINE__, "GetMetadata");
        }
        // A node of another class at the configuration path names no metadata instance: the
        // point is as undefined as one without configuration.
        DORSK_THROW(DorskTirelDpUndefinedException, m_uri.string());
    }

    /// The point's information record, fetched once and kept; empty when the configuration
    /// service holds a node of another class (asked again next time).
    std::shared_ptr<InfoType> GetDataPointInfo()
    {
        std::lock_guard<std::mutex> lock(m_cache_mutex);
        if (m_cached_data_point_info) {
            return m_cached_data_point_info;
        }
        try {
            network::uri path(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() +
                              std::string(m_uri.path()));
            LOG4CPLUS_TRACE(m_logger, "Retrieving configuration data  " << path.string()
                                                                        << " for data point uri: "
                                                                        << m_uri.string());
            m_cached_data_point_info = std::dynamic_pointer_cast<InfoType>(
                m_data_point_provider->RetrieveConfig(path, DorskTirelGlobal::CONFIG_LATEST_VERSION));
            return m_cached_data_point_info;
        } catch (const std::exception&) {
            RaiseConfigurationFailure(__LINE__, "GetDataPointInfo");
        }
    }

    /// The metadata's quality expression, or "" when it has none.
    std::string GetQualityExpression() const
    {
        try {
            return GetMetadata()->get_qualityExpression();
        } catch (const vexa::config::DorskPathNotFound&) {
            LOG4CPLUS_TRACE(m_logger, "Could not obtain quality expression from meta data for data point uri: "
                                          << m_uri.string() << ". Will be empty");
            return std::string();
        } catch (const std::exception& e) {
            RaiseMetadataFailure(e, __LINE__, "GetQualityExpression");
        }
    }

private:
    /// Raises, from the handler of a failed read of the point's metadata by a write, what that
    /// failure means for the write: a DorskTirelException "Unknown error occurred " + \p e's text,
    /// logged at ERROR; but a failure of the store itself (IsStoreFailure) goes on as it is,
    /// logged at DEBUG, for the caller to report (a writer that tries again while the store is
    /// away reports the whole run of failures once). \p line and \p function locate the raise.
    [[noreturn]] void RaiseMetadataFailure(const std::exception& e, unsigned line,
                                           const char* function) const
    {
        const std::string message = std::string("Unknown error occurred ") + e.what();
        if (IsStoreFailure(std::current_exception())) {
            LOG4CPLUS_DEBUG(m_logger, message);
            throw;
        }
        LOG4CPLUS_ERROR(m_logger, message);
        Raise(DorskTirelException(message), line, function);
    }

    /// Raises, from the handler of a failed read of the point's configuration (its information
    /// record or its metadata), what that failure means for the point: the point is undefined
    /// when the configuration service has nothing at the path (a TRACE line), a storage error
    /// with the service's reason otherwise (an ERROR line). A failure of the store itself (locked,
    /// busy, away) is logged at DEBUG only: the storage error carries it to the caller, who
    /// reports it, and a writer that tries again while the store is away reports the whole run of
    /// failures once rather than each try. \p line and \p function locate the raise in the
    /// operation that failed.
    [[noreturn]] void RaiseConfigurationFailure(unsigned line, const char* function) const
    {
        try {
            throw;
        } catch (const vexa::config::DorskPathNotFound& e) {
            LOG4CPLUS_TRACE(m_logger, "Configuration not found: " << e.what());
            Raise(DorskTirelDpUndefinedException(m_uri.string()), line, function);
        } catch (const vexa::config::DorskConfigStoreException& e) {
            // Recorded as the storage error the read raises; in code one of the store, which
            // every caller can tell from a refusal (IsStoreFailure).
            const std::string message = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_DEBUG(m_logger, message);
            Raise(DorskTirelStoreError(message), line, function);
        } catch (const DorskTirelStoreError& e) {
            LOG4CPLUS_DEBUG(m_logger, "Unknown error occurred " << e.what());
            throw;
        } catch (const vexa::config::DorskConfigException& e) {
            const std::string message = std::string("Unexpected config exception occurred: ") + e.what();
            LOG4CPLUS_ERROR(m_logger, message);
            Raise(DorskTirelStorageError(message), line, function);
        } catch (const std::exception& e) {
            const std::string message = std::string("Unknown error occurred ") + e.what();
            LOG4CPLUS_ERROR(m_logger, message);
            Raise(DorskTirelStorageError(message), line, function);
        }
    }

    /// Throws \p raised as DORSK_THROW would at \p line of \p function.
    template <class E> [[noreturn]] static void Raise(E raised, unsigned line, const char* function)
    {
        vexa::error::detail::Locate(raised, __FILE__, function, line);
        throw raised;
    }

    /// WriteValue; with \p only_if_none the value record is stored only while the point has
    /// none (in one step of the store), so that a value another process stores meanwhile stays.
    void Write(const T& value, std::int64_t timestamp, DorskTirelDpQuality quality,
               bool is_disable_publishing, const std::string* overridden_server_alias,
               const std::size_t* overriden_value_size_limit_remotefs, bool only_if_none)
    {
        std::lock_guard<std::mutex> lock(m_write_mutex);
        // The skip flag lasts one write whatever its outcome, so that a failed write never lets
        // the next one pass unchecked.
        struct ClearSkip
        {
            std::atomic<bool>& flag;
            ~ClearSkip() { flag.store(false); }
        } clear_skip{m_skip_write_checks};

        LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << m_uri.string());
        if (!DorskTirelGlobal::IsWriteEnabled()) {
            DORSK_THROW(DorskTirelWriteDisabledException);
        }
        const bool skip = m_skip_write_checks.load();
        if (!skip) {
            CheckWritePermission();
            CheckConstraints(value);
        }
        DorskTirelValueBytes<T> bytes(value);
        const std::string quality_expression = GetQualityExpression();
        std::string alias;
        if (overridden_server_alias) {
            alias = *overridden_server_alias;
        } else {
            auto info = GetDataPointInfo();
            if (!info) {
                std::string message = "No information record for data point uri: " + m_uri.string();
                LOG4CPLUS_ERROR(m_logger, message);
                DORSK_THROW(DorskTirelException, message);
            }
            try {
                alias = info->getValueInternal("serverAlias", std::string());
            } catch (const vexa::config::DorskPathNotFound&) {
                alias = vexa::config::MdBase<std::string>().get_default_value();
            }
        }
        LOG4CPLUS_TRACE(m_logger, "Server alias is " << alias << " and was overridden: "
                                                     << (overridden_server_alias ? "1" : "0")
                                                     << " for data point uri: " << m_uri.string());
        if (!quality_expression.empty() && !m_skip_write_checks.load()) {
            WriteValueWithCalcNodeEvaluation(alias, bytes.data(), bytes.size(), timestamp, quality,
                                             is_disable_publishing,
                                             overriden_value_size_limit_remotefs, only_if_none);
        } else {
            WriteValueWithoutCalcNodeEvaluation(alias, bytes.data(), bytes.size(), timestamp,
                                                quality, is_disable_publishing,
                                                overriden_value_size_limit_remotefs, only_if_none);
        }
    }

    void Route(const char* suffix, const ExpirePolicy& policy, const std::string& server_alias,
               const void* value_ptr, std::size_t value_size_bytes, std::int64_t timestamp,
               DorskTirelDpQuality quality, bool is_disable_publishing,
               const std::size_t* overriden_value_size_limit_remotefs, bool only_if_none)
    {
        LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << m_uri.string() << suffix);
        const std::size_t limit = overriden_value_size_limit_remotefs
                                      ? *overriden_value_size_limit_remotefs
                                      : DorskTirelGlobal::GetValueSizeLimitRemoteFs();
        if (!server_alias.empty()) {
            WriteValueToExt(server_alias, DorskTirelUtil::NewUUID(), value_ptr, value_size_bytes,
                            timestamp, quality, is_disable_publishing, policy, only_if_none);
            return;
        }
        if (limit != 0 && value_size_bytes > limit) {
            WriteValueToRemoteFileSystem(DorskTirelUtil::NewUUID(), value_ptr, value_size_bytes,
                                         timestamp, quality, is_disable_publishing, only_if_none);
            return;
        }
        LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << m_uri.string()
                                                                       << " to default data source");
        const std::string trace = TraceContext();
        const auto type = GetMetadata()->getType();
        if (!only_if_none) {
            m_data_point_provider->StoreValue(m_uri, type, value_ptr, value_size_bytes, timestamp,
                                              quality, DorskTirelDataLocation::VALUE, trace, policy);
        } else if (!m_data_point_provider->StoreValueIfNone(m_uri, type, value_ptr, value_size_bytes,
                                                            timestamp, quality,
                                                            DorskTirelDataLocation::VALUE, trace,
                                                            policy)) {
            LOG4CPLUS_TRACE(m_logger, "Data point uri: " << m_uri.string()
                                                         << " has a value already; not replaced");
            return;
        }
        if (is_disable_publishing) {
            return;
        }
        std::unique_ptr<epics::pvData::ByteBuffer> message;
        if (!NotificationOnly()) {
            LOG4CPLUS_TRACE(m_logger, "Publishing data point value for data point uri: "
                                          << m_uri.string()
                                          << " to announcement channel: " << m_uri.string());
            message = DorskTirelSerializationUtil::SerializePublishMessage(
                DorskTirelPublishMessageType::VALUE, type, value_ptr, value_size_bytes, timestamp,
                quality, DorskTirelDataLocation::VALUE, trace);
        } else {
            LOG4CPLUS_TRACE(m_logger, "Publishing data point value NOTIFICATION for data point uri: "
                                          << m_uri.string()
                                          << " to announcement channel: " << m_uri.string());
            message = Notification(type, timestamp, quality, DorskTirelDataLocation::VALUE, trace);
        }
        DorskTirelUtil::PublishMessage(*m_data_point_provider, m_announcement_channel,
                                       message->getBuffer(), message->getSize(), m_logger);
    }

    /// Stores the record naming a value kept elsewhere; false when \p only_if_none and the point
    /// has a record already (left as it is).
    bool StoreLocation(const std::string& key, std::int64_t timestamp, DorskTirelDpQuality quality,
                       vexa::common::DorskBasicDataType type, DorskTirelDataLocation location,
                       const std::string& trace, int slices, bool only_if_none)
    {
        if (!only_if_none) {
            m_data_point_provider->StoreDataLocation(m_uri, key, timestamp, quality, type, location,
                                                     trace, slices);
            return true;
        }
        if (m_data_point_provider->StoreDataLocationIfNone(m_uri, key, timestamp, quality, type,
                                                           location, trace, slices)) {
            return true;
        }
        LOG4CPLUS_TRACE(m_logger, "Data point uri: " << m_uri.string()
                                                     << " has a value already; not replaced");
        return false;
    }

    void PublishLocation(vexa::common::DorskBasicDataType type, const std::string& key,
                         std::int64_t timestamp, DorskTirelDpQuality quality,
                         DorskTirelDataLocation location, const std::string& trace, int slices)
    {
        std::unique_ptr<epics::pvData::ByteBuffer> message;
        if (!NotificationOnly()) {
            // The announcement carries the written quality, as the stored record does.
            message = DorskTirelSerializationUtil::SerializePublishMessageWithNumOfSlices(
                DorskTirelPublishMessageType::VALUE, vexa::common::STRING, key.data(), key.size(),
                timestamp, quality, location, trace, slices);
        } else {
            message = Notification(type, timestamp, quality, location, trace);
        }
        DorskTirelUtil::PublishMessage(*m_data_point_provider, m_announcement_channel,
                                       message->getBuffer(), message->getSize(), m_logger);
    }

    std::unique_ptr<epics::pvData::ByteBuffer> Notification(vexa::common::DorskBasicDataType type,
                                                            std::int64_t timestamp,
                                                            DorskTirelDpQuality quality,
                                                            DorskTirelDataLocation location,
                                                            const std::string& trace)
    {
        const char zero = 0;
        return DorskTirelSerializationUtil::SerializePublishMessage(
            DorskTirelPublishMessageType::NOTIFICATION, type, &zero, 1, timestamp, quality,
            location, trace);
    }

    bool NotificationOnly()
    {
        auto info = GetDataPointInfo();
        return info && info->get_isSubscriptionNotificationOnly();
    }

    std::string TraceContext() const
    {
        std::string trace = DorskTirelUtil::CreateChildSpanContextIfActiveSpan(
            DorskTirelGlobal::TRACE_WRITE_OPERATION_NAME, std::string(m_uri.path()),
            DorskTirelGlobal::SPAN_KIND_PUBLISHER);
        if (trace.empty()) {
            LOG4CPLUS_TRACE(m_logger, "No tracing context was created for data point uri: " << m_uri.string());
        }
        return trace;
    }

    std::shared_ptr<DorskTirelDataPointProvider> m_data_point_provider;
    mutable std::shared_ptr<MetadataType> m_cached_metadata;
    log4cplus::Logger m_logger;
    mutable std::shared_ptr<InfoType> m_cached_data_point_info;
    std::atomic<bool> m_skip_write_checks{false};
    std::mutex m_write_mutex;
    std::mutex m_read_mutex;
    mutable std::mutex m_cache_mutex;
    std::string m_announcement_channel;
    vexa::common::DorskBasicDataType m_type;
};

} // namespace vexa::tirel

#endif // DORSKSRV_TIREL_DORSKTIRELDATAPOINT_HPP
