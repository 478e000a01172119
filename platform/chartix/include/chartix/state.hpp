#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chartix
{

class Action;
class Activity;
class Guard;
class State;

/// One item of executable content: a named action, or an internal event to raise.
struct Executable
{
    Action* action = nullptr; ///< the action to run, or null for a raise
    std::string raise;        ///< the internal event to raise when `action` is null
    int line = 0;             ///< the document line, for error messages
};

/// A block of executable content (one `<onentry>`, `<onexit>` or transition body).
using Block = std::vector<Executable>;

/// A transition as loaded from a document. Built by the loader, read by the engine.
struct Transition
{
    State* source = nullptr;
    std::vector<std::string> events; ///< normalised descriptors; empty: eventless transition
    Guard* cond = nullptr;           ///< null: no condition
    bool negate = false;             ///< `cond="!Name"`
    std::vector<State*> targets;     ///< empty: targetless (no state is exited or entered)
    bool internal = false;           ///< `type="internal"`
    Block content;
    int line = 0;

    /// True when one of the descriptors matches `event` by the SCXML rules: equal, or a prefix
    /// that ends at a "." of the name, or "*".
    bool matches(std::string_view event) const;
};

/// A state of a loaded chart. Its id is taken verbatim from the document.
class State
{
public:
    enum class Kind
    {
        Root,
        Atomic,
        Compound,
        Parallel,
        Final
    };

    State(Kind kind, std::string id, State* parent, int order, int line);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    /// The id as written in the document (for example "On::Operational::Tracking").
    const std::string& getId() const { return m_id; }
    /// True for a state without child states (a `<final>` too).
    bool isAtomic() const { return m_kind == Kind::Atomic || m_kind == Kind::Final; }
    bool isCompound() const { return m_kind == Kind::Compound || m_kind == Kind::Root; }
    bool isParallel() const { return m_kind == Kind::Parallel; }
    bool isFinal() const { return m_kind == Kind::Final; }
    Kind getKind() const { return m_kind; }
    /// The enclosing state; the document root for top-level states, null for the root.
    State* getParent() const { return m_parent; }
    /// Position in document order (the root is 0).
    int getOrder() const { return m_order; }
    /// The line of the element in its document.
    int getLine() const { return m_line; }
    /// True when this state is a proper descendant of `other`.
    bool isDescendantOf(const State* other) const;

    const std::vector<State*>& getChildren() const { return m_children; }
    const std::vector<Transition>& getTransitions() const { return m_transitions; }

private:
    friend class StateMachine;
    friend class ChartBuilder;

    Kind m_kind;
    std::string m_id;
    State* m_parent;
    int m_order;
    int m_line;
    std::vector<State*> m_children;
    std::vector<Transition> m_transitions;
    std::vector<State*> m_initial; ///< default entry targets
    Block m_initialContent;        ///< content of an `<initial>` transition
    std::vector<Block> m_onentry;
    std::vector<Block> m_onexit;
    std::vector<Activity*> m_activities;
};

} // namespace chartix
