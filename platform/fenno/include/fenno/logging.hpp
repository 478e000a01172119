#pragma once

#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>

#include <string>

namespace fenno
{

/// The layout of every default log line.
extern const char* const DEFAULT_LOG_PATTERN; // "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n"

/// The framework's logger "fenno". Any thread.
log4cplus::Logger& GetLogger();

/// The state machine's logger "fenno.sm", made after its parent "fenno", so that log4cplus never
/// relinks it while it is in use. Any thread.
log4cplus::Logger& GetSmLogger();

/// Default log4cplus properties: the root logger at INFO writing to the console and, when
/// `logFileName` is not empty, to a rolling file of that name (10 MB, 5 backups), both with
/// DEFAULT_LOG_PATTERN. Feed them to log4cplus::PropertyConfigurator. Any thread.
log4cplus::helpers::Properties GetDefaultLogProperties(const std::string& logFileName);

} // namespace fenno
