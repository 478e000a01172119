// The online-database adapter's write templates: a value written to a data point by key, the
// point created with it on first use and cached.
#ifndef FENNO_DORSK_TIRELADAPTERSET_HPP
#define FENNO_DORSK_TIRELADAPTERSET_HPP

#include <fenno/dorsk/tirelAdapter.hpp>
#include <fenno/exception.hpp>
#include <fenno/logging.hpp>
#include <fenno/nimbe/exceptionObject.hpp>
#include <fenno/trace.hpp>

#include <dorsk/DorskTirelUtil.hpp>
#include <error/DorskExceptions.hpp>

#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <exception>
#include <memory>
#include <string>

namespace fenno::dorsk
{

namespace detail
{
// The lines that the adapter's write failures record, as the framework has always reported
// them.
constexpr int kSetWriteFailureLine = 401;
constexpr int kSetCreateFailureLine = 394;
} // namespace detail

template <typename T> void TirelAdapter::Set(const std::string& key, const T& value)
{
    FENNO_TRACE_ENTRY(GetLogger());
    std::shared_ptr<vexa::tirel::DorskTirelDataPoint<T>> dp;
    const auto cached = m_cache.find(key);
    const bool wasCached = cached != m_cache.end();
    if (wasCached) {
        dp = std::dynamic_pointer_cast<vexa::tirel::DorskTirelDataPoint<T>>(cached->second);
    }
    Set(key, value, dp);
    if (!wasCached && dp) {
        m_cache.emplace(key, dp);
    }
}

template <typename T>
void TirelAdapter::Set(const std::string& key, const T& value,
                       std::shared_ptr<vexa::tirel::DorskTirelDataPoint<T>>& dp)
{
    FENNO_TRACE_ENTRY(GetLogger());
    if (!m_tirel) {
        Connect();
    }
    if (!m_tirel) {
        // Reported rather than skipped: a mirror that silently stays empty looks like one that
        // was written.
        throw CreateExceptionObject<Exception>(key, __FILE__, __LINE__, "Set",
                                               "No online-database client: " + key +
                                                   " was not written");
    }
    if (dp) {
        try {
            dp->WriteValue(value, vexa::tirel::DorskTirelUtil::Now(),
                           vexa::tirel::DorskTirelDpQuality::OK, false, nullptr, nullptr);
        } catch (const std::exception& e) {
            std::throw_with_nested(CreateExceptionObject<Exception>(
                e, __FILE__, detail::kSetWriteFailureLine, "Set", e.what()));
        }
        return;
    }
    try {
        const network::uri uri(key);
        // Looked up first: a point that exists (every write after a program's first run) is
        // attached with a read of the store alone, so that a store that is away or locked is
        // reported as such, and the configuration service is asked for metadata only to create.
        try {
            dp = m_tirel->GetDataPoint<T>(uri);
        } catch (const vexa::tirel::DorskTirelDpUndefinedException&) {
            try {
                dp = m_tirel->CreateDataPointByValue<T>(uri, value);
                return;
            } catch (const vexa::tirel::DorskTirelDpExistsException&) {
                dp = m_tirel->GetDataPoint<T>(uri); // made by another process meanwhile
            }
        }
        if (dp) {
            dp->WriteValue(value, vexa::tirel::DorskTirelUtil::Now(),
                           vexa::tirel::DorskTirelDpQuality::OK, false, nullptr, nullptr);
        } else {
            LOG4CPLUS_DEBUG(GetLogger(), "Cannot get data point for key: " << uri.string());
        }
    } catch (const std::exception& e) {
        std::throw_with_nested(CreateExceptionObject<Exception>(
            e, __FILE__, detail::kSetCreateFailureLine, "Set", e.what()));
    }
}

} // namespace fenno::dorsk

#endif // FENNO_DORSK_TIRELADAPTERSET_HPP
