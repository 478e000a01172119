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
    // Checked before log4cplus sees the text: its fromString complains on standard error about
    // a name it does not know, and a bad option must fail with our message alone.
    static const char* const known[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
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

} // namespace quorin::skopa
