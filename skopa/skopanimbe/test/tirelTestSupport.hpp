// Test support of the online-database side: a private store per test and a capture of what the
// program logger writes.
#ifndef SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP
#define SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace skopatest
{

/// Switches the process (and the child processes it starts) to a new, empty SQLite store and
/// returns the database file.
std::string UseFreshStore();

/// While it lives, records every line of the logger `name` (at every level) as
/// "LEVEL message", for example "DEBUG Created DP dorsk.tirel:/a/b".
class LogCapture
{
public:
    explicit LogCapture(const std::string& name = "skopanimbe");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    /// The lines that begin with `prefix`.
    std::vector<std::string> Matching(const std::string& prefix) const;
    /// How many lines begin with `prefix`.
    std::size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }

private:
    class Appender;
    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_level;
    log4cplus::SharedAppenderPtr m_appender;
};

} // namespace skopatest

#endif // SKOPA_SKOPANIMBE_TEST_TIRELTESTSUPPORT_HPP
