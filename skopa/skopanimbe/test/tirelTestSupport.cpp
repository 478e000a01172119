#include "tirelTestSupport.hpp"

#include "TirelFixture.hpp"

#include <log4cplus/spi/loggingevent.h>

#include <stdexcept>

namespace skopatest
{

std::string UseFreshStore()
{
    dorsktest::UseFreshStore(false);
    const char* path = std::getenv("DORSK_TIREL_DB");
    if (path == nullptr) {
        throw std::runtime_error("no private store");
    }
    return path;
}

class LogCapture::Appender : public log4cplus::Appender
{
public:
    Appender() { setName(LOG4CPLUS_TEXT("capture")); }
    ~Appender() override { destructorImpl(); }
    void close() override {}

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& e) override
    {
        std::string line = log4cplus::getLogLevelManager().toString(e.getLogLevel());
        line += ' ';
        line += e.getMessage();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

LogCapture::LogCapture(const std::string& name)
    : m_logger(log4cplus::Logger::getInstance(name)), m_level(m_logger.getLogLevel()),
      m_appender(new Appender())
{
    m_logger.addAppender(m_appender);
    m_logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // TRACE on the console would bury the test's own output.
    m_logger.setAdditivity(false);
}

LogCapture::~LogCapture()
{
    m_logger.removeAppender(m_appender);
    m_logger.setLogLevel(m_level);
    m_logger.setAdditivity(true);
}

std::vector<std::string> LogCapture::Lines() const
{
    return static_cast<Appender&>(*m_appender).Lines();
}

std::vector<std::string> LogCapture::Matching(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (auto& line : Lines()) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(std::move(line));
        }
    }
    return found;
}

} // namespace skopatest
