// Test support: what the code under test logs, with the levels, for the tests to look at.
#ifndef SKOPA_TESTSUPPORT_LOGCAPTURE_HPP
#define SKOPA_TESTSUPPORT_LOGCAPTURE_HPP

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

namespace skopa::testsupport
{

/// An appender that keeps every message it gets. Add it to a logger (it is owned by the
/// logger's shared appender pointers); any thread may log while a test reads.
class LogCapture : public log4cplus::Appender
{
public:
    using Entry = std::pair<log4cplus::LogLevel, std::string>;

    LogCapture() { setName(LOG4CPLUS_TEXT("capture")); }
    ~LogCapture() override { destructorImpl(); }
    void close() override {}

    /// Every message so far with its level, in the order logged.
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    /// The messages logged at \p level.
    std::vector<std::string> lines(log4cplus::LogLevel level)
    {
        std::vector<std::string> out;
        for (const auto& [l, text] : entries()) {
            if (l == level) {
                out.push_back(text);
            }
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.emplace_back(event.getLogLevel(), event.getMessage());
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_LOGCAPTURE_HPP
