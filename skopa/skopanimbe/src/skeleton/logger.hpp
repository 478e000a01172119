// The program logger of the programs sharing this skeleton, the entry TRACE line that opens
// their functions, and the log-level names they accept.
#ifndef SKOPA_SKELETON_LOGGER_HPP
#define SKOPA_SKELETON_LOGGER_HPP

#include <optional>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

/// The program logger's name, the program's default process name ("skopanimbe" in the server).
inline constexpr const char* const& LOGGER_NAME = PROGRAM.loggerName;

/// The program logger, fetched once from the services' log manager on the first call and kept
/// until the process ends; every call returns the same logger. Usable before logging is
/// configured. Any thread.
log4cplus::Logger& GetLogger();

/// The log4cplus level named by \p text (ERROR, WARN, INFO, DEBUG, TRACE, and log4cplus's OFF,
/// FATAL and ALL; case-insensitive), or nothing for a name log4cplus does not know. Any thread.
std::optional<log4cplus::LogLevel> ParseLogLevel(const std::string& text);

namespace detail
{

/// \p file (a __FILE__) relative to the project root and without its extension, as the entry
/// TRACE lines name source files ("skopa/skopanimbe/src/skeleton/config").
std::string TraceSourcePath(const char* file);

} // namespace detail
} // namespace quorin::skopa

/// Writes the entry TRACE line (source path, function, line, joined by single blanks) on
/// \p logger; nothing is formatted when TRACE is off.
#define SKOPA_TRACE_ENTRY_ON(logger)                                                               \
    LOG4CPLUS_TRACE((logger), ::quorin::skopa::detail::TraceSourcePath(__FILE__)                   \
                                  << ' ' << __func__ << ' ' << __LINE__)

/// The entry TRACE line on the program logger.
#define SKOPA_TRACE_ENTRY() SKOPA_TRACE_ENTRY_ON(::quorin::skopa::GetLogger())

#endif // SKOPA_SKELETON_LOGGER_HPP
