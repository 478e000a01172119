// The configuration driven with command lines in process: output, exceptions, log lines and the
// values left in the document.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include <fenno/exception.hpp>

#include "configCases.hpp"
#include "skeleton/config.hpp"
#include "skopa/testsupport/Files.hpp"
#include "skopa/testsupport/LogCapture.hpp"

namespace quorin::skopa::test
{
namespace
{

namespace fs = std::filesystem;

// Runs quorin::skopa::Config on command lines inside the test process and compares what each run
// prints, throws, logs and leaves in its parameters. The fixture supplies a fresh working folder,
// an environment without search paths and a captured program logger; ParseArgs then turns one call
// of ParseOptionsAndLoad into a Parsed record. The table test holds that record against a
// ConfigCase, and the single tests after it look at TRACE output, parameter access, broken YAML
// and the shipped file. Folder, environment and logger belong to the whole process, so they are
// prepared before a Config is built and put back afterwards.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not expanded again. With "${DIR}/a" and "/tmp/x" the match at 0 gives "/tmp/x/a" and
    // the next search starts at 6. The searched text must not be empty, since an empty text is
    // found at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// Each test in a fresh working folder, without search paths from the environment, and with the
/// program logger's lines kept here instead of going to the console.
class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous_dir = fs::current_path();
        m_dir = std::make_unique<::skopa::testsupport::TempFolder>("skeleton-config");
        fs::current_path(m_dir->path());
        // A search path inherited from the caller's shell could supply a file that a case expects
        // to be missing.
        for (const char* name : {"DORSK_CONFIG_PATH", "SKOPA_RESOURCE_PATH"}) {
            if (const char* value = std::getenv(name)) {
                // The value is copied before unsetenv, because the pointer from getenv refers to
                // the environment itself.
                m_saved_env[name] = value;
            }
            unsetenv(name);
        }
        // Without additivity the lines stay off the root logger's appenders.
        GetLogger().setAdditivity(false);
        m_capture = std::make_unique<::skopa::testsupport::LogCapture>(
            LOGGER_NAME, log4cplus::NOT_SET_LOG_LEVEL);
    }

    void TearDown() override
    {
        m_capture.reset();
        GetLogger().setAdditivity(true);
        // The logger outlives the test, so a level set by "-l" or by a test body would otherwise
        // carry over into the next one.
        GetLogger().setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
        for (const auto& [name, value] : m_saved_env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The process leaves the folder before its owner is reset.
        fs::current_path(m_previous_dir);
        m_dir.reset();
    }

    void WriteFile(const std::string& path, const std::string& content)
    {
        m_dir->write(path, content);
    }

    // Fills in the folder that a static table cannot know; a text without the placeholder comes
    // back unchanged.
    std::string Expand(const std::string& text) const
    {
        return Replace(text, "${DIR}", m_dir->path());
    }

    // The default threshold leaves out the TRACE entry lines, which the case table does not list.
    std::vector<LogLine> Logged(log4cplus::LogLevel atLeast = log4cplus::DEBUG_LOG_LEVEL)
    {
        std::vector<LogLine> lines;
        for (const auto& line : m_capture->lines()) {
            // log4cplus levels are numbers that grow with severity: with DEBUG (10000) as
            // threshold, ERROR (40000) is kept and TRACE (0) is dropped.
            if (line.logLevel >= atLeast) {
                lines.push_back({line.logLevel, line.message});
            }
        }
        return lines;
    }

    std::unique_ptr<::skopa::testsupport::TempFolder> m_dir;
    fs::path m_previous_dir;
    std::map<std::string, std::string> m_saved_env;
    std::unique_ptr<::skopa::testsupport::LogCapture> m_capture;
};

/// ParseOptionsAndLoad over "skopanimbe" followed by \p args.
struct Parsed
{
    // Stays empty when the call throws, so it differs from both true and false.
    std::optional<bool> result;
    std::optional<fenno::Exception> error;
    bool nested = false;
    std::string out;
    std::string err;
};

Parsed ParseArgs(Config& config, const std::vector<std::string>& args)
{
    // These strings own the characters that argv points to, so the vector must not change once the
    // pointers are collected.
    std::vector<std::string> words{"skopanimbe"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    // The terminating null pointer is not counted in argc: "-c f.yaml" gives argc 3 and four
    // entries in argv.
    argv.push_back(nullptr);

    Parsed run;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        run.result = config.ParseOptionsAndLoad(static_cast<int>(words.size()), argv.data());
    } catch (const fenno::Exception& e) {
        run.error = e;
        // The nested error must be examined on the caught object, because the copy in run.error is
        // a plain fenno::Exception without what a derived type added. rethrow_if_nested does
        // nothing when no error is nested, and a nested error of another type leaves the flag
        // false.
        try {
            std::rethrow_if_nested(e);
        } catch (const boost::program_options::error&) {
            run.nested = true;
        } catch (...) {
        }
    }
    run.out = ::testing::internal::GetCapturedStdout();
    run.err = ::testing::internal::GetCapturedStderr();
    return run;
}

// Takes only the parameter interface, because TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class ConfigCommandLine : public ConfigTest, public ::testing::WithParamInterface<ConfigCase>
{
};

TEST_P(ConfigCommandLine, GivesItsOutputErrorLogAndValues)
{
    const ConfigCase& c = GetParam();
    for (const auto& [path, content] : c.files) {
        WriteFile(path, content);
    }
    Config config;
    const Parsed run = ParseArgs(config, c.args);
    // Collected before the GetParam calls below, since reading a parameter can log lines of its
    // own.
    const auto logged = Logged();

    switch (c.outcome) {
    case Outcome::Runs:
        ASSERT_FALSE(run.error) << run.error->what();
        EXPECT_EQ(run.result, true);
        break;
    case Outcome::Stops:
        ASSERT_FALSE(run.error) << run.error->what();
        EXPECT_EQ(run.result, false);
        break;
    case Outcome::Fails:
        ASSERT_TRUE(run.error) << "no exception";
        EXPECT_EQ(run.error->what(), Expand(c.error));
        EXPECT_EQ(run.error->GetFunctionName(), c.errorFunction);
        EXPECT_EQ(run.error->GetFileName(), "config.cpp");
        EXPECT_EQ(run.error->GetClassName(), "fenno::Exception");
        EXPECT_EQ(run.error->GetExceptionStack(), std::vector<std::string>{"fenno::Exception"});
        EXPECT_EQ(run.nested, c.nested);
        break;
    }
    EXPECT_EQ(run.out, Expand(c.out));
    EXPECT_EQ(run.err, Expand(c.err));

    // Equal sizes are required before the loop, which indexes both lists with the same i.
    ASSERT_EQ(logged.size(), c.logs.size()) << (logged.empty() ? "" : logged.front().text);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].level, c.logs[i].level) << logged[i].text;
        EXPECT_EQ(logged[i].text, Expand(c.logs[i].text));
    }
    // Checked for failing cases too: UndefinedMember expects "first" in cfg/procname although its
    // load throws.
    for (const auto& [key, value] : c.params) {
        EXPECT_EQ(config.GetParam<std::string>(key, '/'), value) << key;
    }
    EXPECT_EQ(GetLogger().getLogLevel(), c.logLevel);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigCommandLine, ::testing::ValuesIn(ConfigCases()),
                         [](const auto& test) { return test.param.name; });

TEST_F(ConfigTest, TraceShowsEntriesAndTheDefaultAndFileDocuments)
{
    // Set before the Config is built, because the constructor already writes the TRACE lines
    // checked here.
    GetLogger().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    WriteFile("f.yaml", "app:\n  cfg:\n    procname: nested\n");
    Config config;
    const auto constructed = Logged(log4cplus::TRACE_LOG_LEVEL);
    ASSERT_FALSE(constructed.empty());
    EXPECT_TRUE(std::regex_match(constructed.front().text,
                                 std::regex("skopa/skopanimbe/src/config Config [0-9]+")))
        << constructed.front().text;
    EXPECT_EQ(constructed.back().text, "Configuration with default values: [\n"
                                       " \n"
                                       "app \n"
                                       "app.cfg.procname  = skopanimbe\n"
                                       "app.cfg.filename  = config/skopanimbe/config.yaml\n"
                                       "app.cfg.log.level  = INFO\n"
                                       "app.cfg.log.properties  = skopanimbe/log.properties\n"
                                       "app.cfg.sm.scxml  = skopanimbe/sm.xml\n"
                                       "app.cfg.req.endpoint  = kavu.rr://0.0.0.0:12081/\n"
                                       "app.cfg.tirel.uri_prefix  = dorsk.tirel:/vexa/\n"
                                       "\n]");

    const Parsed run = ParseArgs(config, {"-c", "f.yaml"});
    ASSERT_FALSE(run.error) << run.error->what();
    // Only the leaf is printed, while the rendered document below also has a line for the inner
    // node app.cfg.
    EXPECT_EQ(run.out, "app.cfg.procname\n");
    std::vector<std::string> texts;
    for (const auto& line : Logged(log4cplus::TRACE_LOG_LEVEL)) {
        texts.push_back(line.text);
    }
    const auto has = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    EXPECT_TRUE(
        has("Configuration from file: [\n \napp \napp.cfg \napp.cfg.procname  = nested\n]\n"));
    EXPECT_TRUE(has(Dump({{"cfg/procname", "nested"}, {"cfg/filename", "f.yaml"}})));
    const std::regex entry("skopa/skopanimbe/src/config [A-Za-z~]+ [0-9]+");
    // The spaces around the name demand the whole function name, and the pattern demands that the
    // line is an entry line and not a message that mentions it.
    for (const char* function : {"ParseOptionsAndLoad", "LoadConfig", "MergeConfig",
                                 "ConfigureLogging", "GetParam", "SetParam"}) {
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return std::regex_match(text, entry) &&
                   text.find(std::string(" ") + function + " ") != std::string::npos;
        })) << function;
    }
}

TEST_F(ConfigTest, ParamsReadAndWriteExistingMembersOnly)
{
    Config config;
    GetLogger().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);

    // Reading an unknown key gives an empty string and a DEBUG line, not an exception.
    EXPECT_EQ(config.GetParam<std::string>("cfg/nothing", '/'), "");
    EXPECT_EQ(config.GetParam<std::string>("cfg.procname", '.'), "skopanimbe");
    // Writing an unknown key logs an ERROR and creates nothing, as the empty read further down
    // confirms.
    config.SetParam<std::string>("cfg/x", "y", '/');
    config.SetParam<std::string>("cfg/log/level", "DEBUG", '/');

    // Taken before "cfg/x" is read. Exactly two lines also means that the successful read and
    // write log nothing at DEBUG or above.
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_EQ(logged[0].level, log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(logged[0].text, "Configuration parameter cfg.nothing does not exists.");
    EXPECT_EQ(logged[1].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(logged[1].text,
              "Writing configuration parameter <cfg.x>: Member cfg.x not defined in node app");
    EXPECT_EQ(config.GetParam<std::string>("cfg/x", '/'), "");
    for (const auto& [key, value] : ConfigCase().Param("cfg/log/level", "DEBUG").params) {
        EXPECT_EQ(config.GetParam<std::string>(key, '/'), value) << key;
    }
}

TEST_F(ConfigTest, AFileThatIsNoYamlFailsTheLoad)
{
    WriteFile("bad.yaml", "app: [unclosed\n");
    Config config;
    const Parsed run = ParseArgs(config, {"-c", "bad.yaml"});
    ASSERT_TRUE(run.error);
    const std::string prefix = "Loading config file bad.yaml: Invalid configuration document ";
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // YAML parser's own wording open.
    EXPECT_EQ(std::string(run.error->what()).rfind(prefix, 0), 0U) << run.error->what();
    EXPECT_EQ(run.error->GetFunctionName(), "LoadConfig");
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].text, run.error->what());
    EXPECT_EQ(config.GetParam<std::string>("cfg/procname", '/'), "skopanimbe");
}

// The file the server ships is found through the configuration path under its default name,
// loads without a word above DEBUG and agrees with the compiled-in defaults it documents.
TEST_F(ConfigTest, TheShippedFileLoadsAndAgreesWithTheDefaults)
{
    // SetUp has removed this variable. With it set, the empty command line that fails in
    // MissingDefaultFile finds its file.
    setenv("DORSK_CONFIG_PATH", SKOPA_SERVER_RESOURCES, 1);
    Config config;
    const Parsed run = ParseArgs(config, {});
    ASSERT_FALSE(run.error) << run.error->what();
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Logged(log4cplus::INFO_LOG_LEVEL).empty());
    for (const auto& [key, value] : ConfigCase().params) {
        EXPECT_EQ(config.GetParam<std::string>(key, '/'), value) << key;
    }
}

} // namespace
} // namespace quorin::skopa::test
