#include "dorsk/DorskLogManager.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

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
            log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true));
            console->setLayout(std::make_unique<log4cplus::PatternLayout>(DorskLogManager::DEFAULT_PATTERN));
            root.addAppender(console);
            root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
        }
    });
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
    log4cplus::Logger::getRoot().removeAllAppenders();
    log4cplus::PropertyConfigurator configurator(props);
    configurator.configure();
}

void DorskLogManager::Configure(const std::string& path)
{
    EnsureInitialised();
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read log properties file '" + path + "'");
    }
    log4cplus::Logger::getRoot().removeAllAppenders();
    log4cplus::PropertyConfigurator configurator(path);
    configurator.configure();
}

void DorskLogManager::SetLogLevel(const std::string& name, log4cplus::LogLevel level)
{
    EnsureInitialised();
    log4cplus::Logger::getInstance(name).setLogLevel(level);
}

} // namespace vexa::log
