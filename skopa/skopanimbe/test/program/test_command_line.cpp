// The server's command line as it is run: the configuration cases of the skeleton's table that
// end before serving (help, version, usage errors, bad files), against the real program; and the
// options that change where it writes, on a server that serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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
        // The program's ERROR line carries the exception's text; a file that cannot be loaded
        // has the loading's own ERROR line of the same text before it.
        ASSERT_FALSE(out.logs.empty());
        std::vector<std::string> errors;
        std::copy_if(out.logs.begin(), out.logs.end(), std::back_inserter(errors),
                     [](const auto& l) { return l.find(", ERROR, ") != std::string::npos; });
        ASSERT_EQ(errors.size(), c.errorFunction == "LoadConfig" ? 2u : 1u) << r.out;
        EXPECT_EQ(errors.back(), out.logs.back());
        const std::string error = replaceDir(c.error, folder.path());
        for (const auto& line : errors) {
            EXPECT_NE(line.find(", ERROR, skopanimbe/"), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - error.size() - 1), error + " ") << line;
        }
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

// The record that ends the program: a fenno::Exception's own text (a configuration file that
// cannot be loaded, above), any other failure as Boost's diagnostic text gives it, its type on
// the ERROR line and its text, with the cause, on the next.
TEST(CommandLineFailure, AnyOtherFailureEndsWithItsDiagnosticTextNamingTheCause)
{
    struct Case
    {
        const char* name;
        std::string config;           // lines under "app:"
        std::vector<std::string> env; // over the folder's environment
        std::string type;             // the ERROR line's text
        std::string what;             // the next line starts with it
    };
    RunFolder folder;
    const std::string unreachable = folder.write("plain", "no folder") + "/tirel.db";
    const std::vector<Case> cases{
        {"endpoint that is no URI",
         "  cfg.req.endpoint: \"not a uri\"\n",
         {},
         "Dynamic exception type: network::uri_syntax_error",
         "std::exception::what: invalid URI 'not a uri'"},
        {"store that cannot be opened",
         skopatest::ServerConfig(skopa::testsupport::freeTcpPort()).substr(5),
         {"DORSK_TIREL_DB=" + unreachable},
         "Dynamic exception type: vexa::tirel::DorskTirelStorageError",
         "std::exception::what: DorskTirelStorageError:Storage exception occurred: cannot open "
         "the online database: cannot open database '" +
             unreachable + "': unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = folder.options();
        options.env.insert(options.env.end(), c.env.begin(), c.env.end());
        const std::string file = folder.write("f.yaml", "app:\n" + c.config);
        const auto r =
            skopa::testsupport::runProgram(skopatest::ServerProgram(), {"-c", file}, options, 30s);
        EXPECT_EQ(r.exitCode, 1);
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        const auto error = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.find(", ERROR, skopanimbe/") != std::string::npos;
        });
        ASSERT_NE(error, lines.end()) << r.out;
        EXPECT_EQ(error->substr(error->size() - c.type.size()), c.type) << r.out;
        ASSERT_NE(error + 1, lines.end()) << r.out;
        EXPECT_EQ((error + 1)->rfind(c.what, 0), 0u) << r.out;
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.find(", ERROR, ") != std::string::npos; }),
            1)
            << r.out;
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
