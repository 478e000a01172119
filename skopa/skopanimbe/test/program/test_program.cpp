// The server as it is run: the real skopanimbe in a child process, on a private store and a free
// port, driven over the wire by the standard-commands and instrument-interface clients.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BraskinsifKavuImpl.hpp"
#include "ServerProcess.hpp"
#include "nimbe/KavuNimbe.hpp"
#include "nimbe/NimbeException.hpp"
#include "skopa/testsupport/Clients.hpp"
#include "stolp/Stolp.hpp"
#include "stolp/kavu/StolpKavuImpl.hpp"

namespace
{

using namespace std::chrono_literals;
using skopatest::RunFolder;
using skopatest::ServerProcess;

// Ends in a slash so that a test can append a relative key, such as "ctr/status", or pass it alone
// to PointList as the root of the listing.
const std::string PREFIX = "dorsk.tirel:/vexa/skopanimbe/";

using skopa::testsupport::replyTime;

std::shared_ptr<stolp::LogInfo> logInfo(const std::string& level, const std::string& logger)
{
    return std::make_shared<stolp::kavu::LogInfoImpl>(level, logger);
}

// True if at least one line has the text anywhere in it, so callers can leave out the time stamp
// and process number, which differ from run to run. An empty list gives false.
bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

/// The error text a call ends with, or "no error".
template <typename Call> std::string errorOf(Call call)
{
    // Whatever the call returns is dropped; only how it ends matters. An exception that does not
    // derive from std::exception passes through and fails the test.
    try {
        call();
        return "no error";
    } catch (const braskinsif::GeneralException& e) {
        // This handler stands first so that the description and the code both reach the text: an
        // unknown level NOPE with code 0 reads "GeneralException Unknown log level: NOPE 0".
        return "GeneralException " + e.getDesc() + " " + std::to_string(e.getCode());
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Googletest builds a new fixture for each test, so tests share neither folder nor client library
// object. Servers started one after another inside a test do share the folder, and with it what
// the earlier ones stored. They are locals of the test body, so they are gone before the folder is
// destroyed.
class ServerProgram : public ::testing::Test
{
protected:
    // Makes a client of interface T for one service path of the server and waits up to 5 s for the
    // connection. A failed connection is recorded but does not end the test: ASSERT macros return
    // without a value and so cannot be used in a function that returns one. Calls made through the
    // client have 5 s for their reply.
    template <typename T>
    std::unique_ptr<T> client(ServerProcess& server, const std::string& service)
    {
        auto c = m_nimbe->getClient<T>(vexa::nimbe::Uri(server.uri(service)), replyTime(5000ms));
        EXPECT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(5)),
                  boost::future_status::ready);
        return c;
    }

    std::shared_ptr<vexa::nimbe::KavuNimbe> m_nimbe = std::make_shared<vexa::nimbe::KavuNimbe>();
    RunFolder m_folder;
};

// One walk through the states, in which each step relies on the one before: Off, NotOperational,
// Operational, NotOperational, Off. Inserting or moving a command changes which of the later ones
// are accepted.
TEST_F(ServerProgram, StandardCommandsOverTheWireThenExit)
{
    ServerProcess server(m_folder);
    auto cmds = client<stolp::StdCmdsSync>(server, "skopa/StdCmds");
    auto commands = client<braskinsif::CommandsSync>(server, "skopa/Commands");

    EXPECT_EQ(cmds->GetState(), "Off");
    EXPECT_EQ(cmds->GetVersion(), "0.1.0-pre1");
    // A rejected request comes back as an ordinary reply with this text, not as an exception, so
    // it is compared directly instead of through errorOf.
    EXPECT_EQ(cmds->Stop(), "Request rejected in state Off");
    EXPECT_EQ(cmds->Enable(), "Request rejected in state Off");
    EXPECT_EQ(commands->GetConfig(), "Request rejected in state Off");
    EXPECT_EQ(cmds->Reset(), "OK");
    EXPECT_EQ(cmds->Init(), "OK");
    // The reply lists the outer state and then the inner one, parted by a semicolon, while the
    // rejection text below names just the inner one.
    EXPECT_EQ(cmds->GetState(), "On;On::NotOperational");
    EXPECT_EQ(cmds->Init(), "Request rejected in state On::NotOperational");
    EXPECT_EQ(cmds->Enable(), "OK");
    EXPECT_EQ(cmds->GetStatus(), "On;On::Operational");
    EXPECT_EQ(commands->GetConfig(), "???");
    EXPECT_EQ(cmds->Disable(), "OK");
    // The first Disable has already left Operational, so the same request is now refused.
    EXPECT_EQ(cmds->Disable(), "Request rejected in state On::NotOperational");
    EXPECT_EQ(cmds->SetLogLevel(logInfo("DEBUG", "")), "OK");
    EXPECT_EQ(cmds->SetLogLevel(logInfo("warn", "fenno")), "OK");
    EXPECT_EQ(errorOf([&] { cmds->SetLogLevel(logInfo("NOPE", "")); }),
              "GeneralException Unknown log level: NOPE 0");
    EXPECT_EQ(cmds->Stop(), "OK");
    EXPECT_EQ(cmds->GetState(), "Off");

    // A command no state takes and that has no reject handler fails at once, not by time-out.
    const auto start = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] { commands->SetObservingWavelength(0.5f); });
    EXPECT_NE(error.find("promise"), std::string::npos) << error;
    // The client waits 5 s for a reply, so a limit of 2 s tells an immediate failure from a
    // time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    auto data = std::make_shared<braskinsif::kavu::PresetDataStructImpl>(
        1.25, -0.5, "ICRS", 0.0, 0.0, "J2000", 0.0, 0.0, 0.0, 0.0, 0.0, "Vega",
        std::vector<std::shared_ptr<braskinsif::GuideStarStruct>>{});
    auto preset =
        std::make_shared<braskinsif::kavu::PresetArgsStructImpl>(braskinsif::PRESET, data);
    // Sent in the same state as the command above, but this one gets the rejection text as its
    // reply.
    EXPECT_EQ(commands->Preset(preset), "Request rejected in state Off");

    EXPECT_EQ(cmds->Exit(), "OK");
    EXPECT_EQ(server.exitCode(10s), 0);
    // Read after the process has ended, so that the lines written during the stop are included.
    const auto lines = server.drainOutput(2s);
    EXPECT_TRUE(contains(lines, ", INFO, skopanimbe/"));
    EXPECT_TRUE(contains(lines, "Application quorin::skopa terminated."));
    EXPECT_TRUE(contains(lines, "Log level set to DEBUG for logger skopanimbe"));
    EXPECT_TRUE(contains(lines, "Log level set to warn for logger fenno"));
    EXPECT_TRUE(contains(lines, ", ERROR, skopanimbe/") &&
                contains(lines, "Unknown log level: NOPE"));
}

// A stop asked for by a signal, or by Exit, ends with exit code 0 after the "terminated" line,
// also when another signal comes while it stops (Ctrl-C pressed twice): that one does not kill
// the program halfway through its stop.
TEST_F(ServerProgram, SignalsEndTheProgramCleanly)
{
    struct Stop
    {
        const char* name;
        std::vector<int> signals; // sent 2 ms apart, after Exit when `exit`
        bool exit;
    };
    const std::vector<Stop> stops{
        {"SIGTERM", {SIGTERM}, false},
        {"SIGINT", {SIGINT}, false},
        {"SIGINT twice", {SIGINT, SIGINT}, false},
        {"SIGTERM, then SIGINT", {SIGTERM, SIGINT}, false},
        {"Exit, then SIGINT", {SIGINT}, true},
    };
    // Each case gets its own server process, since the one before has ended; the folder is reused.
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        ServerProcess server(m_folder);
        if (stop.exit) {
            // The reply is awaited before the loop below sends its signal, so the signal comes
            // after Exit has been accepted.
            EXPECT_EQ(client<stolp::StdCmdsSync>(server, "skopa/StdCmds")->Exit(), "OK");
        }
        for (std::size_t i = 0; i < stop.signals.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(2ms); // the gap of a key pressed twice
            }
            server.child().kill(stop.signals[i]);
        }
        EXPECT_EQ(server.exitCode(10s), 0);
        EXPECT_TRUE(contains(server.drainOutput(2s), "Application quorin::skopa terminated."));
    }
}

TEST_F(ServerProgram, RequestsDuringShutdownAreAnsweredOrFailCleanly)
{
    ServerProcess server(m_folder);
    // Built here and not with client(), to give a longer reply time and to end the test at once if
    // the connection fails.
    auto async = m_nimbe->getClient<stolp::StdCmdsAsync>(
        vexa::nimbe::Uri(server.uri("skopa/StdCmds")), replyTime(8000ms));
    ASSERT_EQ(async->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    std::vector<vexa::nimbe::future<std::string>> before;
    for (int i = 0; i < 50; ++i) {
        // The futures are kept without waiting, so the requests are sent back to back and Exit
        // follows while replies may still be outstanding.
        before.push_back(async->GetState());
    }
    auto exit = async->Exit();
    std::vector<vexa::nimbe::future<std::string>> after;
    for (int i = 0; i < 50; ++i) {
        after.push_back(async->GetState());
    }
    EXPECT_EQ(exit.get(), "OK"); // the reply to Exit leaves before the server closes
    int answered = 0;
    for (auto* group : {&before, &after}) {
        for (auto& f : *group) {
            // The wait of 10 s is longer than the reply time of 8 s, so a request that times out
            // is ready by then and is caught by the check for "timeout" below.
            ASSERT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
            const std::string error = errorOf([&] { f.get(); });
            EXPECT_EQ(error.find("timeout"), std::string::npos) << error;
            answered += error == "no error" ? 1 : 0;
        }
    }
    EXPECT_GE(answered, 50); // every request queued before Exit is answered
    EXPECT_EQ(server.exitCode(10s), 0);
}

TEST_F(ServerProgram, CallsLeftWhenItStopsAreToldSo)
{
    ServerProcess server(m_folder);
    auto async = m_nimbe->getClient<stolp::StdCmdsAsync>(
        vexa::nimbe::Uri(server.uri("skopa/StdCmds")), replyTime(8000ms));
    // The connection has to be up before the server is held, because a stopped process cannot do
    // its part in setting one up.
    ASSERT_EQ(async->asyncConnect().wait_for(boost::chrono::seconds(5)),
              boost::future_status::ready);
    // Held while the calls are sent, so that they reach it in one burst behind Exit: more than
    // the loop takes in one turn, so that some are usually still queued when it stops (how many
    // the closing server still takes in varies).
    server.child().kill(SIGSTOP);
    auto exit = async->Exit();
    std::vector<vexa::nimbe::future<std::string>> after;
    for (int i = 0; i < 200; ++i) {
        after.push_back(async->GetState());
    }
    server.child().kill(SIGCONT);
    // Must come after SIGCONT: a held server sends no reply, and get() would block until the reply
    // time ran out.
    EXPECT_EQ(exit.get(), "OK");
    const std::string stopping =
        "Code:7 Message:skopanimbe is stopping; the request was not carried out";
    for (auto& f : after) {
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        const std::string error = errorOf([&] { f.get(); });
        // Answered, told why not, or cut off by the closing server; never the promise library's
        // own words.
        EXPECT_TRUE(error == "no error" || error == stopping || error == "Client disconnected")
            << error;
    }
    EXPECT_EQ(server.exitCode(10s), 0);
}

TEST_F(ServerProgram, WritesItsConfigurationAndEveryStateAndKeepsThemOnASecondStart)
{
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ServerProcess server(m_folder);
        auto cmds = client<stolp::StdCmdsSync>(server, "skopa/StdCmds");
        // A burst of state changes: the last state is the one stored.
        for (int i = 0; i < 20; ++i) {
            // The replies are not checked here. Each pass goes from Off to On and back, so the
            // loop makes 40 changes and ends in Off, where the Init below is accepted.
            cmds->Init();
            cmds->Stop();
        }
        EXPECT_EQ(cmds->Init(), "OK");
        EXPECT_EQ(cmds->Exit(), "OK");
        EXPECT_EQ(server.exitCode(10s), 0);
        // Read once the process has ended, when no write can be pending. Exit is sent from
        // NotOperational, and that state stays in the store.
        EXPECT_EQ(skopatest::PointValue(m_folder, PREFIX + "ctr/status"), "On;On::NotOperational");
    }
    const std::vector<std::pair<std::string, std::string>> config{
        {"cfg/procname", "skopanimbe"},
        {"cfg/filename", m_folder.file("server.yaml")},
        {"cfg/log/level", "INFO"},
        {"cfg/log/properties", "skopanimbe/log.properties"},
        {"cfg/sm/scxml", "skopanimbe/sm.xml"},
        {"cfg/tirel/uri_prefix", "dorsk.tirel:/vexa/"},
    };
    for (const auto& [key, value] : config) {
        EXPECT_EQ(skopatest::PointValue(m_folder, PREFIX + key), value) << key;
    }
    // The whole list is compared, so an extra, missing, reordered or retyped point fails. An entry
    // is the key, a space and the type. The value of cfg/req/endpoint is not among those compared
    // above.
    EXPECT_EQ(skopatest::PointList(m_folder, PREFIX),
              (std::vector<std::string>{
                  PREFIX + "cfg/filename STRING", PREFIX + "cfg/log/level STRING",
                  PREFIX + "cfg/log/properties STRING", PREFIX + "cfg/procname STRING",
                  PREFIX + "cfg/req/endpoint STRING", PREFIX + "cfg/sm/scxml STRING",
                  PREFIX + "cfg/tirel/uri_prefix STRING", PREFIX + "ctr/current/altaz/alt DOUBLE",
                  PREFIX + "ctr/current/altaz/az DOUBLE", PREFIX + "ctr/status STRING",
                  PREFIX + "ctr/target/altaz/alt DOUBLE", PREFIX + "ctr/target/altaz/az DOUBLE"}));
}

TEST_F(ServerProgram, LogLinesFollowTheSystemsPattern)
{
    ServerProcess server(m_folder);
    server.child().kill(SIGTERM);
    ASSERT_EQ(server.exitCode(10s), 0);
    // regex_match needs the pattern to cover the whole line, including the space at its end. The
    // time has three digits of milliseconds and a zone offset without a colon, such as +0200.
    const std::regex pattern(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}, INFO, skopanimbe/\d+, )"
        R"(Application quorin::skopa started\. $)");
    const auto lines = server.drainOutput(2s);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, pattern); }));
}

TEST_F(ServerProgram, EntryTraceLinesNameTheServersSourcesAndFunctions)
{
    ServerProcess server(m_folder, {"-l", "TRACE"});
    server.child().kill(SIGTERM);
    ASSERT_EQ(server.exitCode(10s), 0);
    const auto lines = server.drainOutput(2s);
    // Source path without extension, function, line; the shared skeleton's lines too.
    for (const std::string entry :
         {"skopa/skopanimbe/src/config LoadConfig", "skopa/skopanimbe/src/config GetParam",
          "skopa/skopanimbe/src/actionsStd ActionsStd", "skopa/skopanimbe/src/actionMgr ActionMgr",
          "skopa/skopanimbe/src/actionMgr CreateActions",
          "skopa/skopanimbe/src/actionMgr CreateActivities",
          "skopa/skopanimbe/src/actionsCommands ActionsCommands",
          "skopa/skopanimbe/src/dataContext DataContext",
          "skopa/skopanimbe/src/dataContext UpdateDb",
          "skopa/skopanimbe/src/dataContext GetTirelInterface",
          "skopa/skopanimbe/src/stdCmdsImpl StdCmdsImpl"}) {
        // The entry goes into the pattern unescaped, which works as long as it holds just letters,
        // slashes and spaces. The source line is matched as any number, so moving code does not
        // break the test.
        const std::regex line(", TRACE, skopanimbe/[0-9]+, " + entry + " [0-9]+ $");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return std::regex_search(l, line);
        })) << entry;
    }
    // Lines from the shared skeleton must carry the server's own paths and class names, so neither
    // the skeleton's folder nor its base class may show up.
    EXPECT_FALSE(contains(lines, "src/skeleton/"));
    EXPECT_FALSE(contains(lines, "ActionsStdBase"));
}

} // namespace
