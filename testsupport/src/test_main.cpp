// main() of every test program: GoogleTest, with log4cplus writing to standard error at the
// level of SKOPA_TEST_LOG_LEVEL (default WARN), so that failures show what the code logged.
#include <cstdlib>

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

int main(int argc, char** argv)
{
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator config(log4cplus::Logger::getDefaultHierarchy(), true);
    config.configure();
    const char* level = std::getenv("SKOPA_TEST_LOG_LEVEL");
    log4cplus::Logger::getRoot().setLogLevel(
        log4cplus::getLogLevelManager().fromString(level ? level : "WARN"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
