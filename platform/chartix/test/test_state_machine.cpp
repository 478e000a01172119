/*
 * Tests the running state machine: which transitions an event selects, in what order states are
 * left and entered, and when actions and activities run. A test binds its fakes, loads a chart
 * from a string, starts the machine and posts events, then compares the active states, the shared
 * trace and the reported errors. One group of tests shares a chart with a compound state and two
 * activities, while the others load small charts of their own.
 */
#include "chart_fixture.hpp"

#include <chartix/state_machine.hpp>

#include <gtest/gtest.h>

using namespace chartix;
using namespace chartix::test;

namespace
{

// Bindings are collected in the lists and handed over by load, so every bind call has to come
// before it.
class MachineTest : public ::testing::Test
{
protected:
    void bindAction(const std::string& id, bool fail = false)
    {
        m_owned.push_back(std::make_unique<TraceAction>(id, trace, fail));
        actions.push_back(m_owned.back().get());
    }
    void bindGuard(const std::string& id, const bool& flag)
    {
        m_owned.push_back(std::make_unique<FlagGuard>(id, flag));
        actions.push_back(m_owned.back().get());
    }
    void bindActivity(const std::string& id)
    {
        m_ownedActivities.push_back(std::make_unique<TraceActivity>(id, trace));
        activities.push_back(m_ownedActivities.back().get());
    }
    void load(const std::string& body, const std::string& attrs = "")
    {
        // The error handler is set after loading but before the test calls start, so errors raised
        // while the machine settles in start are collected too.
        sm = loadDocumentFromString(scxml(body, attrs), "test.scxml", actions, activities);
        sm->setErrorHandler([this](const std::string& m) { errors.push_back(m); });
    }
    // The result tells whether the event was taken: it is false when no transition matches or the
    // machine no longer runs.
    bool post(const std::string& name) { return sm->processEvent(context, ev(name)); }

    std::vector<std::string> trace;
    std::vector<std::string> errors;
    std::list<Action*> actions;
    std::list<Activity*> activities;
    Context context;
    std::unique_ptr<StateMachine> sm;

private:
    // Each fake sits in its own allocation, so the plain pointers in the lists stay valid when
    // this vector grows.
    std::vector<std::unique_ptr<Action>> m_owned;
    std::vector<std::unique_ptr<Activity>> m_ownedActivities;
};

// A chart like the programs': a compound "On" with an activity, whose children carry another;
// internal transitions answer commands without leaving the state.
const char* const kChart = R"(
  <state id="Off">
    <transition event="StdCmds.Init" target="On"/>
  </state>
  <state id="On" initial="On::Idle">
    <invoke src="Control"/>
    <onentry><script>enter.On</script></onentry>
    <onexit><script>exit.On</script></onexit>
    <transition event="StdCmds.GetState"><script>reply</script></transition>
    <transition event="StdCmds.Stop" target="Off"/>
    <state id="On::Idle">
      <transition event="Pk.Move" cond="Allowed" target="On::Moving"/>
      <transition event="Pk.Move"><script>refused</script></transition>
    </state>
    <state id="On::Moving">
      <invoke src="Estimate"/>
      <transition event="Pk.Done" target="On::Idle"/>
      <transition event="Pk.Again" target="On::Moving"/>
    </state>
  </state>)";

class ProgramChart : public MachineTest
{
protected:
    void SetUp() override
    {
        // All names used by the chart have to be bound before load, because the loader refuses a
        // chart with an unbound name.
        for (const char* a : {"enter.On", "exit.On", "reply", "refused"}) {
            bindAction(a);
        }
        bindGuard("Allowed", allowed);
        bindActivity("Control");
        bindActivity("Estimate");
        load(kChart);
        sm->start(context);
    }
    // Read by the Allowed guard through a reference; tests change it between posts.
    bool allowed = true;
};

} // namespace

TEST_F(ProgramChart, StartsInTheFirstStateAndRejectsWhatItDoesNotTake)
{
    EXPECT_EQ(active(*sm), "Off");
    EXPECT_FALSE(post("Pk.Move"));
    EXPECT_FALSE(post("StdCmds"));       // a prefix of a descriptor is no match
    EXPECT_FALSE(post("StdCmds.Init2")); // nor is a name that only starts like one
    EXPECT_TRUE(trace.empty());
    // Starting made the first configuration; the three rejected events left the count alone.
    EXPECT_EQ(sm->getConfigurationVersion(), 1u);
}

TEST_F(ProgramChart, CompoundStatesEnterTheirInitialChildAndRunEntryContent)
{
    ASSERT_TRUE(post("StdCmds.Init"));
    EXPECT_EQ(active(*sm), "On On::Idle");
    // The onentry script runs before the activity starts, although invoke is written first in the
    // chart.
    EXPECT_EQ(trace, (std::vector<std::string>{"enter.On", "start Control"}));
    // Active states are listed from the outside in, so the front is On and the back is its atomic
    // child.
    const State* leaf = sm->getActiveStates().back();
    EXPECT_TRUE(leaf->isAtomic());
    EXPECT_FALSE(sm->getActiveStates().front()->isAtomic());
}

TEST_F(ProgramChart, InternalTransitionRunsItsActionWithoutExitOrEntry)
{
    post("StdCmds.Init");
    trace.clear();
    // Taken after Init, so the comparison below covers the GetState event alone. That event is
    // answered by On while On::Idle is the active leaf, which shows that a parent's transitions
    // are tried when the leaf has none.
    const auto version = sm->getConfigurationVersion();
    ASSERT_TRUE(post("StdCmds.GetState"));
    EXPECT_EQ(trace, std::vector<std::string>{"reply"});
    EXPECT_EQ(sm->getConfigurationVersion(), version);
    EXPECT_EQ(active(*sm), "On On::Idle");
}

TEST_F(ProgramChart, GuardsChooseBetweenTransitionsInDocumentOrder)
{
    post("StdCmds.Init");
    // With the guard false, the first Pk.Move transition is passed over and the second, which has
    // no guard, runs "refused" and stays in place. With it true, both would match and the earlier
    // one wins.
    allowed = false;
    ASSERT_TRUE(post("Pk.Move"));
    EXPECT_EQ(active(*sm), "On On::Idle");
    EXPECT_EQ(trace.back(), "refused");
    allowed = true;
    ASSERT_TRUE(post("Pk.Move"));
    EXPECT_EQ(active(*sm), "On On::Moving");
}

TEST_F(ProgramChart, ActivityOfACompoundStateSurvivesTransitionsBetweenItsChildren)
{
    post("StdCmds.Init");
    post("Pk.Move");
    post("Pk.Again"); // external self-transition of the child restarts the child's activity only
    post("Pk.Done");
    // Control appears once, since On is never left here. Estimate starts on Pk.Move, stops and
    // starts again on Pk.Again, and stops on Pk.Done.
    EXPECT_EQ(trace,
              (std::vector<std::string>{"enter.On", "start Control", "start Estimate",
                                        "stop Estimate", "start Estimate", "stop Estimate"}));
    trace.clear();
    post("StdCmds.Stop");
    // On the way out the order is reversed: the activity stops first and the onexit script runs
    // after it.
    EXPECT_EQ(trace, (std::vector<std::string>{"stop Control", "exit.On"}));
    EXPECT_EQ(active(*sm), "Off");
}

TEST_F(ProgramChart, StopExitsEveryStateAndStopsTheActivities)
{
    post("StdCmds.Init");
    post("Pk.Move");
    trace.clear();
    sm->stop(context);
    // Children are left before their parent, so Estimate stops before Control.
    EXPECT_EQ(trace, (std::vector<std::string>{"stop Estimate", "stop Control", "exit.On"}));
    EXPECT_TRUE(sm->getActiveStates().empty());
    // On would have taken this event, but a stopped machine takes none.
    EXPECT_FALSE(post("StdCmds.Stop"));
}

TEST_F(ProgramChart, ContextKeepsTheLastEventUntilTheNext)
{
    // Held by the test so that both events stay alive and their addresses differ. The second event
    // matches no transition, yet it still replaces the first as the last event.
    auto first = ev("StdCmds.Init");
    sm->processEvent(context, first);
    EXPECT_EQ(context.getLastEvent(), first.get());
    auto rejected = ev("Nobody.Takes.This");
    sm->processEvent(context, rejected);
    EXPECT_EQ(context.getLastEvent(), rejected.get());
}

TEST_F(MachineTest, FailingActionIsReportedAndSkipsOnlyTheRestOfItsBlock)
{
    bindAction("bad", true);
    bindAction("after");
    bindAction("entered");
    load(R"(<state id="A"><transition event="go" target="B"><script>bad</script>
              <script>after</script></transition></state>
            <state id="B"><onentry><script>entered</script></onentry></state>)");
    sm->start(context);
    ASSERT_TRUE(post("go"));
    // "after" is missing because it follows the failing script in the same block. The transition
    // itself still completes, so B's onentry, a separate block, runs.
    EXPECT_EQ(trace, (std::vector<std::string>{"bad", "entered"}));
    EXPECT_EQ(active(*sm), "B");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("action 'bad' failed: boom"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("test.scxml:2"), std::string::npos) << errors[0];
}

TEST_F(MachineTest, EventDescriptorsMatchByToken)
{
    bindAction("any");
    bindAction("family");
    load(R"(<state id="S">
              <transition event="Pk.Cmd.*"><script>family</script></transition>
              <transition event="Other Pk *"><script>any</script></transition>
            </state>)");
    sm->start(context);
    post("Pk.Cmd.Set");
    post("Pk.Cmd");
    post("Pk.Cmdx");
    post("Pk");
    post("Zzz");
    // Pk.Cmd.Set and Pk.Cmd both match "Pk.Cmd.*", as the trailing ".*" also covers the bare name.
    // Pk.Cmdx does not, because its second token differs, and falls through to "Pk" in the second
    // list. Zzz is caught only by "*".
    EXPECT_EQ(trace, (std::vector<std::string>{"family", "family", "any", "any", "any"}));
}

TEST_F(MachineTest, EventlessTransitionsRaisedEventsAndDoneEventsSettleInOneStep)
{
    bindAction("done");
    load(R"(<state id="Work" initial="Work::A">
              <state id="Work::A"><onentry><raise event="next"/></onentry>
                <transition event="next" target="Work::B"/></state>
              <state id="Work::B"><transition target="Work::End"/></state>
              <final id="Work::End"/>
              <transition event="done.state.Work" target="Finished"><script>done</script></transition>
            </state>
            <final id="Finished"/>)");
    // This one call runs the whole chain: entering Work::A raises "next", which leads to Work::B;
    // its eventless transition leads to Work::End; reaching that final child raises
    // done.state.Work, which leads to Finished.
    sm->start(context);
    EXPECT_EQ(active(*sm), "Finished");
    EXPECT_EQ(trace, std::vector<std::string>{"done"});
    EXPECT_TRUE(sm->isFinished());
    // Reaching a top-level final state ends the machine, so later events are refused.
    EXPECT_FALSE(post("next"));
}

TEST_F(MachineTest, ParallelRegionsAreAllActiveAndTakeEventsIndependently)
{
    bindAction("left");
    bindAction("right");
    load(R"(<parallel id="P">
              <state id="L" initial="L1"><state id="L1"><transition event="e" target="L2">
                <script>left</script></transition></state><state id="L2"/></state>
              <state id="R" initial="R1"><state id="R1"><transition event="e" target="R2">
                <script>right</script></transition></state><state id="R2"/></state>
            </parallel>)");
    sm->start(context);
    EXPECT_EQ(active(*sm), "P L L1 R R1");
    ASSERT_TRUE(post("e"));
    EXPECT_EQ(active(*sm), "P L L2 R R2");
    // One event moves both regions, and their actions run in document order, L before R.
    EXPECT_EQ(trace, (std::vector<std::string>{"left", "right"}));
}

TEST_F(MachineTest, InternalTypeKeepsTheSourceStateEntered)
{
    bindAction("entry");
    load(R"(<state id="C" initial="C1"><onentry><script>entry</script></onentry>
              <transition event="to2" type="internal" target="C2"/>
              <transition event="ext2" target="C2"/>
              <state id="C1"/><state id="C2"/></state>)");
    sm->start(context);
    post("to2");
    // The one entry is from start; the internal transition swaps C1 for C2 without running C's
    // onentry again.
    EXPECT_EQ(trace.size(), 1u);
    post("ext2");
    EXPECT_EQ(trace.size(), 2u); // an external transition from C leaves and re-enters C
    EXPECT_EQ(active(*sm), "C C2");
}

TEST_F(MachineTest, RunawayEventlessLoopIsCutAndReported)
{
    load(R"(<state id="A"><transition target="B"/></state>
            <state id="B"><transition target="A"/></state>)");
    // A and B lead to each other without any event, so start can return only because the machine
    // gives up. The loop is reported once, not once per round.
    sm->start(context);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("did not settle"), std::string::npos);
}

TEST_F(MachineTest, InitialElementContentRunsOnDefaultEntryAfterTheEntryContent)
{
    bindAction("entry");
    bindAction("initial");
    load(R"(<state id="C"><onentry><script>entry</script></onentry>
              <initial><transition target="C2"><script>initial</script></transition></initial>
              <state id="C1"/><state id="C2"/>
              <transition event="again" target="C1"/></state>)");
    sm->start(context);
    EXPECT_EQ(active(*sm), "C C2");
    EXPECT_EQ(trace, (std::vector<std::string>{"entry", "initial"}));
    post("again"); // an explicit target is no default entry
    // "again" leaves and re-enters C, so "entry" runs a second time. The content of the initial
    // element is skipped, because C1 was named as the target.
    EXPECT_EQ(trace, (std::vector<std::string>{"entry", "initial", "entry"}));
}

TEST_F(MachineTest, ParallelIsDoneWhenEveryRegionIsFinal)
{
    bindAction("bothDone");
    load(R"(<state id="Top" initial="P">
              <parallel id="P">
                <state id="L"><state id="L1"><transition event="l" target="LF"/></state>
                  <final id="LF"/></state>
                <state id="R"><state id="R1"><transition event="r" target="RF"/></state>
                  <final id="RF"/></state>
              </parallel>
              <transition event="done.state.P" target="After"><script>bothDone</script>
              </transition>
              <state id="After"/></state>)");
    sm->start(context);
    // L and R have no initial attribute, so they began in L1 and R1, their first children. This
    // event finishes only L, and done.state.P is not raised while R is still in R1.
    post("l");
    EXPECT_TRUE(trace.empty());
    post("r");
    // The second region's final state completes P, and Top takes the done event within the same
    // post.
    EXPECT_EQ(trace, std::vector<std::string>{"bothDone"});
    EXPECT_EQ(active(*sm), "Top After");
}
