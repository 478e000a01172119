/*
 * Drives an SMAdapter through whole charts and checks what comes out: states, published status,
 * rejections, log lines and activity threads. Events posted from any thread wait in the queue
 * until runUntil works the io_context on the test's own thread, where the adapter takes them and
 * calls the actions, guards, publisher and reject handlers. Those callbacks write to fields of the
 * fixture, and the test body reads them between waits. Actions and activities have to be added
 * before Load, which binds the chart's names to them, and Load has to succeed before Start.
 * Activities run on threads of their own, so they share atomics with the test.
 */
#include "fixture.hpp"

#include <chartix/loader.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sys/types.h>
#include <unistd.h>

using namespace fenno;
using namespace fenno::test;
using namespace std::chrono_literals;

namespace
{

const std::string kChart = std::string(FENNO_TEST_CHARTS) + "/adapter.scxml";

/// Loops until stopped, counting iterations, so that a restart is visible.
class LoopActivity : public ThreadActivity
{
public:
    using ThreadActivity::ThreadActivity;
    // The 1 ms wait paces the loop, so iterations grows steadily without using up a core while a
    // test waits for it to pass zero.
    void Run() override
    {
        ++runs;
        while (!IsStopRequested()) {
            ++iterations;
            WaitForStopRequest(1ms);
        }
    }
    // Atomic because the activity's thread writes them while the test thread reads them. One Run
    // raises runs once, so a value of 2 means the activity was left and started again.
    std::atomic<int> runs{0};
    std::atomic<int> iterations{0};
};

class ThrowingActivity : public ThreadActivity
{
public:
    using ThreadActivity::ThreadActivity;
    // The exception leaves Run on the activity's thread, where one that nobody catches would end
    // the process through std::terminate; the base class has to catch and log it.
    void Run() override { throw std::runtime_error("activity broke"); }
};

// The thread that builds the fixture also runs the loop, so a callback's thread can be compared
// with loopThread. The flags start true and are combined with &&, so one breach stays visible to
// the end.
class AdapterTest : public ::testing::Test
{
protected:
    // The work guard keeps the io_context from running out of work and stopping while a test waits
    // for something that another thread has yet to post.
    AdapterTest() : work(boost::asio::make_work_guard(loop)), sm(loop, &context, queue)
    {
        // Attached to the root logger, which is shared by the whole process; the destructor has to
        // take it off again or later tests would go on writing to it.
        log4cplus::Logger::getRoot().addAppender(capture);
        loopThread = std::this_thread::get_id();
        control = new LoopActivity("DoControl");
        estimation = new LoopActivity("DoEstimation");
        mgr.AddActivity(control);
        mgr.AddActivity(estimation);
        mgr.AddAction(new GuardCallback("MoveAllowed",
                                        [this](chartix::Context*) { return moveAllowed.load(); }));
        mgr.AddAction(new ActionCallback("Test.Count", [this](chartix::Context* c) { count(c); }));
        mgr.AddAction(new ActionCallback(
            "Test.Fail", [](chartix::Context*) { throw std::runtime_error("action broke"); }));
        // An event that is no SMEvent is recorded as "?", so that a test comparing the ids fails
        // instead of following a null pointer.
        mgr.AddAction(new ActionCallback("Test.CtrlC", [this](chartix::Context* c) {
            auto* sme = dynamic_cast<const SMEvent*>(c->getLastEvent());
            ctrlC.push_back(sme != nullptr ? sme->GetEv().GetId() : "?");
            ctrlCOnLoop = ctrlCOnLoop && std::this_thread::get_id() == loopThread;
        }));
        // Also checks that GetStatus already gives the new text while the publisher runs, so a
        // subscriber that asks back sees no older state.
        sm.SetStatusPublisher([this](const std::string& s) {
            published.push_back(s);
            publishedOnLoop = publishedOnLoop && std::this_thread::get_id() == loopThread;
            statusMatches = statusMatches && sm.GetStatus() == s;
        });
    }
    ~AdapterTest() override
    {
        // Stopped while the fields are still there: the activities are joined and no callback that
        // captured this can run during their destruction.
        sm.Stop();
        log4cplus::Logger::getRoot().removeAppender(capture);
    }

    // Actions a test adds itself must be in mgr before this call, as a name in the chart without
    // an action makes Load throw.
    void load() { sm.Load(kChart, &mgr.GetActions(), &mgr.GetActivities()); }

    // Checks the order per sending thread. A thread not seen before starts at 0 in lastSeq, so its
    // first number must be 1: after 1 and 2 a 4 fails, as 3 was expected, and inOrder stays false.
    // An event that is no TestEvent leaves the counters alone.
    void count(chartix::Context* c)
    {
        const TestEvent* e = lastEvent(c);
        onLoop = onLoop && std::this_thread::get_id() == loopThread;
        if (e == nullptr) {
            return;
        }
        auto& last = lastSeq[e->thread];
        inOrder = inOrder && e->seq == last + 1;
        last = e->seq;
        ++counted;
    }

    // The active states come outermost first, so the last one is the leaf; the empty string stands
    // for a machine that is not running.
    std::string leaf() const
    {
        auto states = sm.GetActiveStates();
        return states.empty() ? "" : states.back()->getId();
    }

    // The order of these members matters: sm is built from loop, context and queue, so they come
    // before it. Destruction runs backwards, so mgr goes before sm, and sm before what it refers
    // to.
    boost::asio::io_context loop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    chartix::Context context;
    chartix::EventQueue queue;
    SMAdapter sm;
    ActionMgr mgr;
    LoopActivity* control;
    LoopActivity* estimation;
    log4cplus::SharedAppenderPtr capture{new CaptureAppender};
    CaptureAppender& captured() { return static_cast<CaptureAppender&>(*capture); }

    std::thread::id loopThread;
    std::atomic<bool> moveAllowed{true};
    // Plain types without a lock, because the callbacks that write them run on the loop thread,
    // which is also the thread of the test body.
    std::map<int, int> lastSeq;
    int counted = 0;
    int rejected = 0;
    bool onLoop = true;
    bool inOrder = true;
    std::vector<std::string> published;
    bool publishedOnLoop = true;
    bool statusMatches = true;
    std::vector<std::string> ctrlC;
    bool ctrlCOnLoop = true;
};

} // namespace

// Eight producers send 10000 counted events each, 80000 in all, while the loop drains them. Each
// also sends an unknown event at every 1000th step, which makes 8 * 10 = 80 rejections.
TEST_F(AdapterTest, EventsFromEightThreadsAreAllProcessedOnTheLoopInEachThreadsOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    constexpr int kMoves = 10; // thread 0 also moves the machine back and forth
    load();
    sm.Start();
    // Posted before the producers exist, so it comes first in the queue and their events find the
    // machine in On.
    sm.PostEvent(event("StdCmds.Init"));
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([this, t] {
            for (int i = 1; i <= kPerThread; ++i) {
                sm.PostEvent(event("Test.Count", t, i));
                // 10000 / 10 = 1000, so the moves come at i = 1000, 2000 and so on up to 10000.
                // Both events come from one thread and keep their order, so each move is followed
                // by its arrival.
                if (t == 0 && i % (kPerThread / kMoves) == 0) {
                    sm.PostEvent(event("Test.Move"));
                    sm.PostEvent(event("Test.Arrived"));
                }
                if (i % 1000 == 0) {
                    // Services register the handler again before every post.
                    sm.RegisterRejectHandler(
                        "Test.Unknown",
                        [this](const AnyEvent&, const std::string&) { ++rejected; });
                    sm.PostEvent(event("Test.Unknown", t, i));
                }
            }
        });
    }
    // Another thread reads the status meanwhile, as a service answering a query would.
    std::atomic<bool> reading{true};
    // The states and the text are read by separate calls, and the machine may move between them.
    // So each is checked by itself: at most two states, and a text that is empty or starts as Off
    // and On do.
    std::thread reader([&] {
        while (reading) {
            sm.SetStatusRepresentation(true);
            const auto states = sm.GetActiveStates();
            const auto text = sm.GetStatus();
            EXPECT_TRUE(states.size() <= 2 && (text.empty() || text.rfind("O", 0) == 0)) << text;
        }
    });
    // The result is kept and asserted only after the joins: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the program.
    const bool done = runUntil(loop, [this] { return counted == kThreads * kPerThread; });
    for (auto& p : producers) {
        p.join();
    }
    reading = false;
    reader.join();
    // The last counted event may not be the last in the queue: at i = 10000 thread 0 still posts a
    // move, an arrival and an unknown event after it. Without this wait the totals below could
    // come up short.
    runUntil(
        loop, [this] { return queue.size() == 0; }, 1s);
    ASSERT_TRUE(done) << counted;
    EXPECT_EQ(rejected, kThreads * kPerThread / 1000); // each rejection answered once
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(inOrder);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(lastSeq[t], kPerThread);
    }
    // Every new state once: the start, the Init, then each move and each arrival.
    ASSERT_EQ(published.size(), 2u + 2u * kMoves);
    EXPECT_EQ(published[0], "Off");
    for (std::size_t i = 1; i < published.size(); ++i) {
        EXPECT_EQ(published[i], i % 2 == 1 ? "On;On::Idle" : "On;On::Moving") << i;
    }
    EXPECT_TRUE(publishedOnLoop);
    EXPECT_TRUE(statusMatches);
    EXPECT_EQ(sm.GetStatus(), "On;On::Idle");
}

TEST_F(AdapterTest, ActiveStatesAndStatusFollowTheChartInBothRepresentations)
{
    load();
    sm.Start();
    EXPECT_EQ(sm.GetStatus(), "Off");
    sm.PostEvent(event("StdCmds.Init"));
    sm.PostEvent(event("Test.Move"));
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Moving"; }));
    auto states = sm.GetActiveStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states.front()->isAtomic());
    EXPECT_TRUE(states.back()->isAtomic());
    EXPECT_EQ(sm.GetStatus(), "On;On::Moving");
    // Takes effect at once for GetStatus, without a new event, and also for what is published from
    // then on.
    sm.SetStatusRepresentation(false);
    EXPECT_EQ(sm.GetStatus(), "On::Moving");
    sm.PostEvent(event("Test.Arrived"));
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Idle"; }));
    EXPECT_EQ(published.back(), "On::Idle");
    sm.Stop();
    EXPECT_EQ(sm.GetStatus(), "");
    EXPECT_TRUE(sm.GetActiveStates().empty());
}

TEST_F(AdapterTest, GuardDecidesAndRejectedEventsReachTheirHandlerWithTheStateName)
{
    std::vector<std::string> first;
    std::vector<std::pair<std::string, std::string>> second;
    sm.RegisterRejectHandler("Test.Move", [&](const AnyEvent& e, const std::string& s) {
        first.push_back(std::string(e.GetId()) + "@" + s);
    });
    // A second handler for the same event id replaces the first, which is why first has to stay
    // empty.
    sm.RegisterRejectHandler("Test.Move", [&](const AnyEvent& e, const std::string& s) {
        second.emplace_back(e.GetId(), s);
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
    });
    load();
    sm.Start();
    sm.PostEvent(event("Test.Move")); // Off takes no Test.Move
    sm.PostEvent(event("StdCmds.Init"));
    sm.PostEvent(event("Test.Arrived")); // rejected without a handler: nothing happens
    // The guard is asked when an event is processed, not when it is posted. So the test waits here
    // and after the refused move before it changes moveAllowed; otherwise a queued event could
    // meet the wrong answer.
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Idle"; }));
    moveAllowed = false;
    sm.PostEvent(event("Test.Move")); // the guard refuses: rejected in the leaf state
    ASSERT_TRUE(runUntil(loop, [&] { return second.size() == 2; }));
    moveAllowed = true;
    sm.PostEvent(event("Test.Move"));
    sm.PostEvent(event("Test.Move")); // On::Moving takes no Test.Move
    ASSERT_TRUE(runUntil(loop, [&] { return second.size() == 3; }));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Test.Move", "Off"}, {"Test.Move", "On::Idle"}, {"Test.Move", "On::Moving"}}));
}

TEST_F(AdapterTest, FailingRejectHandlerAndPublisherAreLoggedAndTheMachineGoesOn)
{
    sm.RegisterRejectHandler("Test.Arrived", [](const AnyEvent&, const std::string&) {
        throw Exception("Reply or Exception was already sent.");
    });
    // Replaces the fixture's publisher, so published stays empty here. It throws at each new
    // state, and the machine still has to reach On::Idle.
    sm.SetStatusPublisher([](const std::string&) { throw std::runtime_error("db down"); });
    load();
    sm.Start();
    sm.PostEvent(event("Test.Arrived"));
    sm.PostEvent(event("StdCmds.Init"));
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Idle"; }));
    EXPECT_TRUE(captured().contains("Reply or Exception was already sent."));
    EXPECT_TRUE(captured().contains("db down"));
}

TEST_F(AdapterTest, ActivitiesRunAcrossChildTransitionsAndAreJoinedOnExitAndStop)
{
    load();
    sm.Start();
    EXPECT_TRUE(control->IsThreadJoined());
    sm.PostEvent(event("StdCmds.Init"));
    ASSERT_TRUE(runUntil(loop, [this] { return control->iterations > 0; }));
    // Kept to compare later: the same handle and a run count of 1 show that the thread went on
    // through the moves between child states and was not started anew.
    const auto handle = control->GetNativeHandle();
    sm.PostEvent(event("Test.Move"));
    ASSERT_TRUE(runUntil(loop, [this] { return estimation->iterations > 0; }));
    sm.PostEvent(event("Test.Arrived"));
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Idle"; }));
    EXPECT_TRUE(estimation->IsThreadJoined()); // joined before the exit completed
    EXPECT_FALSE(estimation->IsRunning());
    EXPECT_FALSE(control->IsThreadJoined());
    EXPECT_EQ(control->GetNativeHandle(), handle);
    EXPECT_EQ(control->runs, 1);
    sm.PostEvent(event("Test.Move"));
    // Entering On::Moving a second time starts the activity again on the same object, so runs goes
    // from 1 to 2.
    ASSERT_TRUE(runUntil(loop, [this] { return estimation->runs == 2; }));
    sm.Stop();
    EXPECT_TRUE(control->IsThreadJoined());
    EXPECT_TRUE(estimation->IsThreadJoined());
    EXPECT_EQ(control->runs, 1);
}

TEST_F(AdapterTest, ExceptionsInActionsAndActivitiesAreLoggedAndTheMachineGoesOn)
{
    mgr.AddActivity(new ThrowingActivity("Broken"));
    const std::string chart = tempDir() + "/broken_activity.scxml";
    {
        std::ofstream out(chart);
        out << R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0">
          <state id="S"><invoke src="Broken"/>
            <transition event="Test.Fail"><script>Test.Fail</script></transition>
            <transition event="Test.Count"><script>Test.Count</script></transition>
          </state></scxml>)";
    }
    sm.Load(chart, mgr.GetActions(), mgr.GetActivities());
    sm.Start();
    // This action throws, and the counted event behind it shows that the queue is still worked
    // off. The activity fails on its own thread at a time of its own, so its log line is waited
    // for separately.
    sm.PostEvent(event("Test.Fail"));
    sm.PostEvent(event("Test.Count", 0, 1));
    ASSERT_TRUE(runUntil(loop, [this] { return counted == 1; }));
    ASSERT_TRUE(runUntil(loop, [this] { return captured().contains("activity broke"); }));
    EXPECT_TRUE(captured().contains("action 'Test.Fail' failed: action broke"));
    EXPECT_EQ(sm.GetStatus(), "S");
}

TEST_F(AdapterTest, StopFromAnActionTakesEffectAfterTheEvent)
{
    // Stop is called in the middle of a step. The second script of the same transition must still
    // run, so counted becomes 1 before the machine is stopped and its activity joined.
    mgr.AddAction(new ActionCallback("Test.StopHere", [this](chartix::Context*) { sm.Stop(); }));
    const std::string chart = tempDir() + "/stop_here.scxml";
    {
        std::ofstream out(chart);
        out << R"(<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0">
          <state id="S"><invoke src="DoControl"/>
            <transition event="Test.Stop"><script>Test.StopHere</script>
              <script>Test.Count</script></transition></state></scxml>)";
    }
    sm.Load(chart, mgr.GetActions(), mgr.GetActivities());
    sm.Start();
    sm.PostEvent(event("Test.Stop", 0, 1));
    ASSERT_TRUE(runUntil(loop, [this] { return !sm.IsStarted(); }));
    EXPECT_EQ(counted, 1); // the rest of the step ran
    EXPECT_TRUE(control->IsThreadJoined());
}

TEST_F(AdapterTest, EventsPostedBeforeStartWaitForIt)
{
    load();
    sm.PostEvent(event("StdCmds.Init"));
    // Runs the handlers that are ready without blocking. The event must still be in the queue
    // afterwards, as the machine has not started.
    loop.poll();
    EXPECT_EQ(queue.size(), 1u);
    sm.Start();
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Idle"; }));
}

TEST_F(AdapterTest, LoadFailureNamesFileLineAndNameAndKeepsTheCause)
{
    const std::string chart = tempDir() + "/unbound.scxml";
    {
        std::ofstream out(chart);
        // The line breaks matter: the script stands on the third line of the file, which is the 3
        // in the expected message.
        out << "<scxml xmlns=\"http://www.w3.org/2005/07/scxml\" version=\"1.0\">\n"
               "<state id=\"S\">\n<onentry><script>ActionsStd.Nothing</script></onentry>\n"
               "</state></scxml>\n";
    }
    try {
        sm.Load(chart, mgr.GetActions(), mgr.GetActivities());
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), chart + ":3: action not bound 'ActionsStd.Nothing'");
        // rethrow_if_nested does nothing when no cause is attached, so this fails if Load drops
        // the original LoadError.
        EXPECT_THROW(std::rethrow_if_nested(e), chartix::LoadError);
    }
    EXPECT_THROW(sm.Start(), Exception);
}

TEST_F(AdapterTest, SigtermAndSigintBecomeCtrlCOnTheLoopThread)
{
    load();
    Signal watcher(loop, sm, std::make_unique<TestEvent>("StdCmds.CtrlC"));
    watcher.Add(SIGINT);
    watcher.Add(SIGTERM);
    // Has to come before the signals are sent: the default action of SIGTERM and SIGINT would end
    // the test program.
    watcher.Install();
    sm.Start();
    sm.PostEvent(event("StdCmds.Init"));
    ASSERT_TRUE(runUntil(loop, [this] { return leaf() == "On::Idle"; }));
    // Sent from another thread, as another process would.
    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    // Each signal is waited for before the next is sent, so the two events are seen to come one
    // from each.
    ASSERT_TRUE(runUntil(loop, [this] { return ctrlC.size() == 1; }));
    std::thread([] { ::kill(::getpid(), SIGINT); }).join();
    ASSERT_TRUE(runUntil(loop, [this] { return ctrlC.size() == 2; }));
    EXPECT_EQ(ctrlC, (std::vector<std::string>{"StdCmds.CtrlC", "StdCmds.CtrlC"}));
    EXPECT_TRUE(ctrlCOnLoop);
}

TEST_F(AdapterTest, AnEventIsReleasedWhenItsStepEndsTakenOrNot)
{
    load();
    sm.Start();
    auto rejected = std::make_shared<TestEvent>("Test.Arrived");
    auto taken = std::make_shared<TestEvent>("StdCmds.Init");
    // PostEvent is given the only strong references, so the weak ones expire once the adapter, the
    // queue and the context have all let go.
    std::weak_ptr<const TestEvent> rejectedRef = rejected, takenRef = taken;
    sm.PostEvent(std::move(rejected));
    sm.PostEvent(std::move(taken));
    ASSERT_TRUE(runUntil(loop, [&] { return rejectedRef.expired() && takenRef.expired(); }));
    EXPECT_EQ(context.getLastEvent(), nullptr);
    EXPECT_EQ(leaf(), "On::Idle");
}

// Uses objects of its own instead of the fixture, whose destructor calls Stop and would hide the
// path tested here.
TEST(AdapterShutdown, AnExitPathWithoutStopDestroysInReverseOrderSafely)
{
    // The order in which a program's objects go when an exception skips Stop: the action manager
    // (with a running activity) first, then the adapter, the context, the queue and the loop.
    boost::asio::io_context loop;
    chartix::EventQueue queue;
    chartix::Context context;
    auto sm = std::make_unique<SMAdapter>(loop, &context, queue);
    auto mgr = std::make_unique<ActionMgr>();
    auto* control = new LoopActivity("DoControl");
    mgr->AddActivity(control);
    mgr->AddActivity(new LoopActivity("DoEstimation"));
    for (const char* id : {"Test.Count", "Test.Fail", "Test.CtrlC"}) {
        // The callbacks may be empty because they are not called: Init is the one event processed.
        // The ids must still be there for Load to bind.
        mgr->AddAction(new ActionCallback(id, nullptr));
    }
    mgr->AddAction(new GuardCallback("MoveAllowed", nullptr));
    sm->Load(kChart, mgr->GetActions(), mgr->GetActivities());
    sm->Start();
    sm->PostEvent(event("StdCmds.Init"));
    ASSERT_TRUE(runUntil(loop, [&] { return control->iterations > 0; }));
    sm->PostEvent(event("Test.Count")); // still queued when everything goes
    mgr.reset();                        // joins DoControl before freeing it
    sm.reset();
    // The queue belongs to the caller: destroying the adapter neither processes nor removes the
    // event still waiting in it.
    EXPECT_EQ(queue.size(), 1u);
    loop.poll(); // a drain handler still queued does nothing
}
