#include "skeleton/logger.hpp"

#include <algorithm>
#include <cctype>

#include <log4cplus/loglevel.h>

#include <dorsk/DorskLogManager.hpp>

namespace quorin::skopa
{

log4cplus::Logger& GetLogger()
{
    // Thread-safe initialisation of a function-local static; destroyed at exit.
    static log4cplus::Logger logger = vexa::log::DorskLogManager::GetLogger(LOGGER_NAME);
    return logger;
}

std::optional<log4cplus::LogLevel> ParseLogLevel(const std::string& text)
{
    // The names log4cplus's level manager knows, checked first: its fromString complains on
    // standard error about any other, and a bad option must fail with our message alone.
    static const char* const known[] = {"OFF",  "FATAL", "ERROR", "WARN",
                                        "INFO", "DEBUG", "TRACE", "ALL"};
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const char* name : known) {
        if (upper == name) {
            return log4cplus::getLogLevelManager().fromString(upper);
        }
    }
    return std::nullopt;
}

namespace detail
{

std::string TraceSourcePath(const char* file)
{
    std::string path(file != nullptr ? file : "");
    // __FILE__ is the path the compiler was given: absolute (Ninja), or relative to the object's
    // folder (Makefiles: "../../skopa/..."), or already mapped to the root by the build.
    const std::string root = SKOPA_SOURCE_ROOT;
    if (path.compare(0, root.size(), root) == 0) {
        path.erase(0, root.size());
    } else {
        while (path.compare(0, 2, "./") == 0 || path.compare(0, 3, "../") == 0) {
            path.erase(0, path.find('/') + 1);
        }
        // A build folder outside the tree climbs to "/" first.
        const std::string fromTop = root.substr(root.find_first_not_of('/'));
        if (path.compare(0, fromTop.size(), fromTop) == 0) {
            path.erase(0, fromTop.size());
        }
    }
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.erase(dot);
    }
    return path;
}

} // namespace detail
} // namespace quorin::skopa
