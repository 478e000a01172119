/*
 * Wraps std::function objects as engine actions and guards, and keeps the registry that owns them
 * together with activities and groups. The Add functions take raw pointers, refuse null and, for
 * actions and activities, a repeated identifier, then append to the lists that SMAdapter::Load is
 * given. Destruction follows the dependencies: threads stop first, then activities, actions and
 * groups are freed.
 */
#include <fenno/actionMgr.hpp>
#include <fenno/exception.hpp>
#include <fenno/logging.hpp>
#include <fenno/threadActivity.hpp>

#include <log4cplus/loggingmacros.h>

#include <utility>

namespace fenno
{

ActionGroup::ActionGroup(const std::string& name) : m_name(name) {}
ActionGroup::~ActionGroup() = default;

ActionCallback::ActionCallback(const std::string& id, Function function)
    : chartix::Action(id), m_function(std::move(function))
{
}
ActionCallback::~ActionCallback() = default;

void ActionCallback::execute(chartix::Context* context)
{
    if (m_function) {
        m_function(context);
    }
}

GuardCallback::GuardCallback(const std::string& id, Function function)
    : chartix::Guard(id), m_function(std::move(function))
{
}
GuardCallback::~GuardCallback() = default;

bool GuardCallback::evaluate(chartix::Context* context)
{
    return m_function ? m_function(context) : false;
}

ActionMgr::ActionMgr() = default;

ActionMgr::~ActionMgr()
{
    // Threads first, while every activity object is still whole: a Run that is still going may
    // use its own members and the groups.
    for (chartix::Activity* a : m_activities) {
        if (auto* t = dynamic_cast<ThreadBaseActivity*>(a)) {
            // An exception leaving a destructor would end the program, so a failed stop is logged
            // and the remaining threads still get theirs.
            try {
                t->stop(nullptr);
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(GetLogger(),
                                "Stopping activity " << a->getId() << ": " << e.what());
            }
        }
    }
    for (chartix::Activity* a : m_activities) {
        delete a;
    }
    for (chartix::Action* a : m_actions) {
        delete a;
    }
    // Last, because the callables freed with the actions may refer to the groups.
    m_groups.clear();
}

void ActionMgr::AddActionGroup(ActionGroup* group)
{
    if (group == nullptr) {
        throw Exception("AddActionGroup: null action group");
    }
    m_groups.emplace_back(group);
}

void ActionMgr::AddAction(chartix::Action* action)
{
    // Owned before the checks, so that each throw below also frees the action.
    std::unique_ptr<chartix::Action> owned(action);
    if (!owned) {
        throw Exception("AddAction: null action");
    }
    // Guards share this list: once an action "Ready" is registered, a guard "Ready" is refused
    // too.
    for (const chartix::Action* a : m_actions) {
        if (a->getId() == owned->getId()) {
            throw Exception("Action " + owned->getId() + " is already registered");
        }
    }
    m_actions.push_back(owned.release());
}

void ActionMgr::AddActivity(chartix::Activity* activity)
{
    std::unique_ptr<chartix::Activity> owned(activity);
    if (!owned) {
        throw Exception("AddActivity: null activity");
    }
    // Compared with other activities only, so an activity may bear the identifier of an action.
    for (const chartix::Activity* a : m_activities) {
        if (a->getId() == owned->getId()) {
            throw Exception("Activity " + owned->getId() + " is already registered");
        }
    }
    m_activities.push_back(owned.release());
}

} // namespace fenno
