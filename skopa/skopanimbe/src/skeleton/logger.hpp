// The program logger of the programs sharing this skeleton, the entry TRACE line that opens
// their functions, and the log-level names they accept.
#ifndef SKOPA_SKELETON_LOGGER_HPP
#define SKOPA_SKELETON_LOGGER_HPP

#include <optional>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <fenno/trace.hpp>

#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

/// The program logger's name, the program's default process name ("skopanimbe" in the server).
inline constexpr const char* const& LOGGER_NAME = PROGRAM.loggerName;

/// The program logger, fetched once from the services' log manager on the first call and kept
/// until the process ends; every call returns the same logger. Usable before logging is
/// configured. Any thread.
log4cplus::Logger& GetLogger();

/// The log4cplus level named by \p text, one of the system's levels ERROR, WARN, INFO, DEBUG and
/// TRACE (case-insensitive), or nothing for any other text. log4cplus's OFF, FATAL and ALL are
/// refused: set from a command line or remotely they would silence a program or flood its log.
/// Any thread.
std::optional<log4cplus::LogLevel> ParseLogLevel(const std::string& text);

} // namespace quorin::skopa

/// Writes the entry TRACE line (source path, function, line, joined by single blanks) on
/// \p logger; nothing is formatted when TRACE is off.
#define SKOPA_TRACE_ENTRY_ON(logger) FENNO_TRACE_ENTRY(logger)

/// The entry TRACE line on the program logger.
#define SKOPA_TRACE_ENTRY() SKOPA_TRACE_ENTRY_ON(::quorin::skopa::GetLogger())

/// The entry TRACE line of a skeleton source on the program logger. The skeleton is compiled
/// once for every program of the family but stands for each program's own sources, so the line
/// names the file \p stem in the program's source folder, PROGRAM.sourceFolder (in the server
/// "skopa/skopanimbe/src/config"), and \p function, the name the program gives the function
/// (the standard actions' constructor is "ActionsStd", whatever the skeleton's class is).
#define SKOPA_SKELETON_TRACE_ENTRY_AS(stem, function)                                              \
    LOG4CPLUS_TRACE(::quorin::skopa::GetLogger(), ::quorin::skopa::PROGRAM.sourceFolder            \
                                                      << '/' << (stem) << ' ' << (function) << ' ' \
                                                      << __LINE__)

/// The same with the function's own name.
#define SKOPA_SKELETON_TRACE_ENTRY(stem) SKOPA_SKELETON_TRACE_ENTRY_AS(stem, __func__)

#endif // SKOPA_SKELETON_LOGGER_HPP
