#pragma once

#include <string>

namespace chartix
{

class Context;

/// A named action, run as executable content (`<script>Name</script>`) of a transition, an
/// `<onentry>` or an `<onexit>`. Runs on the state-machine thread.
class Action
{
public:
    /// Makes an action bound under `id` in state-chart documents.
    explicit Action(std::string id);
    virtual ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    /// The identifier that documents use.
    const std::string& getId() const { return m_id; }

    /// Runs the action. An exception is logged by the engine, which skips the rest of the block
    /// of executable content and goes on.
    virtual void execute(Context* context) = 0;

private:
    std::string m_id;
};

/// A named guard, referenced by the `cond` attribute of a transition. Registered in the same list
/// as the actions. Runs on the state-machine thread.
class Guard : public Action
{
public:
    /// Makes a guard bound under `id`.
    explicit Guard(std::string id);
    ~Guard() override;

    /// Evaluates the condition. An exception is logged and counts as false.
    virtual bool evaluate(Context* context) = 0;

    /// A guard run as an action evaluates itself and ignores the result.
    void execute(Context* context) override;
};

/// A named activity, started when a state that names it (`<invoke src="Name"/>`) is entered and
/// stopped when that state is exited. `start` and `stop` are called on the state-machine thread;
/// what runs in between, and where, is the activity's business.
class Activity
{
public:
    /// Makes an activity bound under `id`.
    explicit Activity(std::string id);
    virtual ~Activity();
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    /// Starts the activity; called after the `<onentry>` content of its state.
    virtual void start(Context* context) = 0;
    /// Stops the activity and waits for it to end; called before the `<onexit>` content of its
    /// state.
    virtual void stop(Context* context) = 0;

    /// The identifier that documents use.
    const std::string& getId() const { return m_id; }

private:
    std::string m_id;
};

} // namespace chartix
