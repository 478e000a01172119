/*
 * Builds the server's Settings from its properties. Each lookup passes the field's own initial
 * value as the fallback, so the defaults are kept in the struct alone. The bounds share one check
 * that throws on a value below 1, so a caller gets either a complete Settings or an exception.
 */
#include "ServerSettings.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "kavu/KavuUtil.hpp"
#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe::rr::server
{

namespace
{

std::size_t bound(const Nimbe::Properties& properties, const char* key, std::size_t defaultValue)
{
    const long value = util::getLongProperty(properties, key, static_cast<long>(defaultValue));
    // Tested while still signed: -1 cast to std::size_t would become the largest value there is
    // and lift the bound.
    if (value < 1) {
        throw NimbeException(std::string(key) + " must be at least 1");
    }
    return static_cast<std::size_t>(value);
}

} // namespace

Settings readSettings(const Nimbe::Properties& properties)
{
    Settings settings;
    settings.requestQueue = bound(properties, "kavu.rr.peerRequestQueue", settings.requestQueue);
    settings.requestLimit = bound(properties, "kavu.rr.peerRequestLimit", settings.requestLimit);
    settings.requestBytes = bound(properties, "kavu.rr.peerRequestBytes", settings.requestBytes);
    settings.replyBytes = bound(properties, "kavu.rr.peerReplyBytes", settings.replyBytes);
    settings.serverBytes = bound(properties, "kavu.rr.serverBytes", settings.serverBytes);
    settings.window = bound(properties, "kavu.rr.peerServiceWindow", settings.window);
    // Capped before the conversion to a signed count: 3000000000 is stored as 2147483647 ms.
    settings.peerSilence = std::chrono::milliseconds(
        std::min<std::size_t>(bound(properties, "kavu.rr.peerSilenceMs",
                                    static_cast<std::size_t>(settings.peerSilence.count())),
                              std::numeric_limits<int>::max()));
    settings.maxMessageSize =
        util::getLongProperty(properties, "kavu.maxMessageSize", settings.maxMessageSize);
    settings.spin = util::pollerSpinBudget(properties);
    // Out-of-range values are clamped here, not refused: -5 gives 0, which holds no requests.
    settings.registrationGrace = std::chrono::milliseconds(std::clamp<long>(
        util::getLongProperty(properties, "kavu.rr.registrationGraceMs",
                              static_cast<long>(settings.registrationGrace.count())),
        0, std::numeric_limits<std::int32_t>::max()));
    return settings;
}

} // namespace vexa::nimbe::rr::server
