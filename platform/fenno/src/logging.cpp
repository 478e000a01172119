#include <fenno/logging.hpp>

namespace fenno
{

const char* const DEFAULT_LOG_PATTERN = "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n";

log4cplus::Logger& GetLogger()
{
    static log4cplus::Logger logger = log4cplus::Logger::getInstance("fenno");
    return logger;
}

log4cplus::Logger& GetSmLogger()
{
    // The parent first: made after its child, "fenno" would be linked in above "fenno.sm" by
    // log4cplus (on whichever thread made it) while another thread logs through the child.
    static log4cplus::Logger logger = [] {
        GetLogger();
        return log4cplus::Logger::getInstance("fenno.sm");
    }();
    return logger;
}

log4cplus::helpers::Properties GetDefaultLogProperties(const std::string& logFileName)
{
    log4cplus::helpers::Properties p;
    const std::string pattern = DEFAULT_LOG_PATTERN;
    p.setProperty("log4cplus.appender.STDOUT", "log4cplus::ConsoleAppender");
    // Each line reaches standard output as it is written, also when that is a file or a pipe.
    p.setProperty("log4cplus.appender.STDOUT.ImmediateFlush", "true");
    p.setProperty("log4cplus.appender.STDOUT.layout", "log4cplus::PatternLayout");
    p.setProperty("log4cplus.appender.STDOUT.layout.ConversionPattern", pattern);
    if (logFileName.empty()) {
        p.setProperty("log4cplus.rootLogger", "INFO, STDOUT");
        return p;
    }
    p.setProperty("log4cplus.rootLogger", "INFO, STDOUT, FILE");
    p.setProperty("log4cplus.appender.FILE", "log4cplus::RollingFileAppender");
    p.setProperty("log4cplus.appender.FILE.File", logFileName);
    p.setProperty("log4cplus.appender.FILE.MaxFileSize", "10MB");
    p.setProperty("log4cplus.appender.FILE.MaxBackupIndex", "5");
    p.setProperty("log4cplus.appender.FILE.layout", "log4cplus::PatternLayout");
    p.setProperty("log4cplus.appender.FILE.layout.ConversionPattern", pattern);
    return p;
}

} // namespace fenno
