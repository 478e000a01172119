// Implementations of the standard-command types for the tests: a log-level argument of its own
// (not the binding's) and a synchronous service that answers each command with its name.
#ifndef STOLP_TEST_STOLPTESTSERVICES_HPP
#define STOLP_TEST_STOLPTESTSERVICES_HPP

#include <memory>
#include <string>
#include <utility>

#include "stolp/Stolp.hpp"

namespace stolp::test
{

/// A LogInfo kept in two texts.
class PlainLogInfo : public LogInfo
{
public:
    PlainLogInfo(std::string level = "", std::string logger = "")
        : m_level(std::move(level)), m_logger(std::move(logger))
    {
    }
    std::unique_ptr<LogInfo> clone() const override
    {
        return std::make_unique<PlainLogInfo>(*this);
    }
    bool keyEquals(const LogInfo&) const override { return false; }
    std::unique_ptr<LogInfo> cloneKey() const override { return std::make_unique<PlainLogInfo>(); }
    bool hasKey() const override { return false; }
    std::string getLevel() const override { return m_level; }
    void setLevel(const std::string& level) override { m_level = level; }
    std::string getLogger() const override { return m_logger; }
    void setLogger(const std::string& logger) override { m_logger = logger; }

private:
    std::string m_level;
    std::string m_logger;
};

/// SetLogLevel's answer as the programs give it: "<level>/<logger>" for one of the five levels,
/// else the declared refusal "Unknown log level: <level>" with code 0.
inline std::string answerSetLogLevel(const LogInfo& info)
{
    const std::string level = info.getLevel();
    for (const char* known : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}) {
        if (level == known) {
            return level + "/" + info.getLogger();
        }
    }
    throw braskinsif::GeneralException("Unknown log level: " + level, 0);
}

/// A synchronous service that answers each command with its name, SetLogLevel as
/// answerSetLogLevel.
class NamingStdCmds : public StdCmds
{
public:
    std::string Stop() override { return "Stop"; }
    std::string Init() override { return "Init"; }
    std::string Reset() override { return "Reset"; }
    std::string Enable() override { return "Enable"; }
    std::string Disable() override { return "Disable"; }
    std::string GetState() override { return "GetState"; }
    std::string GetStatus() override { return "GetStatus"; }
    std::string GetVersion() override { return "GetVersion"; }
    std::string Exit() override { return "Exit"; }
    std::string SetLogLevel(const std::shared_ptr<LogInfo>& info) override
    {
        return answerSetLogLevel(*info);
    }
};

} // namespace stolp::test

#endif // STOLP_TEST_STOLPTESTSERVICES_HPP
