// The online-database client: creation and lookup of typed data points.
#ifndef DORSKSRV_TIREL_DORSKTIREL_HPP
#define DORSKSRV_TIREL_DORSKTIREL_HPP

#include <exception>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <dorsk/DorskTirelFactory.hpp>
#include <tirel/DorskTirelCyclic.hpp>
#include <tirel/DorskTirelDataPoint.hpp>

namespace vexa::tirel {

/// The name of the default metadata instance for values of type T.
template <class T>
std::string GetDefaultMetaDataInstanceName();
template <>
inline std::string GetDefaultMetaDataInstanceName<double>() { return DorskTirelGlobal::MDI_DOUBLE; }
template <>
inline std::string GetDefaultMetaDataInstanceName<std::string>() { return DorskTirelGlobal::MDI_STRING; }
template <>
inline std::string GetDefaultMetaDataInstanceName<bool>() { return DorskTirelGlobal::MDI_BOOLEAN; }
template <>
inline std::string GetDefaultMetaDataInstanceName<std::vector<double>>() { return DorskTirelGlobal::MDI_VECTOR_DOUBLE; }
template <>
inline std::string GetDefaultMetaDataInstanceName<std::vector<int>>() { return DorskTirelGlobal::MDI_VECTOR_INT32; }
template <>
inline std::string GetDefaultMetaDataInstanceName<std::vector<std::string>>() { return DorskTirelGlobal::MDI_VECTOR_STRING; }

/// The process's online-database client (from DorskTirelFactory). Its operations take no lock
/// of their own and may be called from any thread.
class DorskTirel
{
public:
    static constexpr std::int32_t EXTERNALDB_KEY_EXPIRE_TIME_MS = 1000;

    /// Called by DorskTirelFactory only.
    DorskTirel(log4cplus::Logger logger,
               std::shared_ptr<const vexa::config::classes::DorskTirelConfigClass> configuration)
        : m_logger(std::move(logger)), m_configuration(std::move(configuration))
    {
    }

    bool IsWriteEnabled() const { return DorskTirelGlobal::IsWriteEnabled(); }
    /// The latest metadata instance \p name of the configuration service (the default
    /// instances included); \throws DorskPathNotFound when there is none.
    std::shared_ptr<vexa::config::DorskDataPointMetadataBase>
    GetMetaDataByInstanceName(const std::string& name) const;

    /// Creates the point \p uri with the metadata instance \p meta_data_instance_name and
    /// writes the metadata's default value. \throws DorskTirelWriteDisabledException,
    /// DorskTirelException (unknown or mistyped metadata), DorskTirelCyclicDependencyException,
    /// DorskTirelDpExistsException (the point exists; its configuration is left untouched).
    template <class T>
    std::shared_ptr<DorskTirelDataPoint<T>> CreateDataPoint(const network::uri& uri,
                                                            const std::string& meta_data_instance_name)
    {
        using MdType = vexa::config::classes::meta::MdTirel<T>;
        if (!IsWriteEnabled()) {
            DORSK_THROW(DorskTirelWriteDisabledException);
        }
        const network::uri tirel_uri = DorskTirelUtil::MakeTirelUri(uri);
        LOG4CPLUS_TRACE(m_logger, "Creating data point uri:" << tirel_uri.string());
        std::shared_ptr<MdType> metadata;
        std::exception_ptr cause;
        try {
            metadata = std::dynamic_pointer_cast<MdType>(GetMetaDataByInstanceName(meta_data_instance_name));
        } catch (const vexa::config::DorskConfigStoreException&) {
            throw; // the store failed, not the metadata: the caller reports it
        } catch (const vexa::config::DorskConfigException&) {
            // Reported below like an instance of another class, with the reason it could not be read.
            cause = std::current_exception();
        }
        if (!metadata) {
            const std::string message = "Invalid meta data type for uri: " + tirel_uri.string();
            LOG4CPLUS_ERROR(m_logger, message);
            RaiseWithCause(DorskTirelException(message), cause, __LINE__, "CreateDataPoint");
        }
        return CreateWithMetadata<T>(tirel_uri, metadata);
    }

    /// Creates the point \p uri with the default metadata of T and writes \p value after the
    /// default. \throws as CreateDataPoint, and DorskTirelUndefinedMetadataException with an
    /// empty text when the default metadata are of another class or cannot be read (the reason
    /// nested in it).
    template <class T>
    std::shared_ptr<DorskTirelDataPoint<T>> CreateDataPointByValue(const network::uri& uri, const T& value)
    {
        using MdType = vexa::config::classes::meta::MdTirel<T>;
        const std::string instance = GetDefaultMetaDataInstanceName<T>();
        LOG4CPLUS_TRACE(m_logger, "RetrieveMetadata for data point uri:" << uri.string()
                                                                         << " for instance name: " << instance);
        std::shared_ptr<MdType> metadata;
        std::exception_ptr cause;
        try {
            metadata = std::dynamic_pointer_cast<MdType>(GetMetaDataByInstanceName(instance));
        } catch (const vexa::config::DorskConfigStoreException&) {
            throw; // the store failed, not the metadata: the caller reports it
        } catch (const vexa::config::DorskConfigException&) {
            // The reason the instance could not be read goes with the report.
            cause = std::current_exception();
        }
        if (!metadata) {
            LOG4CPLUS_ERROR(m_logger, "For data point uri:" << uri.string()
                                                            << " dynamic casting to correct meta data type "
                                                               "failed for instance name: "
                                                            << instance);
            RaiseWithCause(DorskTirelUndefinedMetadataException(), cause, __LINE__, "CreateDataPointByValue");
        }
        if (!IsWriteEnabled()) {
            DORSK_THROW(DorskTirelWriteDisabledException);
        }
        const network::uri tirel_uri = DorskTirelUtil::MakeTirelUri(uri);
        LOG4CPLUS_TRACE(m_logger, "Creating data point uri:" << tirel_uri.string());
        // The metadata just read: read once for the creation.
        auto point = CreateWithMetadata<T>(tirel_uri, metadata);
        point->WriteValue(value, DorskTirelUtil::Now(), DorskTirelDpQuality::OK, false, nullptr, nullptr);
        return point;
    }

    /// The existing point \p uri as T. \throws DorskTirelDpUndefinedException when it does not
    /// exist, DorskTirelException "Invalid data point type for uri:" when it holds another type
    /// (recorded as a DorskTirelException; in code a DorskTirelDpTypeMismatchException, which
    /// a caller can tell from a store failure).
    template <class T>
    std::shared_ptr<DorskTirelDataPoint<T>> GetDataPoint(const network::uri& uri) const
    {
        const network::uri tirel_uri = DorskTirelUtil::MakeTirelUri(uri);
        auto provider = DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(tirel_uri);
        auto object = provider->GetTypedDataPoint(tirel_uri);
        auto point = std::dynamic_pointer_cast<DorskTirelDataPoint<T>>(object);
        if (!point) {
            std::string message = "Invalid data point type for uri:" + tirel_uri.string();
            LOG4CPLUS_ERROR(m_logger, message);
            DORSK_THROW(DorskTirelDpTypeMismatchException, message);
        }
        return point;
    }

private:
    /// The creation of CreateDataPoint from the point's metadata on: \p tirel_uri in its
    /// normal form, \p metadata read and of the point's type.
    template <class T>
    std::shared_ptr<DorskTirelDataPoint<T>>
    CreateWithMetadata(const network::uri& tirel_uri,
                       const std::shared_ptr<vexa::config::classes::meta::MdTirel<T>>& metadata)
    {
        metadata->setChecked(true);
        try {
            const std::string formula = metadata->get_formula();
            if (!formula.empty()) {
                DorskTirelUtil::DetectCyclicDependencies<T>(
                    formula, tirel_uri, m_logger, DorskTirelGlobal::CONFIG_LATEST_VERSION);
            }
        } catch (const vexa::config::DorskPathNotFound&) {
            LOG4CPLUS_TRACE(m_logger,
                            "Data point uri:"
                                << tirel_uri.string()
                                << " does not have formula. Skipping checking cyclic dependency.");
        }
        // Raises DorskTirelDpExistsException, and changes nothing, when the point exists: only a
        // record made by this call is ever removed below.
        auto info = DorskTirelUtil::CreateDataPointConfiguration(tirel_uri, *metadata, m_logger);
        std::shared_ptr<DorskTirelDataPoint<T>> point;
        try {
            auto provider =
                DorskTirelProviderFactory::GetFactory().GetRegularDataPointProviderInternal(
                    tirel_uri);
            auto converted = MdTirelUtil::CreateMetaData<T>(*metadata);
            auto object = provider->CreateTypedDataPoint(tirel_uri, converted, info);
            point = std::dynamic_pointer_cast<DorskTirelDataPoint<T>>(object);
            if (!point) {
                std::string message = "Invalid data point type for uri: " + tirel_uri.string();
                LOG4CPLUS_ERROR(m_logger, message);
                DORSK_THROW(DorskTirelDpTypeMismatchException, message);
            }
            point->WriteValue(metadata->get_default_value(), DorskTirelUtil::Now(),
                              DorskTirelDpQuality::OK, false, nullptr, nullptr);
        } catch (...) {
            // The cause goes on a line of its own: the record says why the creation failed.
            LOG4CPLUS_ERROR(m_logger, "Failing to create data point "
                                          << tirel_uri.string() << "\n"
                                          << TextOf(std::current_exception()));
            // Removes the point stored with the record too: neither half may stay behind.
            try {
                DorskTirelUtil::RemoveDataPointConfiguration(tirel_uri, m_logger);
            } catch (const std::exception& e) {
                LOG4CPLUS_WARN(m_logger, "Failed to remove data point configuration for "
                                             << tirel_uri.string() << ": " << e.what());
            }
            throw;
        }
        DorskTirelUtil::PublishMessage(
            DorskTirelSubscriptionChannel::CREATED_DPS,
            DorskTirelUtil::ConstructGeneralMessage(DorskTirelUtil::Now(), tirel_uri.string()),
            m_logger);
        return point;
    }

    /// The text of \p failure.
    static std::string TextOf(const std::exception_ptr& failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    }

    /// Throws \p raised as DORSK_THROW would at \p line of \p function. With a \p cause (the
    /// configuration service's failure to read a metadata instance), its text goes on a line of
    /// its own after the caller's ERROR line, and the cause is nested in \p raised
    /// (std::throw_with_nested), so that the caller can tell why the metadata was not read.
    template <class E>
    [[noreturn]] void RaiseWithCause(E raised, const std::exception_ptr& cause, unsigned line,
                                     const char* function) const
    {
        vexa::error::detail::Locate(raised, __FILE__, function, line);
        if (!cause) {
            throw raised;
        }
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "The metadata instance could not be read: " << e.what());
            std::throw_with_nested(raised);
        }
    }

    log4cplus::Logger m_logger;
    const std::shared_ptr<const vexa::config::classes::DorskTirelConfigClass> m_configuration;
};

} // namespace vexa::tirel

#endif // DORSKSRV_TIREL_DORSKTIREL_HPP
