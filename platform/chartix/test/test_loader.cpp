/*
 * Checks how charts are loaded, from strings and from files. A table of broken documents drives
 * one parameterised test, which loads each text with the same few bound actions and activities and
 * compares the resulting error with the row. Two plain tests cover loading from disk: a missing
 * file, and an example chart that is loaded, started and stepped through by events.
 */
#include "chart_fixture.hpp"

#include <chartix/loader.hpp>
#include <chartix/state_machine.hpp>

#include <gtest/gtest.h>

#include <ostream>

using namespace chartix;
using namespace chartix::test;

namespace
{

struct BadChart
{
    const char* label;
    const char* text; // the whole document; line 1 is the <scxml> element unless stated
    int line;
    // The name the error must carry, also looked for in single quotes in its message. When empty,
    // any LoadError passes, and line and what are not compared.
    const char* name;
    const char* what;
};

// The case's name is the test's name; its print says what the error must name, never the
// struct's bytes.
void PrintTo(const BadChart& c, std::ostream* os)
{
    // GoogleTest finds this overload through the parameter's type, so it has to stay in the same
    // namespace as BadChart.
    if (*c.name == '\0') {
        *os << "any load error";
    } else {
        *os << "line " << c.line << ", name '" << c.name << "', " << c.what;
    }
}

// Binds one action, one guard and one activity for every row, so that a row can tell a name that
// is not bound at all from one bound to the wrong kind.
class LoaderFailure : public ::testing::TestWithParam<BadChart>
{
protected:
    LoaderFailure()
        : m_action("Bound.Action", m_trace), m_guard("BoundGuard", m_flag),
          m_activity("BoundActivity", m_trace)
    {
        // Guards share the list with actions. A cond naming Bound.Action therefore finds an entry,
        // and the loader has to refuse it by kind, not as missing.
        actions = {&m_action, &m_guard};
        activities = {&m_activity};
    }
    std::list<Action*> actions;
    std::list<Activity*> activities;

private:
    // The trace and the flag come before the fakes that refer to them, so they are also destroyed
    // after them.
    std::vector<std::string> m_trace;
    bool m_flag = true;
    TraceAction m_action;
    FlagGuard m_guard;
    TraceActivity m_activity;
};

#define SCXML_OPEN "<scxml xmlns=\"http://www.w3.org/2005/07/scxml\" version=\"1.0\">\n"

const BadChart kBadCharts[] = {
    {"UnboundAction",
     SCXML_OPEN "<state id=\"A\">\n<onentry><script>Missing.Action</script></onentry>\n"
                "</state></scxml>",
     3, "Missing.Action", "action not bound"},
    {"UnboundGuard",
     SCXML_OPEN "<state id=\"A\">\n<transition event=\"e\" cond=\"NoSuchGuard\"/></state></scxml>",
     3, "NoSuchGuard", "guard not bound"},
    {"ActionUsedAsGuard",
     SCXML_OPEN "<state id=\"A\">\n\n<transition event=\"e\" cond=\"Bound.Action\"/></state>"
                "</scxml>",
     4, "Bound.Action", "not as a guard"},
    {"UnboundActivity", SCXML_OPEN "<state id=\"A\">\n<invoke src=\"DoNothing\"/></state></scxml>",
     3, "DoNothing", "activity not bound"},
    {"UnknownTarget",
     SCXML_OPEN "<state id=\"A\">\n<transition event=\"e\" target=\"On::Nowhere\"/></state>"
                "</scxml>",
     3, "On::Nowhere", "unknown target state"},
    {"NotWellFormed", SCXML_OPEN "<state id=\"A\">\n<transition event=\"e\">\n</state></scxml>", 4,
     "test.scxml", "XML error"},
    {"Empty", "", 1, "test.scxml", "XML error"},
    {"WrongRoot", "<chart>\n<state id=\"A\"/></chart>", 1, "<chart>", "root element"},
    {"DuplicateId", SCXML_OPEN "<state id=\"A\"/>\n<state id=\"A\"/></scxml>", 3, "A",
     "duplicate state id"},
    {"UnsupportedElement", SCXML_OPEN "<state id=\"A\">\n<history id=\"H\"/></state></scxml>", 3,
     "<history>", "unsupported element"},
    {"UnsupportedContent",
     SCXML_OPEN "<state id=\"A\"><onentry>\n<log expr=\"1\"/></onentry></state></scxml>", 3,
     "<log>", "unsupported executable content"},
    {"InitialNotADescendant",
     SCXML_OPEN "<state id=\"A\" initial=\"B\">\n<state id=\"A1\"/></state>\n<state id=\"B\"/>"
                "</scxml>",
     2, "B", "not a descendant"},
    {"NoStates", SCXML_OPEN "</scxml>", 1, "test.scxml", "no state"},
    {"InitialInAnAtomicState",
     SCXML_OPEN "<state id=\"A\">\n<initial><transition target=\"A\"/></initial></state>"
                "</scxml>",
     3, "A", "without child states"},
    {"ExternalEntityIsNotFetched",
     "<!DOCTYPE scxml [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n" SCXML_OPEN
     "<state id=\"A\"><onentry><script>&x;</script></onentry></state></scxml>",
     3, "", ""},
};

} // namespace

TEST_P(LoaderFailure, NamesTheFileTheLineAndTheName)
{
    const BadChart& c = GetParam();
    try {
        loadDocumentFromString(c.text, "test.scxml", actions, activities);
        FAIL() << "loaded";
    } catch (const LoadError& e) {
        const std::string what = e.what();
        EXPECT_EQ(e.getFile(), "test.scxml");
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with, for example, "test.scxml:3: ".
        EXPECT_EQ(what.rfind("test.scxml:" + std::to_string(e.getLine()) + ": ", 0), 0u) << what;
        if (*c.name != '\0') {
            EXPECT_EQ(e.getLine(), c.line) << what;
            EXPECT_EQ(e.getName(), c.name) << what;
            EXPECT_NE(what.find(std::string("'") + c.name + "'"), std::string::npos) << what;
            EXPECT_NE(what.find(c.what), std::string::npos) << what;
        }
    }
}

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Charts, LoaderFailure, ::testing::ValuesIn(kBadCharts),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(Loader, MissingFileIsNamed)
{
    try {
        // No bindings are needed, because the file cannot even be opened; the error's name is then
        // the path as passed in.
        loadDocument("/nonexistent/sm.xml", {}, {});
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_EQ(e.getName(), "/nonexistent/sm.xml");
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos);
    }
}

TEST(Loader, ReadsTheReadmeExampleFromAFileWithIdsVerbatim)
{
    std::vector<std::string> trace;
    bool flag = false;
    // Owns the fakes while the list passes plain pointers. It is declared before sm, so the
    // machine is destroyed first.
    std::vector<std::unique_ptr<Action>> owned;
    std::list<Action*> actions;
    for (const char* id : {"ActionsStd.GetState", "ActionsStd.Exit", "ActionsStd.ExitNoReply",
                           "ActionsPreset.Start", "ActionsStd.Init"}) {
        owned.push_back(std::make_unique<TraceAction>(id, trace));
        actions.push_back(owned.back().get());
    }
    owned.push_back(std::make_unique<FlagGuard>("EstimatedStateIsTracking", flag));
    actions.push_back(owned.back().get());
    TraceActivity control("DoControl", trace);
    auto sm =
        loadDocument(std::string(CHARTIX_TEST_CHARTS) + "/example.scxml", actions, {&control});
    Context context;
    sm->start(context);
    EXPECT_EQ(active(*sm), "Off");
    sm->processEvent(context, ev("StdCmds.Init"));
    EXPECT_EQ(active(*sm), "On On::Operational On::Operational::Idle");
    sm->processEvent(context, ev("PkCommands.SetTargetRaDec"));
    EXPECT_EQ(active(*sm), "On On::Operational On::Operational::Presetting");
    // The guard reads this variable by reference, so setting it now affects the next event without
    // loading the chart again.
    flag = true;
    sm->processEvent(context, ev("PkCommands.NewEstimation"));
    EXPECT_EQ(sm->getActiveStates().back()->getId(), "On::Operational::Tracking");
    // Only two of the five bound actions run on this path; DoControl starts once and is not
    // stopped by the later transitions.
    EXPECT_EQ(trace, (std::vector<std::string>{"ActionsStd.Init", "start DoControl",
                                               "ActionsPreset.Start"}));
}
