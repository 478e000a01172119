// The logger of the middleware's poller and of the parts it is made of.
#ifndef KAVU_POLLERLOG_HPP
#define KAVU_POLLERLOG_HPP

#include <log4cplus/logger.h>

namespace vexa::nimbe::kavu
{

inline log4cplus::Logger& pollerLogger()
{
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("nimbeKavu");
    return instance;
}

} // namespace vexa::nimbe::kavu

#endif // KAVU_POLLERLOG_HPP
