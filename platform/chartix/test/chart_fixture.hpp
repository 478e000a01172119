/*
 * Supplies fake actions, guards and activities for chart tests, with helpers that build events,
 * wrap chart bodies and print the active states. The fakes that run write into a trace vector
 * owned by the test, so one trace shows the order of actions and activities together. Trace and
 * flag are held by reference and must outlive the fakes.
 */
#pragma once

#include <chartix/action.hpp>
#include <chartix/event.hpp>
#include <chartix/loader.hpp>

#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace chartix::test
{

/// Records its id in a shared trace when run; throws when `fail` is set.
class TraceAction : public Action
{
public:
    TraceAction(std::string id, std::vector<std::string>& trace, bool fail = false)
        : Action(std::move(id)), m_trace(trace), m_fail(fail)
    {
    }
    void execute(Context*) override
    {
        // Recorded before the throw, so a failing action still shows up in the trace.
        m_trace.push_back(getId());
        if (m_fail) {
            throw std::runtime_error("boom");
        }
    }

private:
    std::vector<std::string>& m_trace;
    bool m_fail;
};

class FlagGuard : public Guard
{
public:
    FlagGuard(std::string id, const bool& flag) : Guard(std::move(id)), m_flag(flag) {}
    bool evaluate(Context*) override { return m_flag; }

private:
    // A reference, so a test can flip its own variable between events and the next evaluation sees
    // it.
    const bool& m_flag;
};

class TraceActivity : public Activity
{
public:
    TraceActivity(std::string id, std::vector<std::string>& trace)
        : Activity(std::move(id)), m_trace(trace)
    {
    }
    void start(Context*) override { m_trace.push_back("start " + getId()); }
    void stop(Context*) override { m_trace.push_back("stop " + getId()); }

private:
    std::vector<std::string>& m_trace;
};

inline std::shared_ptr<const Event> ev(const std::string& name)
{
    return std::make_shared<Event>(name);
}

/// Ids of the active states joined by blanks.
inline std::string active(const StateMachine& sm)
{
    std::string out;
    for (const State* s : sm.getActiveStates()) {
        out += (out.empty() ? "" : " ") + s->getId();
    }
    return out;
}

/// Wraps a chart body in an <scxml> element.
inline std::string scxml(const std::string& body, const std::string& attrs = "")
{
    return "<scxml xmlns=\"http://www.w3.org/2005/07/scxml\" version=\"1.0\" " + attrs + ">\n" +
           body + "\n</scxml>\n";
}

} // namespace chartix::test
