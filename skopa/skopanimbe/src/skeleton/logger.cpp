#include "logger.hpp"

#include "dorsk/DorskLogManager.hpp"
#include "programValues.hpp"

namespace quorin::skopa
{

log4cplus::Logger& GetLogger()
{
    static log4cplus::Logger logger = vexa::log::DorskLogManager::GetLogger(PROGRAM.loggerName);
    return logger;
}

} // namespace quorin::skopa
