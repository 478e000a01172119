// The program logger, the log-level names accepted, the source paths of entry TRACE lines, and
// console lines that reach their stream as they are written.
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <dorsk/DorskLogManager.hpp>
#include <fenno/logging.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/loggingmacros.h>

#include "skeleton/logger.hpp"
#include "skopa/testsupport/Files.hpp"

namespace quorin::skopa
{
namespace
{

// Checks that the program has one logger, which level names ParseLogLevel accepts, how
// TraceSourcePath shortens a source path, and whether console lines are flushed as they are
// written. For the console, a case configures logging, a StreamCapture replaces the buffer of the
// stream, and one logged line must turn up in its flushed or its pending part. Logging is
// configured for the whole process, so the ConsoleLines fixture restores the test programs' setup
// after each case.
TEST(ProgramLogger, IsOneLoggerNamedAfterTheProgramForEveryThread)
{
    log4cplus::Logger* first = &GetLogger();
    log4cplus::Logger* other = nullptr;
    // The join makes sure that the other thread has stored its pointer before the comparison reads
    // it.
    std::thread([&] { other = &GetLogger(); }).join();
    EXPECT_EQ(first, other);
    EXPECT_EQ(first->getName(), "skopanimbe");
    EXPECT_STREQ(LOGGER_NAME, PROGRAM.loggerName);
}

struct LevelCase
{
    const char* name;
    const char* text;
    // Empty when the name must be refused.
    std::optional<log4cplus::LogLevel> level;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogLevelNames : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(LogLevelNames, AreTheFiveLevelsOfTheSystemAndNothingElse)
{
    ::testing::internal::CaptureStderr();
    const auto level = ParseLogLevel(GetParam().text);
    // An unknown name is reported by our caller alone, not by log4cplus on standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(level, GetParam().level);
}

// The table pins two details of matching: "debug" is accepted, so case does not matter, but "
// DEBUG" is refused, so blanks are not trimmed.
INSTANTIATE_TEST_SUITE_P(Table, LogLevelNames,
                         ::testing::Values(LevelCase{"Error", "ERROR", log4cplus::ERROR_LOG_LEVEL},
                                           LevelCase{"Warn", "WARN", log4cplus::WARN_LOG_LEVEL},
                                           LevelCase{"Info", "INFO", log4cplus::INFO_LOG_LEVEL},
                                           LevelCase{"Debug", "DEBUG", log4cplus::DEBUG_LOG_LEVEL},
                                           LevelCase{"Trace", "TRACE", log4cplus::TRACE_LOG_LEVEL},
                                           LevelCase{"LowerCase", "debug",
                                                     log4cplus::DEBUG_LOG_LEVEL},
                                           // log4cplus knows these, but one of them silences a
                                           // program and another floods its log by a slip.
                                           LevelCase{"Off", "OFF", std::nullopt},
                                           LevelCase{"Fatal", "FATAL", std::nullopt},
                                           LevelCase{"All", "ALL", std::nullopt},
                                           LevelCase{"Unknown", "VERBOSE", std::nullopt},
                                           LevelCase{"Empty", "", std::nullopt},
                                           LevelCase{"NotSet", "NOTSET", std::nullopt},
                                           LevelCase{"Padded", " DEBUG", std::nullopt}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TraceSourcePath, IsThePathFromTheProjectRootWithoutExtension)
{
    // The compiler may give __FILE__ as an absolute or a relative path; the result must start at
    // the project root either way.
    EXPECT_EQ(fenno::detail::TraceSourcePath(__FILE__),
              "skopa/skopanimbe/test/skeleton/test_logger");
    EXPECT_EQ(fenno::detail::TraceSourcePath("skopa/skopanimbe/src/main.cpp"),
              "skopa/skopanimbe/src/main");
    // The dot belongs to a folder name, so nothing is cut off as an extension.
    EXPECT_EQ(fenno::detail::TraceSourcePath("a/b.d/c"), "a/b.d/c");
    // A ".." cancels the folder before it, so a header reached by a detour gets the same path as
    // one included directly.
    EXPECT_EQ(fenno::detail::TraceSourcePath("skopa/skopanimbe/src/skeleton/../skeleton/config.hpp"),
              "skopa/skopanimbe/src/skeleton/config");
    // Leading ".." parts have no folder to cancel and are dropped, while "x/.." cancels out.
    EXPECT_EQ(fenno::detail::TraceSourcePath("../../skopa/x/../y.cpp"), "skopa/y");
}

/// Takes the place of a standard stream's buffer while it lives and keeps what is written, in
/// two parts: what a flush has passed on, and what is still pending.
class StreamCapture : public std::streambuf
{
public:
    // rdbuf(this) installs the capture and returns the old buffer in one step.
    explicit StreamCapture(std::ostream& stream) : m_stream(stream), m_previous(stream.rdbuf(this))
    {
    }
    // The old buffer must go back before this object ends, or the standard stream would keep a
    // pointer to a destroyed buffer.
    ~StreamCapture() override { m_stream.rdbuf(m_previous); }
    // The stream holds the address of this one object, and a copy would restore the old buffer a
    // second time.
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    const std::string& flushed() const { return m_flushed; }
    const std::string& pending() const { return m_pending; }

protected:
    // No put area is ever set, so each character written singly arrives here. For end-of-file
    // there is nothing to store, and not_eof turns the result into a value that reports success.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            m_pending += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        m_pending.append(s, static_cast<std::size_t>(n));
        // Reports all characters as taken; a smaller number would make the stream signal an error.
        return n;
    }
    // Called when the stream is flushed. Writing "a", flushing and writing "b" leaves "a" in the
    // flushed part and "b" pending.
    int sync() override
    {
        m_flushed += m_pending;
        m_pending.clear();
        return 0;
    }

private:
    std::ostream& m_stream;
    // Not owned: it is kept only to be handed back.
    std::streambuf* m_previous;
    std::string m_flushed;
    std::string m_pending;
};

struct ConsoleCase
{
    const char* name;
    std::function<void()> configure; // sets logging up as the program does
    bool toStderr;
    // False means that the line must still be pending after it was logged.
    bool flushed;
};

void PrintTo(const ConsoleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleLines : public ::testing::TestWithParam<ConsoleCase>
{
protected:
    void TearDown() override
    {
        // Back to the test programs' own logging: standard error, at SKOPA_TEST_LOG_LEVEL.
        log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
        log4cplus::BasicConfigurator(log4cplus::Logger::getDefaultHierarchy(), true).configure();
        const char* level = std::getenv("SKOPA_TEST_LOG_LEVEL");
        // The root logger falls back to WARN when the variable is not set.
        log4cplus::Logger::getRoot().setLogLevel(
            log4cplus::getLogLevelManager().fromString(level ? level : "WARN"));
    }
};

TEST_P(ConsoleLines, ReachTheirStreamAsTheyAreWritten)
{
    const ConsoleCase& c = GetParam();
    c.configure();
    // Installed after the configuration, so it holds only what is written from here on.
    StreamCapture stream(c.toStderr ? std::cerr : std::cout);
    LOG4CPLUS_INFO(GetLogger(), "Application quorin::skopa started.");
    // Looking in one part only makes the case strict: a line expected as flushed fails if it is
    // merely pending, and the other way round.
    const std::string& seen = c.flushed ? stream.flushed() : stream.pending();
    // The search leaves out the time before the level and the thread after the slash, which differ
    // from run to run.
    EXPECT_NE(seen.find(", INFO, skopanimbe/"), std::string::npos)
        << "flushed: '" << stream.flushed() << "', pending: '" << stream.pending() << "'";
    // The blank after the full stop comes from "%m %n" in the layout.
    EXPECT_NE(seen.find(", Application quorin::skopa started. "), std::string::npos);
}

std::function<void()> ShippedProperties(const std::string& program)
{
    // Captures the name by value, because the function runs in the test, long after the table was
    // built. For "skopasim" the path ends in skopasim/resource/skopasim/log.properties.
    return [program] {
        vexa::log::DorskLogManager::Configure(std::string(SKOPA_PROGRAMS_FOLDER) + "/" + program +
                                              "/resource/" + program + "/log.properties");
    };
}

std::function<void()> OwnProperties(const std::string& extra)
{
    return [extra] {
        // Static, so both cases built here share one folder, which stays until the program ends;
        // each writes its file anew before configuring.
        static ::skopa::testsupport::TempFolder folder("skopa-logging");
        vexa::log::DorskLogManager::Configure(folder.write(
            "log.properties",
            "log4cplus.rootLogger=INFO, out\n"
            "log4cplus.appender.out=log4cplus::ConsoleAppender\n"
            "log4cplus.appender.out.layout=log4cplus::PatternLayout\n"
            "log4cplus.appender.out.layout.ConversionPattern=%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, "
            "%m %n\n" +
                extra));
    };
}

// The last two values of a case are the stream, true for standard error, and whether the line must
// be flushed at once.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleLines,
    ::testing::Values(
        // What the configuration sets up before it reads the program's own properties.
        ConsoleCase{"Defaults",
                    [] {
                        // Copies the defaults key by key into the map that this call of Configure
                        // takes.
                        std::map<std::string, std::string> properties;
                        const auto defaults = fenno::GetDefaultLogProperties("");
                        for (const auto& key : defaults.propertyNames()) {
                            properties[key] = defaults.getProperty(key);
                        }
                        vexa::log::DorskLogManager::Configure(properties);
                    },
                    false, true},
        ConsoleCase{"Skopanimbe", ShippedProperties("skopanimbe"), false, true},
        ConsoleCase{"Vexapksim", ShippedProperties("vexapksim"), false, true},
        ConsoleCase{"Skopasim", ShippedProperties("skopasim"), true, true},
        // An operator's file that does not mention flushing.
        ConsoleCase{"FileSilentOnFlushing", OwnProperties(""), false, true},
        // One that turns it off on purpose keeps it off.
        ConsoleCase{"FileThatTurnsFlushingOff",
                    OwnProperties("log4cplus.appender.out.ImmediateFlush=false\n"), false, false}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace quorin::skopa
