// The services' log manager over log4cplus.
#ifndef DORSK_DORSKLOGMANAGER_HPP
#define DORSK_DORSKLOGMANAGER_HPP

#include <map>
#include <string>

#include <log4cplus/logger.h>

namespace vexa::log {

/// Loggers by name and their configuration. Usable before any configuration: until Configure
/// runs, output goes to the standard error stream at INFO with the default pattern. Thread-safe.
class DorskLogManager
{
public:
    /// The default pattern of every appender made here.
    static constexpr const char* DEFAULT_PATTERN = "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n";

    /// The logger of \p name.
    static log4cplus::Logger GetLogger(const std::string& name);
    /// The default logger (the root logger), which every logger without a level of its own
    /// follows.
    static log4cplus::Logger GetLogger();
    /// Applies log4cplus properties (for example "log4cplus.rootLogger" = "INFO, FILE"). A
    /// console appender flushes each line (ImmediateFlush) unless the properties say otherwise.
    static void Configure(const std::map<std::string, std::string>& properties);
    /// Applies a log4cplus properties file, as the other form does; \throws std::runtime_error
    /// when it cannot be read.
    static void Configure(const std::string& path);
    /// Sets the level of the logger \p name.
    static void SetLogLevel(const std::string& name, log4cplus::LogLevel level);
};

} // namespace vexa::log

#endif // DORSK_DORSKLOGMANAGER_HPP
