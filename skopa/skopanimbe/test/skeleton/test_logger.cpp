// The program logger, the log-level names accepted, and the source paths of entry TRACE lines.
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "skeleton/logger.hpp"

namespace quorin::skopa
{
namespace
{

TEST(ProgramLogger, IsOneLoggerNamedAfterTheProgramForEveryThread)
{
    log4cplus::Logger* first = &GetLogger();
    log4cplus::Logger* other = nullptr;
    std::thread([&] { other = &GetLogger(); }).join();
    EXPECT_EQ(first, other);
    EXPECT_EQ(first->getName(), "skopanimbe");
    EXPECT_STREQ(LOGGER_NAME, PROGRAM.loggerName);
}

struct LevelCase
{
    const char* name;
    const char* text;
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
    EXPECT_EQ(fenno::detail::TraceSourcePath(__FILE__),
              "skopa/skopanimbe/test/skeleton/test_logger");
    EXPECT_EQ(fenno::detail::TraceSourcePath("skopa/skopanimbe/src/main.cpp"),
              "skopa/skopanimbe/src/main");
    EXPECT_EQ(fenno::detail::TraceSourcePath("a/b.d/c"), "a/b.d/c");
    EXPECT_EQ(fenno::detail::TraceSourcePath("skopa/skopanimbe/src/skeleton/../skeleton/config.hpp"),
              "skopa/skopanimbe/src/skeleton/config");
    EXPECT_EQ(fenno::detail::TraceSourcePath("../../skopa/x/../y.cpp"), "skopa/y");
}

} // namespace
} // namespace quorin::skopa
