// The configuration keys of the programs sharing this skeleton, as code, the online database and
// log texts write them ('/' between parts; the configuration document writes '.').
#ifndef SKOPA_SKELETON_CONFIGKEYS_HPP
#define SKOPA_SKELETON_CONFIGKEYS_HPP

#include <array>

namespace quorin::skopa
{

inline constexpr const char* KEY_CONFIG_PROCNAME = "cfg/procname";
inline constexpr const char* KEY_CONFIG_FILENAME = "cfg/filename";
inline constexpr const char* KEY_CONFIG_LOG_LEVEL = "cfg/log/level";
inline constexpr const char* KEY_CONFIG_LOG_PROPERTIES = "cfg/log/properties";
inline constexpr const char* KEY_CONFIG_SM_SCXML = "cfg/sm/scxml";
inline constexpr const char* KEY_CONFIG_REQ_ENDPOINT = "cfg/req/endpoint";
inline constexpr const char* KEY_CONFIG_TIREL_URI_PREFIX = "cfg/tirel/uri_prefix";

/// The seven keys in the order in which the configuration adds their defaults and the online
/// database mirrors them.
inline constexpr std::array<const char*, 7> g_tirel_cfg_keys{
    KEY_CONFIG_PROCNAME,        KEY_CONFIG_FILENAME, KEY_CONFIG_LOG_LEVEL,
    KEY_CONFIG_LOG_PROPERTIES,  KEY_CONFIG_SM_SCXML, KEY_CONFIG_REQ_ENDPOINT,
    KEY_CONFIG_TIREL_URI_PREFIX};

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_CONFIGKEYS_HPP
