#pragma once

#include <chartix/event.hpp>
#include <chartix/state.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace chartix
{

/// A loaded state chart and its interpreter: run-to-completion processing of one event at a
/// time, by the SCXML algorithm (document-order transition selection, conflict resolution,
/// exit and entry sets from the transition domain, eventless transitions, internal events, done
/// events of compound and parallel states). Not thread-safe: every call is made on the one thread
/// that runs the machine.
class StateMachine
{
public:
    /// Receives every failure the machine catches (an action, guard or activity that threw).
    using ErrorHandler = std::function<void(const std::string& message)>;

    /// An empty machine; the loader fills it. `name` is the document's file name, for messages.
    explicit StateMachine(std::string name);
    ~StateMachine();
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    /// Replaces the handler of caught failures (by default they are written to standard error).
    void setErrorHandler(ErrorHandler handler);

    /// Enters the initial configuration and runs the macrostep that follows. Throws
    /// std::logic_error when already started.
    void start(Context& context);

    /// Processes one external event to completion. Returns false when the active configuration
    /// has no enabled transition for it (the event is rejected and nothing ran), true otherwise.
    /// After a top-level `<final>` state was reached every event is rejected.
    bool processEvent(Context& context, std::shared_ptr<const Event> event);

    /// Exits every active state, innermost first (activities stopped, `<onexit>` run). Does nothing
    /// when not started.
    void stop(Context& context);

    /// True between `start` and `stop`.
    bool isStarted() const { return m_started; }
    /// True once a top-level `<final>` state was entered.
    bool isFinished() const { return m_finished; }

    /// The active states in document order (ancestors before descendants).
    const std::vector<State*>& getActiveStates() const { return m_configuration; }
    /// Counts configuration changes; unchanged by targetless transitions.
    std::uint64_t getConfigurationVersion() const { return m_version; }

    /// The document's file name.
    const std::string& getName() const { return m_name; }
    /// The root (the `<scxml>` element); its children are the top-level states.
    State* getRoot() const { return m_root; }
    /// The state with that id, or null.
    State* findState(const std::string& id) const;

    /// Creates a state owned by the machine (loader use).
    State* addState(State::Kind kind, std::string id, State* parent, int line);

private:
    friend class ChartBuilder;
    using StateSet = std::vector<char>; // membership by state order

    void runMacrostep(Context& context);
    // Fills m_enabled.
    void selectTransitions(Context& context, const std::string_view* event);
    void removeConflicts(std::vector<const Transition*>& enabled);
    void microstep(Context& context, const std::vector<const Transition*>& transitions);
    void computeExitSet(const std::vector<const Transition*>& transitions, StateSet& set) const;
    State* transitionDomain(const Transition& t) const;
    State* findLcca(const std::vector<State*>& states) const;
    void addDescendantsToEnter(State* s, StateSet& enter, StateSet& defaultEntry) const;
    void addAncestorsToEnter(State* s, State* ancestor, StateSet& enter,
                             StateSet& defaultEntry) const;
    void exitStates(Context& context, const StateSet& set);
    void enterStates(Context& context, const std::vector<const Transition*>& transitions);
    void runBlock(Context& context, const Block& block);
    bool evaluate(Context& context, const Transition& t);
    void rebuildConfiguration();
    bool isInFinalState(const State* s) const;
    void report(const std::string& message);

    std::string m_name;
    std::vector<std::unique_ptr<State>> m_states; // index == order
    State* m_root = nullptr;
    StateSet m_active;
    std::vector<State*> m_configuration;
    std::deque<std::shared_ptr<const Event>> m_internal;
    std::vector<const Transition*> m_enabled; // reused: no allocation per event
    // Reused as m_enabled is: the states a microstep exits, those it enters and those entered by
    // default, and the states whose common ancestor is a transition's domain.
    StateSet m_exitSet;
    StateSet m_enterSet;
    StateSet m_defaultEntrySet;
    mutable std::vector<State*> m_domainStates;
    ErrorHandler m_onError;
    std::uint64_t m_version = 0;
    bool m_started = false;
    bool m_finished = false;
};

} // namespace chartix
