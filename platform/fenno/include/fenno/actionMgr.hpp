#pragma once

#include <chartix/action.hpp>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace chartix
{
class Context;
}

namespace fenno
{

/// Base of the objects whose methods the actions, guards and activities call. Named for logs.
class ActionGroup
{
public:
    explicit ActionGroup(const std::string& name);
    virtual ~ActionGroup();
    ActionGroup(const ActionGroup&) = delete;
    ActionGroup& operator=(const ActionGroup&) = delete;

    const std::string& GetName() const { return m_name; }

private:
    std::string m_name;
};

/// An action made of an identifier and a callable; runs on the event-loop thread.
class ActionCallback : public chartix::Action
{
public:
    using Function = std::function<void(chartix::Context*)>;

    /// Binds `function` under `id`; an empty function makes the action do nothing.
    ActionCallback(const std::string& id, Function function);
    ~ActionCallback() override;

    /// Calls the function; its exceptions reach the engine, which logs them and goes on.
    void execute(chartix::Context* context) override;

private:
    Function m_function;
};

/// A guard made of an identifier and a callable returning bool; runs on the event-loop thread.
class GuardCallback : public chartix::Guard
{
public:
    using Function = std::function<bool(chartix::Context*)>;

    /// Binds `function` under `id`; an empty function evaluates to false.
    GuardCallback(const std::string& id, Function function);
    ~GuardCallback() override;

    bool evaluate(chartix::Context* context) override;

private:
    Function m_function;
};

/// Owns the action groups, actions (guards included) and activities of a program, and lists
/// them for SMAdapter::Load. Filled on one thread before the chart is loaded.
class ActionMgr
{
public:
    ActionMgr();
    /// Stops every thread activity that still runs, then frees activities, actions and groups.
    virtual ~ActionMgr();
    ActionMgr(const ActionMgr&) = delete;
    ActionMgr& operator=(const ActionMgr&) = delete;

    /// Takes ownership of `group`. Throws fenno::Exception for a null pointer.
    void AddActionGroup(ActionGroup* group);
    /// Takes ownership of `action` (an ActionCallback, a GuardCallback or any chartix::Action).
    /// Throws fenno::Exception, after freeing it, for a null pointer or an identifier that is
    /// already registered.
    void AddAction(chartix::Action* action);
    /// Takes ownership of `activity`; the same errors as AddAction.
    void AddActivity(chartix::Activity* activity);

    /// The registered actions and guards, in registration order.
    std::list<chartix::Action*>& GetActions() { return m_actions; }
    /// The registered activities, in registration order.
    std::list<chartix::Activity*>& GetActivities() { return m_activities; }

private:
    std::vector<std::unique_ptr<ActionGroup>> m_groups;
    std::list<chartix::Action*> m_actions;
    std::list<chartix::Activity*> m_activities;
};

} // namespace fenno
