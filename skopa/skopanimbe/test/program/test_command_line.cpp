// The server's command line as it is run: the configuration cases of the skeleton's table that
// end before serving (help, version, usage errors, bad files), against the real program; and the
// options that change where it writes, on a server that serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.hpp"
#include "configCases.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "stolp/Stolp.hpp"

namespace
{

using namespace std::chrono_literals;
using quorin::skopa::test::ConfigCase;
using quorin::skopa::test::Outcome;
using skopatest::RunFolder;

/// Standard output split into what the program printed itself and its log lines.
struct Output
{
    std::string printed;
    std::vector<std::string> logs;
};

Output split(const std::string& out)
{
    static const std::regex logLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}, .*)");
    Output o;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, logLine)) {
            o.logs.push_back(line);
        } else {
            o.printed += line + "\n";
        }
    }
    return o;
}

std::string replaceDir(std::string text, const std::string& dir)
{
    for (auto at = text.find("${DIR}"); at != std::string::npos; at = text.find("${DIR}")) {
        text.replace(at, 6, dir);
    }
    return text;
}

class CommandLine : public ::testing::TestWithParam<ConfigCase>
{
};

TEST_P(CommandLine, EndsWithItsOutputAndExitCode)
{
    const ConfigCase& c = GetParam();
    RunFolder folder;
    for (const auto& [path, content] : c.files) {
        folder.write(path, content);
    }
    // No resource folders: a default file is looked up in the working folder only.
    const auto r = skopa::testsupport::runProgram(skopatest::ServerProgram(), c.args,
                                                  folder.options(false), 30s);
    ASSERT_FALSE(r.timedOut);
    const Output out = split(r.out);
    EXPECT_EQ(out.printed, replaceDir(c.out, folder.path()));
    EXPECT_EQ(r.err, replaceDir(c.err, folder.path()));
    const std::string started = "Application quorin::skopa started.";
    for (const auto& line : out.logs) {
        EXPECT_EQ(line.find(started), std::string::npos) << line;
    }
    if (c.outcome == Outcome::Stops) {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(out.logs.empty());
    } else {
        EXPECT_EQ(r.exitCode, 1);
        // One ERROR line carries the exception's text: main's, or, for a bad file, the one
        // logged where it is loaded, which main does not repeat.
        ASSERT_FALSE(out.logs.empty());
        const auto errors = std::count_if(out.logs.begin(), out.logs.end(), [](const auto& l) {
            return l.find(", ERROR, ") != std::string::npos;
        });
        EXPECT_EQ(errors, 1) << r.out;
        const std::string last = out.logs.back();
        EXPECT_NE(last.find(", ERROR, skopanimbe/"), std::string::npos) << last;
        EXPECT_NE(last.find(replaceDir(c.error, folder.path())), std::string::npos) << last;
    }
}

std::vector<ConfigCase> endingCases()
{
    std::vector<ConfigCase> out;
    for (const auto& c : quorin::skopa::test::ConfigCases()) {
        if (c.outcome != Outcome::Runs) {
            out.push_back(c);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(endingCases()),
                         [](const auto& test) { return test.param.name; });

/// Runs the program with a configuration file holding `config` and returns how it ended.
skopa::testsupport::ProgramResult runWith(const RunFolder& folder, const std::string& config,
                                          std::vector<std::string> args = {})
{
    const std::string file = folder.write("f.yaml", config);
    args.insert(args.begin(), {"-c", file});
    auto options = folder.options();
    return skopa::testsupport::runProgram(skopatest::ServerProgram(), args, options, 30s);
}

TEST(CommandLineFailure, AnEndpointThatIsNoUriEndsBeforeAnyServer)
{
    // A port above 65535 is no URI either: bound modulo 65536 it would be another port.
    for (const std::string endpoint : {"not a uri", "kavu.rr://127.0.0.1:99999/"}) {
        SCOPED_TRACE(endpoint);
        RunFolder folder;
        const auto r =
            runWith(folder, "app:\n  cfg.req.endpoint: \"" + endpoint + "\"\n", {"-l", "DEBUG"});
        EXPECT_EQ(r.exitCode, 1);
        const Output out = split(r.out);
        int errors = 0;
        for (const auto& line : out.logs) {
            errors += line.find(", ERROR, ") != std::string::npos ? 1 : 0;
            EXPECT_EQ(line.find("Created NIMBE server"), std::string::npos) << line;
        }
        EXPECT_EQ(errors, 1);
        EXPECT_NE(r.out.find("invalid URI '" + endpoint + "'"), std::string::npos) << r.out;
    }
}

TEST(CommandLineFailure, AChartThatCannotLoadClosesTheServerBeforeTheError)
{
    RunFolder folder;
    folder.write("debug.properties",
                 quorin::skopa::test::LOG_PROPERTIES + "log4cplus.logger.fenno=DEBUG\n");
    const int port = skopa::testsupport::freeTcpPort();
    const auto r =
        runWith(folder, skopatest::ServerConfig(port, "  cfg.sm.scxml: missing/sm.xml\n"),
                {"-p", "debug.properties"});
    EXPECT_EQ(r.exitCode, 1);
    const Output out = split(r.out);
    std::size_t closed = out.logs.size();
    std::size_t error = out.logs.size();
    for (std::size_t i = 0; i < out.logs.size(); ++i) {
        if (out.logs[i].find("DEBUG, fenno/") != std::string::npos &&
            out.logs[i].find("Terminated NIMBE server thread.") != std::string::npos) {
            closed = i;
        }
        if (out.logs[i].find(", ERROR, skopanimbe/") != std::string::npos) {
            error = i;
        }
    }
    ASSERT_LT(error, out.logs.size()) << r.out;
    EXPECT_LT(closed, error) << r.out;
    // The chart's failure is logged there only, once.
    const auto errors = std::count_if(out.logs.begin(), out.logs.end(), [](const auto& l) {
        return l.find(", ERROR, ") != std::string::npos;
    });
    EXPECT_EQ(errors, 1) << r.out;
    EXPECT_NE(out.logs[error].find("missing/sm.xml"), std::string::npos) << r.out;
}

class ServingOptions : public ::testing::Test
{
protected:
    void serveAndExit(const std::vector<std::string>& args)
    {
        skopatest::ServerProcess server(m_folder, args);
        auto nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
        auto client = nimbe->getClient<stolp::StdCmdsSync>(
            vexa::nimbe::Uri(server.uri("skopa/StdCmds")), skopa::testsupport::replyTime(5000ms));
        EXPECT_EQ(client->Exit(), "OK");
        EXPECT_EQ(server.exitCode(10s), 0);
        m_output = split([&] {
            std::string all;
            for (const auto& l : server.drainOutput(2s)) {
                all += l + "\n";
            }
            return all;
        }());
    }

    RunFolder m_folder;
    Output m_output;
};

TEST_F(ServingOptions, ProcessNameAndPrefixChooseThePoints)
{
    serveAndExit({"-n", "/any/dir/foo"});
    EXPECT_EQ(skopatest::PointValue(m_folder, "dorsk.tirel:/vexa/foo/cfg/procname"), "foo");
    serveAndExit({"-o", "dorsk.tirel:/other/"});
    EXPECT_EQ(skopatest::PointValue(m_folder, "dorsk.tirel:/other/skopanimbe/cfg/tirel/uri_prefix"),
              "dorsk.tirel:/other/");
}

TEST_F(ServingOptions, MergedKeysArePrintedAndDebugDumpsTheConfiguration)
{
    serveAndExit({"-l", "DEBUG"});
    EXPECT_EQ(m_output.printed.rfind("app.cfg.req.endpoint\n", 0), 0u) << m_output.printed;
    EXPECT_NE(m_output.printed.find("app.cfg.log.level  = DEBUG\n"), std::string::npos)
        << m_output.printed;
    EXPECT_EQ(skopatest::PointValue(m_folder, "dorsk.tirel:/vexa/skopanimbe/cfg/log/level"),
              "DEBUG");
}

} // namespace
