#include "dorsk/DorskLogManager.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

namespace vexa::log {
namespace {

std::once_flag g_initialised;

// The first use sets up log4cplus with a console appender on the root logger, so that loggers
// handed out before any configuration still print.
void EnsureInitialised()
{
    std::call_once(g_initialised, [] {
        log4cplus::initialize();
        auto root = log4cplus::Logger::getRoot();
        if (root.getAllAppenders().empty()) {
            log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
            console->setLayout(std::make_unique<log4cplus::PatternLayout>(DorskLogManager::DEFAULT_PATTERN));
            root.addAppender(console);
            root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
        }
    });
}

// A console appender that says nothing about flushing flushes after each line: standard output
// is fully buffered when it is a file or a pipe (a service manager, "> log"), and its lines
// would otherwise wait there until the program ends.
void FlushConsoleLines(log4cplus::helpers::Properties& props)
{
    const std::string prefix = "log4cplus.appender.";
    for (const auto& key : props.propertyNames()) {
        if (key.compare(0, prefix.size(), prefix) != 0 ||
            key.find('.', prefix.size()) != std::string::npos ||
            props.getProperty(key) != "log4cplus::ConsoleAppender") {
            continue;
        }
        const std::string flush = key + ".ImmediateFlush";
        if (!props.exists(flush)) {
            props.setProperty(flush, "true");
        }
    }
}

void Apply(log4cplus::helpers::Properties props)
{
    FlushConsoleLines(props);
    log4cplus::Logger::getRoot().removeAllAppenders();
    log4cplus::PropertyConfigurator configurator(props);
    configurator.configure();
}

} // namespace

log4cplus::Logger DorskLogManager::GetLogger(const std::string& name)
{
    EnsureInitialised();
    return log4cplus::Logger::getInstance(name);
}

log4cplus::Logger DorskLogManager::GetLogger()
{
    EnsureInitialised();
    return log4cplus::Logger::getRoot();
}

void DorskLogManager::Configure(const std::map<std::string, std::string>& properties)
{
    EnsureInitialised();
    log4cplus::helpers::Properties props;
    for (const auto& [key, value] : properties) {
        props.setProperty(key, value);
    }
    Apply(std::move(props));
}

void DorskLogManager::Configure(const std::string& path)
{
    EnsureInitialised();
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read log properties file '" + path + "'");
    }
    Apply(log4cplus::helpers::Properties(path));
}

void DorskLogManager::SetLogLevel(const std::string& name, log4cplus::LogLevel level)
{
    EnsureInitialised();
    log4cplus::Logger::getInstance(name).setLogLevel(level);
}

} // namespace vexa::log
