// Time, identifiers, URIs, configuration records, announcements and tracing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <log4cplus/loggingmacros.h>
#include <nimbe/tracing/ScopeManager.hpp>
#include <nimbe/util/NimbeTracingUtil.hpp>
#include <opentracing/ext/tags.h>
#include <opentracing/tracer.h>

#include <dorsk/DorskConfigClient.hpp>
#include <dorsk/DorskTirelDataPointProvider.hpp>
#include <dorsk/DorskTirelTracing.hpp>
#include <dorsk/DorskTirelUtil.hpp>
#include <error/DorskExceptions.hpp>
#include <meta/DorskTirelDataPointInfo.hpp>
#include <tirel/DorskTirelGlobal.hpp>

#include "ConfigRecords.hpp"
#include "PathCheck.hpp"
#include "Store.hpp"

namespace vexa::tirel {
namespace {

// Runs one action on the process's current store and returns what the action returns. It gives the
// functions below a single way to report failure: a plain exception from the store becomes a
// DorskTirelStoreError whose text is built from the store, the action and the cause, so the action
// text should name the point or channel.
template <class F>
auto OnStore(const std::string& action, F&& f)
{
    // Fetched once, so the action and the failure text speak of the same store. It stands outside
    // the try: a failure to get a store passes on unwrapped.
    const auto store = vexa::dorsk::CurrentStore();
    try {
        return f(*store);
    } catch (const vexa::error::DorskException&) {
        // Already one of the library's own types, which callers may catch by name, so it must not
        // be turned into a general store error below.
        throw;
    } catch (const std::exception& e) {
        DORSK_THROW(DorskTirelStoreError, vexa::dorsk::StoreFailure(*store, action, e));
    }
}

network::uri ConfigUri(const network::uri& uri)
{
    return network::uri(DorskTirelGlobal::GetTargetConfigDataPointsUriPrefix() + std::string(uri.path()));
}

} // namespace

// The active span is the middleware's: a write made while serving a request continues its trace.
std::shared_ptr<opentracing::Span> DorskTirelTracing::ActiveSpan()
{
    return vexa::nimbe::util::tracing::ScopeManagerFactory::getScopeManager().activeSpan();
}
// Sets what ActiveSpan returns, and so decides whether CreateChildSpanContextIfActiveSpan makes a
// span; passing null ends that.
void DorskTirelTracing::SetActiveSpan(std::shared_ptr<opentracing::Span> span)
{
    vexa::nimbe::util::tracing::ScopeManagerFactory::getScopeManager().activate(span);
}

// Nanoseconds since the system clock's epoch. This is wall-clock time, which can be set back, so a
// later call may return a smaller number.
std::int64_t DorskTirelUtil::Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string DorskTirelUtil::NewUUID()
{
    // Every identifier takes fresh bytes from the operating system's entropy source: there is no
    // generator state that a forked process or a weak seed could share with another process.
    static thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

network::uri DorskTirelUtil::MakeTirelUri(const network::uri& uri)
{
    const std::string& text = uri.string();
    if (uri.scheme() != "dorsk.tirel") {
        DORSK_THROW(DorskTirelInvalidUriException,
                    "Invalid data point uri " + text + ": the scheme must be dorsk.tirel");
    }
    // The form with three slashes has an authority that is empty, which is accepted. A port or
    // user info is refused even when the host is empty.
    if (uri.has_authority() && (!uri.host().empty() || uri.has_port() || uri.has_user_info())) {
        DORSK_THROW(DorskTirelInvalidUriException, "Invalid data point uri " + text + ": no host allowed");
    }
    // The result is rebuilt from the path alone, so a query or fragment would otherwise vanish
    // silently and different inputs would name the same point.
    if (uri.has_query() || uri.has_fragment()) {
        DORSK_THROW(DorskTirelInvalidUriException,
                    "Invalid data point uri " + text + ": no query or fragment allowed");
    }
    const std::string problem = vexa::dorsk::PathProblem(uri.path());
    if (!problem.empty()) {
        DORSK_THROW(DorskTirelInvalidUriException, "Invalid data point uri " + text + ": " + problem);
    }
    return network::uri("dorsk.tirel:" + std::string(uri.path()));
}

network::uri DorskTirelUtil::MakeTirelUriFromPath(const std::string& path)
{
    std::string text = "dorsk.tirel:";
    // Only a missing slash is added: vexa/a:b becomes dorsk.tirel:/vexa/a:b. A path starting with
    // two slashes is kept, so its first segment parses as a host and MakeTirelUri refuses it.
    if (path.empty() || path.front() != '/') {
        text += '/';
    }
    text += path;
    // Text that does not parse as a URI at all raises the parser's own exception, translated here
    // so that callers handle one type for a bad path.
    try {
        return MakeTirelUri(network::uri(text));
    } catch (const network::uri_syntax_error& e) {
        DORSK_THROW(DorskTirelInvalidUriException, "Invalid data point path " + path + ": " + e.what());
    }
}

// Returns the texts between braces in order of appearance, duplicates included and not checked as
// paths. A '}' without an opening brace before it is ignored.
std::vector<std::string> DorskTirelUtil::FindDependencies(const std::string& formula)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = formula.find('{', at)) != std::string::npos) {
        std::size_t end = formula.find('}', at + 1);
        if (end == std::string::npos) {
            DORSK_THROW(DorskTirelException, "Unbalanced '{' in formula: " + formula);
        }
        // For "{/a/b} + 2 * {/c}" the first pair is at 0 and 5, so four characters from 1 give
        // /a/b, and the search goes on at 6.
        out.push_back(formula.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

std::shared_ptr<vexa::config::classes::DorskTirelDataPointInfo>
DorskTirelUtil::CreateDataPointConfigurationImpl(const network::uri& uri,
                                                 const vexa::config::DorskDataPointMetadataBase& metadata,
                                                 log4cplus::Logger& logger)
{
    auto info = std::make_shared<vexa::config::classes::DorskTirelDataPointInfo>();
    info->set_metaDataInstanceName(metadata.getInstanceName());
    const network::uri config_uri = ConfigUri(uri);
    std::string config_key;
    vexa::dorsk::VersionedRecord record;
    // Key and record are prepared before the store is touched, so a configuration error here
    // leaves nothing written.
    try {
        config_key = vexa::config::records::ConfigKey(config_uri);
        record = vexa::config::records::NodeRecord(*info);
    } catch (const vexa::config::DorskConfigException& e) {
        DORSK_THROW(DorskTirelStorageError, e.what());
    }
    // The record and the point are stored together: a creation stopped between the two would
    // leave a record that makes every later creation of the URI fail while no lookup finds the
    // point. A record found without its point is such a leftover and is replaced.
    const bool created = OnStore("Creating data point " + uri.string(), [&](vexa::dorsk::Store& s) {
        return s.CreatePointWithConfig(uri.string(), metadata.getType(), config_key, record);
    });
    // False means that the point itself was there already; a leftover record alone does not lead
    // here.
    if (!created) {
        DORSK_THROW(DorskTirelDpExistsException,
                    "The data point " + uri.string() + " exists already.");
    }
    LOG4CPLUS_TRACE(logger, "Stored configuration " << config_uri.string() << " for data point uri: " << uri.string());
    return info;
}

void DorskTirelUtil::RemoveDataPointConfiguration(const network::uri& uri, log4cplus::Logger& logger)
{
    // The point first: a record left without its point is repaired by the next creation, while
    // a point left without its record could be neither used nor created again.
    OnStore("Removing data point " + uri.string(),
            [&](vexa::dorsk::Store& s) { return s.DeletePoint(uri.string()); });
    const network::uri config_uri = ConfigUri(uri);
    // A separate step after the point's deletion, outside OnStore, so its exceptions pass on
    // unwrapped. Finding no record is only traced, not treated as a failure.
    if (!vexa::config::DorskConfigClient::RemoveConfig(config_uri)) {
        LOG4CPLUS_TRACE(logger, "No configuration to remove at " << config_uri.string());
    }
}

std::string DorskTirelUtil::ConstructGeneralMessage(std::int64_t timestamp, const std::string& uri)
{
    return std::to_string(timestamp) + " " + uri;
}

// Joins alias and key so that the two getters below can split them at the first '|'. Only the
// alias is barred from containing one: "a|b" would be read back as alias "a", whereas a key may
// hold more bars.
std::string DorskTirelUtil::ConstructDataLocationKey(const std::string& alias, const std::string& key)
{
    if (alias.find('|') != std::string::npos) {
        DORSK_THROW(DorskTirelException, "Invalid server alias " + alias + ": '|' not allowed");
    }
    return alias + "|" + key;
}

std::string DorskTirelUtil::GetServerAliasFromDataLocationKey(const std::string& key)
{
    auto bar = key.find('|');
    if (bar == std::string::npos) {
        DORSK_THROW(DorskTirelException, "Invalid data location key " + key);
    }
    return key.substr(0, bar);
}

// Everything after the first bar belongs to the key: "alias|k|1" gives "k|1".
std::string DorskTirelUtil::GetDataKeyFromDataLocationKey(const std::string& key)
{
    auto bar = key.find('|');
    if (bar == std::string::npos) {
        DORSK_THROW(DorskTirelException, "Invalid data location key " + key);
    }
    return key.substr(bar + 1);
}

void DorskTirelUtil::PublishMessage(DorskTirelSubscriptionChannel::ChannelType type, const std::string& message,
                                    log4cplus::Logger& logger)
{
    PublishMessage(DorskTirelSubscriptionChannel::ChannelName(type), message.data(), message.size(), logger);
}

void DorskTirelUtil::PublishMessage(const std::string& channel, const char* bytes, std::size_t size,
                                    log4cplus::Logger& logger)
{
    LOG4CPLUS_TRACE(logger, "Publishing " << size << " bytes on channel " << channel);
    OnStore("Publishing on " + channel, [&](vexa::dorsk::Store& s) {
        // Built from pointer and length, so zero bytes inside a serialised message survive.
        s.Publish(channel, std::string(bytes, size));
        return 0;
    });
}

// Announces through the given provider instead of the current store, which may have changed since
// the provider was obtained. Failures are not wrapped here.
void DorskTirelUtil::PublishMessage(DorskTirelDataPointProvider& provider, const std::string& channel,
                                    const char* bytes, std::size_t size, log4cplus::Logger& logger)
{
    LOG4CPLUS_TRACE(logger, "Publishing " << size << " bytes on channel " << channel);
    provider.Publish(channel, bytes, size);
}

std::unique_ptr<DorskTirelSubscription>
DorskTirelUtil::Subscribe(const std::string& channel, std::function<void(const std::string&)> callback,
                          std::function<void(DorskTirelSubscriptionState, const std::string&)> on_state)
{
    // Keeps the store's subscription behind the public type; destroying the returned object
    // destroys the inner subscription with it.
    struct Holder : DorskTirelSubscription
    {
        std::unique_ptr<vexa::dorsk::StoreSubscription> inner;
    };
    vexa::dorsk::SubscriptionHandlers handlers;
    handlers.message = std::move(callback);
    // Without a state callback the handler stays unset, since a wrapper around an empty function
    // would throw when called.
    if (on_state) {
        handlers.state = [on_state = std::move(on_state)](vexa::dorsk::SubscriptionState state,
                                                          const std::string& cause) {
            on_state(state == vexa::dorsk::SubscriptionState::LOST ? DorskTirelSubscriptionState::LOST
                                                                   : DorskTirelSubscriptionState::RESTORED,
                     cause);
        };
    }
    auto holder = std::make_unique<Holder>();
    // Moving the handlers is sound because OnStore calls the action once and never retries it.
    holder->inner = OnStore("Subscribing to " + channel,
                            [&](vexa::dorsk::Store& s) { return s.Subscribe(channel, std::move(handlers)); });
    return holder;
}

std::string DorskTirelUtil::ToLower(const std::string& text)
{
    std::string out = text;
    // Works byte by byte. The parameter is unsigned char because tolower is undefined for negative
    // values, which a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string DorskTirelUtil::ReplaceString(std::string text, const std::string& from, const std::string& to)
{
    // An empty search text matches at every position without advancing, so the loop below would
    // not end.
    if (from.empty()) {
        return text;
    }
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Steps over the inserted text so that it is not searched again: replacing "a" by "aa" in
        // "aba" gives "aabaa" and stops.
        at += to.size();
    }
    return text;
}

// Returns the serialised context of a new child span, for a message to carry, or an empty string
// when there is nothing to trace. The result is binary, so it must be handled by length.
std::string DorskTirelUtil::CreateChildSpanContextIfActiveSpan(const std::string& operation_name,
                                                               const std::string& data_point_name,
                                                               const std::string& span_kind)
{
    auto tracer = opentracing::Tracer::Global();
    auto active = DorskTirelTracing::ActiveSpan();
    if (!tracer || !active) {
        return std::string();
    }
    // A child of the thread's active span, started by the middleware's tracing helpers.
    auto span = vexa::nimbe::util::tracing::startSpan(operation_name + "(" + data_point_name + ")");
    if (!span) {
        return std::string();
    }
    span->SetTag(opentracing::ext::span_kind, span_kind);
    std::ostringstream out;
    (void)tracer->Inject(span->context(), out);
    // Finished at once: the span marks the moment of the operation and does not measure how long
    // it takes.
    span->Finish();
    return out.str();
}

} // namespace vexa::tirel
