#include "fixture.hpp"

#include <gtest/gtest.h>

#include <log4cplus/configurator.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/nullappender.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace fenno;
using namespace fenno::test;
using namespace std::chrono_literals;

namespace
{

// The tests log errors on purpose; a null appender on the root keeps log4cplus from warning that
// nothing is configured, and each test that looks at log lines adds its own appender.
class QuietLogging : public ::testing::Environment
{
public:
    void SetUp() override
    {
        log4cplus::Logger::getRoot().addAppender(
            log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    }
};

const auto* const kQuietLogging = ::testing::AddGlobalTestEnvironment(new QuietLogging);

} // namespace

// "fenno.sm" is linked to its parent from the start: log4cplus gives a logger made before its
// parent the root as parent and relinks it when the parent is made, which races with a thread
// logging through it. In a process of its own, where no logger of the framework was made before.
TEST(Logging, TheStateMachinesLoggerIsMadeUnderItsParent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool underParent = GetSmLogger().getParent().getName() == "fenno";
            std::exit(underParent ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Exception, KeepsMessageLocationAndTypeName)
{
    Exception e("broken");
    e.SetFileName("config.cpp");
    e.SetFunctionName("LoadConfig");
    e.SetLineNumber(12);
    e.SetClassName("fenno::Exception");
    e.SetExceptionStack({e.GetTypeName()});
    const Exception copy = e;
    EXPECT_STREQ(copy.what(), "broken");
    EXPECT_EQ(copy.GetFileName(), "config.cpp");
    EXPECT_EQ(copy.GetFunctionName(), "LoadConfig");
    EXPECT_EQ(copy.GetLineNumber(), 12);
    EXPECT_EQ(copy.GetTypeName(), "fenno::Exception");
    EXPECT_EQ(copy.GetExceptionStack(), std::vector<std::string>{"fenno::Exception"});
}

TEST(Assert, ReturnsOnTrueAndThrowsWithTheLocationOnFalse)
{
    EXPECT_NO_THROW(Assert(true, "request.hpp", "GetReplyFuture", 10));
    try {
        Assert(false, "request.hpp", "SetReplyValue", 42);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetFunctionName(), "SetReplyValue");
        EXPECT_EQ(e.GetLineNumber(), 42);
        EXPECT_NE(std::string(e.what()).find("request.hpp:42"), std::string::npos);
    }
}

TEST(Logging, DefaultPropertiesUseThePatternAndTheFile)
{
    const auto p = GetDefaultLogProperties("vexapksim.log");
    EXPECT_EQ(p.getProperty("log4cplus.appender.FILE.File"), "vexapksim.log");
    EXPECT_EQ(p.getProperty("log4cplus.appender.FILE.layout.ConversionPattern"),
              "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n");
    EXPECT_EQ(p.getProperty("log4cplus.appender.STDOUT.layout.ConversionPattern"),
              DEFAULT_LOG_PATTERN);
    EXPECT_EQ(GetLogger().getName(), "fenno");
    EXPECT_EQ(GetSmLogger().getName(), "fenno.sm");

    // The properties configure log4cplus as they are: a line lands in the file.
    const std::string file = tempDir() + "/fenno_default.log";
    std::remove(file.c_str());
    log4cplus::PropertyConfigurator config(GetDefaultLogProperties(file));
    config.configure();
    LOG4CPLUS_INFO(log4cplus::Logger::getInstance("skopanimbe"), "Application started.");
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(", INFO, skopanimbe/"), std::string::npos) << line;
    EXPECT_NE(line.find(", Application started. "), std::string::npos) << line;
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
}

TEST(FindFile, LooksInTheSearchPathThenTheWorkingDirectory)
{
    const std::string dirA = tempDir() + "/fenno_find_a";
    const std::string dirB = tempDir() + "/fenno_find_b";
    for (const auto& d : {dirA, dirB}) {
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d + "/vexapksim");
    }
    std::ofstream(dirB + "/vexapksim/sm.xml") << "b";
    ::setenv(Helper::SEARCH_PATH_VARIABLE, (dirA + "::" + dirB).c_str(), 1);
    EXPECT_EQ(Helper::FindFile("vexapksim/sm.xml"), dirB + "/vexapksim/sm.xml");
    std::ofstream(dirA + "/vexapksim/sm.xml") << "a";
    EXPECT_EQ(Helper::FindFile("vexapksim/sm.xml"), dirA + "/vexapksim/sm.xml");
    EXPECT_EQ(Helper::FindFile(dirB + "/vexapksim/sm.xml"), dirB + "/vexapksim/sm.xml");
    EXPECT_EQ(Helper::FindFile("vexapksim"), ""); // a directory is no file
    EXPECT_EQ(Helper::FindFile("nothing/here.xml"), "");
    EXPECT_EQ(Helper::FindFile(""), "");
    ::unsetenv(Helper::SEARCH_PATH_VARIABLE);
    EXPECT_EQ(Helper::GetSearchPath().size(), 1u); // the working directory only
}

namespace
{

class EndsByItself : public ThreadActivity
{
public:
    using ThreadActivity::ThreadActivity;
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
};

class UsesItsMembers : public ThreadActivity
{
public:
    explicit UsesItsMembers(std::atomic<bool>& stopped) : ThreadActivity("Busy"), m_stopped(stopped)
    {
    }
    ~UsesItsMembers() override { EXPECT_TRUE(IsThreadJoined()); }
    void Run() override
    {
        // Far longer than any stop may take: a stop that did not wake the wait would show.
        while (!WaitForStopRequest(30s)) {
        }
        m_stopped = true;
    }

private:
    std::atomic<bool>& m_stopped;
};

} // namespace

TEST(ThreadActivity, RestartsAfterARunThatEndedByItself)
{
    EndsByItself a("DoInit");
    a.start(nullptr);
    for (int i = 0; i < 2000 && a.IsRunning(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    a.start(nullptr); // the finished thread is joined and a new one runs
    a.stop(nullptr);
    EXPECT_EQ(a.runs, 2);
    EXPECT_TRUE(a.IsThreadJoined());
    a.stop(nullptr); // stopping twice is harmless
}

TEST(ThreadActivity, StopWakesAWaitingLoopAtOnce)
{
    std::atomic<bool> stopped{false};
    UsesItsMembers a(stopped);
    a.start(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    a.stop(nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(ActionMgr, OwnsWhatItIsGivenAndRefusesDuplicates)
{
    std::atomic<bool> stopped{false};
    {
        ActionMgr mgr;
        mgr.AddActionGroup(new ActionGroup("ActionsStd"));
        mgr.AddAction(new ActionCallback("ActionsStd.Exit", nullptr));
        mgr.AddAction(new GuardCallback("EstimatedStateIsTracking", nullptr));
        EXPECT_THROW(mgr.AddAction(new ActionCallback("ActionsStd.Exit", nullptr)), Exception);
        EXPECT_THROW(mgr.AddAction(nullptr), Exception);
        auto* busy = new UsesItsMembers(stopped);
        mgr.AddActivity(busy);
        EXPECT_THROW(mgr.AddActivity(new EndsByItself("Busy")), Exception);
        ASSERT_EQ(mgr.GetActions().size(), 2u);
        EXPECT_EQ(mgr.GetActions().front()->getId(), "ActionsStd.Exit");
        EXPECT_FALSE(dynamic_cast<chartix::Guard*>(mgr.GetActions().back())->evaluate(nullptr));
        busy->start(nullptr); // still running when the manager goes: it is stopped first
    }
    EXPECT_TRUE(stopped);
}

TEST(Events, TheEngineSeesThePostedEventAsAnSmEvent)
{
    auto ev = event("StdCmds.Exit", 3, 4);
    std::shared_ptr<const chartix::Event> engineView = ev;
    const auto* sme = dynamic_cast<const SMEvent*>(engineView.get());
    ASSERT_NE(sme, nullptr);
    EXPECT_EQ(sme->getName(), "StdCmds.Exit");
    EXPECT_EQ(&sme->GetEv(), ev.get());
    std::unique_ptr<AnyEvent> clone(ev->Clone());
    EXPECT_STREQ(clone->GetId(), "StdCmds.Exit");
    EXPECT_EQ(dynamic_cast<TestEvent&>(*clone).seq, 4);
    const EventInfo info{"StdCmds.CtrlC", typeid(void), EventInfo::any};
    EXPECT_EQ(info.payload, std::type_index(typeid(void)));
    EXPECT_EQ(static_cast<int>(EventInfo::statemachine), 1);
}
