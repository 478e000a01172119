// Property, QoS, time and identifier helpers of the middleware layer.
#ifndef NIMBE_NIMBEUTIL_HPP
#define NIMBE_NIMBEUTIL_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbe/Qos.hpp"

namespace vexa::nimbe::util {

using PropertyMap = std::map<std::string, std::string>;

/// The property \p key as a whole number; \p defaultValue when absent. A value that is not a
/// whole number is refused with a WARN on "nimbe" and \p defaultValue is used.
long getLongProperty(const PropertyMap& properties, const std::string& key, long defaultValue);

/// The property \p key as a flag ("true"/"1"/"yes"/"on" or "false"/"0"/"no"/"off", any case);
/// \p defaultValue when absent or unreadable (with a WARN).
bool getNimbeBoolProperty(const PropertyMap& properties, const std::string& key, bool defaultValue);

/// The reply time of the list's reply-time entry in milliseconds (0 or negative pass through),
/// or 2147483647 when the list holds none.
long getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos);

/// Wall-clock milliseconds since the Unix epoch.
std::int64_t currentTimeMillis();

/// Seconds since the epoch (a header time stamp) to milliseconds, rounded to the nearest.
std::int64_t timestampFromDouble(double seconds);
/// Milliseconds since the epoch to seconds.
double timestampToDouble(std::int64_t milliseconds);

/// A new random (version 4) UUID as text. Thread-safe.
std::string newUUID();

/// The bytes as lower-case hexadecimal text, for log lines.
std::string hexStr(const std::string& bytes);

} // namespace vexa::nimbe::util

#endif // NIMBE_NIMBEUTIL_HPP
