// Test support: collect what a logger writes, to check the exact texts a component logs.
#ifndef SKOPA_TESTSUPPORT_LOGCAPTURE_HPP
#define SKOPA_TESTSUPPORT_LOGCAPTURE_HPP

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace skopa::testsupport
{

/// One logged line: level name ("ERROR", "DEBUG", ...) and message, and the level as log4cplus
/// counts it (for "this level or above"); two lines are equal by name and message.
struct LogLine
{
    std::string level;
    std::string message;
    log4cplus::LogLevel logLevel = log4cplus::NOT_SET_LOG_LEVEL;

    bool operator==(const LogLine& other) const
    {
        return level == other.level && message == other.message;
    }
};

/// While it lives, records every line that reaches logger \p name (and its children) at
/// \p level or above, and sets that logger's level to \p level so that the lines are made
/// (NOT_SET_LOG_LEVEL: the level the logger inherits, for tests of what sets it). The previous
/// level is restored on destruction. Thread-safe.
class LogCapture
{
public:
    explicit LogCapture(const std::string& name,
                        log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL)
        : m_logger(log4cplus::Logger::getInstance(name)), m_previous(m_logger.getLogLevel()),
          m_appender(new Appender(*this))
    {
        m_logger.setLogLevel(level);
        m_logger.addAppender(m_appender);
    }
    ~LogCapture()
    {
        m_logger.removeAppender(m_appender);
        m_logger.setLogLevel(m_previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    /// The messages of one level that begin with \p prefix (all of them by default), in order.
    std::vector<std::string> at(const std::string& level, const std::string& prefix = "") const
    {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.level == level && startsWith(l.message, prefix)) {
                out.push_back(l.message);
            }
        }
        return out;
    }

    /// The lines written "LEVEL message" ("DEBUG Created DP dorsk.tirel:/a/b") that begin with
    /// \p prefix, in order: a prefix may name the level alone, or the level and the start of
    /// the message.
    std::vector<std::string> matching(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            std::string text = l.level + ' ' + l.message;
            if (startsWith(text, prefix)) {
                out.push_back(std::move(text));
            }
        }
        return out;
    }

    /// How many lines match \p prefix as matching() does.
    std::size_t count(const std::string& prefix) const { return matching(prefix).size(); }

    /// Whether a line of \p level equals \p message.
    bool has(const std::string& level, const std::string& message) const
    {
        const auto all = lines();
        return std::find(all.begin(), all.end(), LogLine{level, message}) != all.end();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    static bool startsWith(const std::string& text, const std::string& prefix)
    {
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    class Appender : public log4cplus::Appender
    {
    public:
        explicit Appender(LogCapture& owner) : m_owner(owner) {}
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& e) override
        {
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            m_owner.m_lines.push_back({log4cplus::getLogLevelManager().toString(e.getLogLevel()),
                                       e.getMessage(), e.getLogLevel()});
        }

    private:
        LogCapture& m_owner;
    };

    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_previous;
    log4cplus::SharedAppenderPtr m_appender;
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_LOGCAPTURE_HPP
