// Utilities of the online-database client: time, identifiers, URIs, configuration nodes and
// announcements.
#ifndef DORSK_DORSKTIRELUTIL_HPP
#define DORSK_DORSKTIRELUTIL_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <network/uri.hpp>

#include <dorsk/DorskTypes.hpp>

namespace vexa::config::classes {
class DorskTirelDataPointInfo;
namespace meta {
template <class T>
class MdTirel;
}
} // namespace vexa::config::classes
namespace vexa::config {
class DorskDataPointMetadataBase;
}

namespace vexa::tirel {

class DorskTirelDataPointProvider;

/// A live subscription to an announcement channel; no callback runs once it is destroyed.
class DorskTirelSubscription
{
public:
    virtual ~DorskTirelSubscription() = default;
};

/// What a subscription tells its owner about its link to the store.
enum class DorskTirelSubscriptionState
{
    LOST,     ///< it cannot receive now (the cause comes with it) and is trying again
    RESTORED, ///< it receives again
};

/// Static utilities. Every operation is thread-safe.
class DorskTirelUtil
{
public:
    /// The current time: nanoseconds since the Unix epoch (UTC).
    static std::int64_t Now();
    /// A new random (version 4) UUID in its 36-character text form.
    static std::string NewUUID();

    /// The normal form of a data-point URI: "dorsk.tirel:" + path. Accepts "dorsk.tirel:/p" and
    /// "dorsk.tirel:///p" (empty authority). \throws DorskTirelException for another scheme, a
    /// host, a query or fragment, a relative or empty path, "." or ".." segments, empty segments
    /// or characters outside [A-Za-z0-9_.:+-] in a segment.
    static network::uri MakeTirelUri(const network::uri& uri);
    /// MakeTirelUri of "dorsk.tirel:" + \p path (a leading "/" is added when missing).
    static network::uri MakeTirelUriFromPath(const std::string& path);
    /// The data-point paths a formula refers to, in formula order: every "{path}" reference.
    static std::vector<std::string> FindDependencies(const std::string& formula);

    /// Stores the information record of a new point (naming the metadata's instance name)
    /// together with the point itself, and returns the record; a record left without its point
    /// is replaced. \throws DorskTirelDpExistsException when the point exists: nothing is
    /// changed then.
    template <class T>
    static std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>
    CreateDataPointConfiguration(const network::uri& uri,
                                 vexa::config::classes::meta::MdTirel<T>& metadata,
                                 log4cplus::Logger& logger)
    {
        return CreateDataPointConfigurationImpl(uri, metadata, logger);
    }
    /// Undoes CreateDataPointConfiguration: removes the point (its values included), then its
    /// information record.
    static void RemoveDataPointConfiguration(const network::uri& uri, log4cplus::Logger& logger);

    /// The creation announcement "<timestamp> <uri>".
    static std::string ConstructGeneralMessage(std::int64_t timestamp, const std::string& uri);
    /// "<alias>|<data key>"; the alias must not hold '|'.
    static std::string ConstructDataLocationKey(const std::string& alias, const std::string& key);
    static std::string GetServerAliasFromDataLocationKey(const std::string& key);
    static std::string GetDataKeyFromDataLocationKey(const std::string& key);

    /// Announces \p message on the channel of a kind.
    static void PublishMessage(DorskTirelSubscriptionChannel::ChannelType type,
                               const std::string& message, log4cplus::Logger& logger);
    /// Announces \p size bytes on the channel \p channel (a point's URI text).
    static void PublishMessage(const std::string& channel, const char* bytes, std::size_t size,
                               log4cplus::Logger& logger);
    /// Announces \p size bytes on the channel \p channel of the store of \p provider: a point
    /// announces on the store that its provider writes to, also when the process was configured
    /// on another store since.
    static void PublishMessage(DorskTirelDataPointProvider& provider, const std::string& channel,
                               const char* bytes, std::size_t size, log4cplus::Logger& logger);
    /// Calls \p callback (on a thread of the library) with every message announced on
    /// \p channel from now on, until the returned subscription is destroyed. The subscription
    /// stays on the store in use now, which it keeps alive, even when the process is configured
    /// on another store later. When it loses the store (a server restarted, a journal that
    /// cannot be read) it tells \p on_state LOST with the cause, once, tries again (after
    /// 20 ms, doubling up to 1 s) for as long as it lives, and tells RESTORED once it receives
    /// again; announcements made while a Redis server was lost are not delivered, those the
    /// SQLite journal kept are. Both callbacks run on the subscription's thread, one at a time;
    /// the subscription must not be destroyed from one of them.
    /// \throws DorskTirelStorageError when the store cannot be reached now.
    static std::unique_ptr<DorskTirelSubscription>
    Subscribe(const std::string& channel, std::function<void(const std::string&)> callback,
              std::function<void(DorskTirelSubscriptionState, const std::string& cause)> on_state = {});

    static std::string ToLower(const std::string& text);
    static std::string ReplaceString(std::string text, const std::string& from,
                                     const std::string& to);

    /// Walks the formulas reachable from \p formula and throws
    /// DorskTirelCyclicDependencyException when one refers to \p tirel_uri.
    template <class U>
    static void DetectCyclicDependencies(const std::string& formula, const network::uri& tirel_uri,
                                         log4cplus::Logger& logger, int configuration_version);

    /// The text form of a new child span of the calling thread's active span, or "".
    static std::string CreateChildSpanContextIfActiveSpan(const std::string& operation_name,
                                                          const std::string& data_point_name,
                                                          const std::string& span_kind);

private:
    /// One level of the walk; \p visited holds the paths whose formulas were followed already.
    template <class U>
    static void DetectCyclicDependencies(const std::string& formula, const network::uri& tirel_uri,
                                         log4cplus::Logger& logger, int configuration_version,
                                         std::set<std::string>& visited);

    static std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>
    CreateDataPointConfigurationImpl(const network::uri& uri,
                                     const vexa::config::DorskDataPointMetadataBase& metadata,
                                     log4cplus::Logger& logger);
};

} // namespace vexa::tirel

#endif // DORSK_DORSKTIRELUTIL_HPP
