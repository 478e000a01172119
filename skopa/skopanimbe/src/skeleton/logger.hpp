// The program logger.
#ifndef SKOPA_SKELETON_LOGGER_HPP
#define SKOPA_SKELETON_LOGGER_HPP

#include <log4cplus/logger.h>

namespace quorin::skopa
{

/// The program's logger, named by PROGRAM.loggerName; fetched once. Any thread.
log4cplus::Logger& GetLogger();

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_LOGGER_HPP
