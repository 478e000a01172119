/*
 * Runs a hierarchical state chart whose states form a tree owned by the machine. start() enters
 * the initial states and processEvent() applies one external event; both then run a macrostep,
 * which repeats until no transition is enabled and the internal queue is empty, the chart finishes
 * or the step limit is hit. A microstep exits states, runs transition content and enters states. A
 * state's m_order is its index in m_states and in every StateSet; m_active is the authority on
 * what is active, and m_configuration is a list rebuilt from it. Exceptions from guards, actions
 * and activities are caught and reported.
 */
#include <chartix/action.hpp>
#include <chartix/state_machine.hpp>
#include <nimbe/util/Describe.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace chartix
{

namespace
{

// Bounds one macrostep, so that a chart whose eventless transitions or raised events never settle
// cannot hang the thread that runs it.
constexpr int kMaxMicrosteps = 10000;

// Inherits the constructors of Event, so the machine can build raised and done.state events from a
// name alone.
class InternalEvent : public Event
{
public:
    using Event::Event;
};

using vexa::nimbe::util::describe;

} // namespace

bool Transition::matches(std::string_view event) const
{
    for (const auto& d : events) {
        if (d == "*" || d == event) {
            return true;
        }
        // A descriptor also matches as a prefix that ends at a dot: "done.state" matches
        // "done.state.a" but not "done.states", because the character after the prefix must be
        // '.'. The size test comes first so that event[d.size()] stays in range.
        if (event.size() > d.size() && event.compare(0, d.size(), d) == 0 &&
            event[d.size()] == '.') {
            return true;
        }
    }
    return false;
}

State::State(Kind kind, std::string id, State* parent, int order, int line)
    : m_kind(kind), m_id(std::move(id)), m_parent(parent), m_order(order), m_line(line)
{
}

// The relation is strict: a state is not its own descendant. The exit set relies on this to keep
// the domain of a transition active while everything below it is left.
bool State::isDescendantOf(const State* other) const
{
    for (const State* p = m_parent; p != nullptr; p = p->m_parent) {
        if (p == other) {
            return true;
        }
    }
    return false;
}

StateMachine::StateMachine(std::string name) : m_name(std::move(name))
{
    m_root = addState(State::Kind::Root, std::string(), nullptr, 0);
    m_onError = [](const std::string& message) { std::cerr << message << std::endl; };
}

StateMachine::~StateMachine() = default;

// An empty handler is accepted and silences all reports, since report() tests for it before the
// call.
void StateMachine::setErrorHandler(ErrorHandler handler)
{
    m_onError = std::move(handler);
}

State* StateMachine::addState(State::Kind kind, std::string id, State* parent, int line)
{
    // The order equals the index in m_states, and m_active grows in step, so one number addresses
    // both. A parent has to exist before its children are added and thus has the lower index;
    // exitStates() and enterStates() depend on this to walk the tree by a plain loop.
    const int order = static_cast<int>(m_states.size());
    m_states.push_back(std::make_unique<State>(kind, std::move(id), parent, order, line));
    State* s = m_states.back().get();
    if (parent != nullptr) {
        parent->m_children.push_back(s);
    }
    m_active.push_back(0);
    return s;
}

State* StateMachine::findState(const std::string& id) const
{
    // Linear search in order of creation, so the first of several states with the same id wins.
    // The root cannot be found this way.
    for (const auto& s : m_states) {
        if (s.get() != m_root && s->m_id == id) {
            return s.get();
        }
    }
    return nullptr;
}

void StateMachine::report(const std::string& message)
{
    if (!m_onError) {
        return;
    }
    try {
        m_onError(message);
    } catch (...) {
        // A failing error handler must not take the machine down with it.
    }
}

void StateMachine::start(Context& context)
{
    // A chart that has reached its end still counts as started, so stop() is needed before it can
    // be started again.
    if (m_started) {
        throw std::logic_error("state machine " + m_name + " is already started");
    }
    m_started = true;
    m_finished = false;
    m_internal.clear();
    // The initial configuration is entered like a transition from the root to its initial states.
    Transition initial;
    initial.source = m_root;
    initial.targets = m_root->m_initial;
    initial.content = m_root->m_initialContent;
    std::vector<const Transition*> ts{&initial};
    // Nothing is active yet, so states are entered directly, with no exit step. The source is the
    // root, which has no parent, so findLcca() falls through to the root as the domain.
    enterStates(context, ts);
    runMacrostep(context);
}

bool StateMachine::processEvent(Context& context, std::shared_ptr<const Event> event)
{
    // Events are refused before start(), after stop() and once a top-level final state has been
    // entered. True is returned only when the event itself enabled a transition.
    if (!m_started || m_finished || !event) {
        return false;
    }
    const std::string_view name = event->getName(); // the context keeps the event alive
    // Set before selection, so guards already see the new event. It stays the last event even if
    // no transition matches and false is returned.
    context.setLastEvent(std::move(event));
    selectTransitions(context, &name);
    if (m_enabled.empty()) {
        return false;
    }
    // The list passed on is m_enabled itself, so selectTransitions() must not run again until the
    // microstep has finished with it.
    microstep(context, m_enabled);
    runMacrostep(context);
    return true;
}

void StateMachine::stop(Context& context)
{
    if (!m_started) {
        return;
    }
    // The set holds every active state, so each one has its activities stopped and its exit blocks
    // run. Events raised meanwhile are dropped by the clear that follows.
    StateSet all(m_active);
    exitStates(context, all);
    m_internal.clear();
    m_started = false;
}

void StateMachine::runMacrostep(Context& context)
{
    for (int steps = 0; steps < kMaxMicrosteps; ++steps) {
        if (m_finished) {
            return;
        }
        // Eventless transitions take precedence: an internal event is taken from the queue only
        // when none of them is enabled. The queue is first in, first out, and each pass consumes
        // at most one event. An event that enables nothing is discarded, but its pass still counts
        // towards the limit.
        selectTransitions(context, nullptr);
        if (m_enabled.empty()) {
            if (m_internal.empty()) {
                return;
            }
            auto event = std::move(m_internal.front());
            m_internal.pop_front();
            const std::string_view name = event->getName();
            context.setLastEvent(std::move(event));
            selectTransitions(context, &name);
            if (m_enabled.empty()) {
                continue;
            }
        }
        microstep(context, m_enabled);
    }
    report(m_name + ": macrostep did not settle after " + std::to_string(kMaxMicrosteps) +
           " microsteps; " + std::to_string(m_internal.size()) + " internal events dropped");
    // The active states stay as the last microstep left them; only the queued events are lost, so
    // that they do not leak into the handling of the next external event.
    m_internal.clear();
}

bool StateMachine::evaluate(Context& context, const Transition& t)
{
    if (t.cond == nullptr) {
        return true;
    }
    bool result = false;
    try {
        result = t.cond->evaluate(&context);
    } catch (...) {
        report(m_name + ":" + std::to_string(t.line) + ": guard '" + t.cond->getId() +
               "' failed: " + describe(std::current_exception()));
        // A guard that throws blocks its transition even when negate is set, because this return
        // bypasses the negation below.
        return false;
    }
    return t.negate ? !result : result;
}

void StateMachine::selectTransitions(Context& context, const std::string_view* event)
{
    std::vector<const Transition*>& enabled = m_enabled;
    enabled.clear();
    // Each active atomic state searches from itself up towards the root and stops at its first
    // enabled transition. An inner state therefore overrides its ancestors, and within one state
    // the earlier transition wins.
    for (State* atomic : m_configuration) {
        if (!atomic->isAtomic()) {
            continue;
        }
        bool found = false;
        for (State* s = atomic; s != m_root && !found; s = s->m_parent) {
            for (const Transition& t : s->m_transitions) {
                const bool eventless = t.events.empty();
                // Without an event only eventless transitions qualify; with an event only those
                // whose descriptors match it.
                if (event == nullptr ? !eventless : (eventless || !t.matches(*event))) {
                    continue;
                }
                if (evaluate(context, t)) {
                    // Atomic states in different parallel regions can reach the same transition on
                    // a shared ancestor. It is kept once, compared by address, so its content runs
                    // once.
                    if (std::find(enabled.begin(), enabled.end(), &t) == enabled.end()) {
                        enabled.push_back(&t);
                    }
                    found = true;
                    break;
                }
            }
        }
    }
    if (enabled.size() > 1) {
        removeConflicts(enabled);
    }
}

// Two transitions conflict when their exit sets share a state. The later one replaces the earlier
// if its source lies deeper inside the earlier one's source; otherwise the earlier one stays.
// Transitions without targets have an empty exit set and never conflict.
void StateMachine::removeConflicts(std::vector<const Transition*>& enabled)
{
    std::vector<const Transition*> filtered;
    const std::size_t n = m_states.size();
    for (const Transition* t1 : enabled) {
        bool preempted = false;
        // Removals are only collected here, because t1 may still be preempted by a later entry of
        // filtered, in which case nothing may be removed.
        std::vector<const Transition*> toRemove;
        StateSet exit1(n, 0);
        computeExitSet({t1}, exit1);
        for (const Transition* t2 : filtered) {
            StateSet exit2(n, 0);
            computeExitSet({t2}, exit2);
            bool intersect = false;
            for (std::size_t i = 0; i < n && !intersect; ++i) {
                intersect = exit1[i] && exit2[i];
            }
            if (intersect) {
                if (t1->source->isDescendantOf(t2->source)) {
                    toRemove.push_back(t2);
                } else {
                    preempted = true;
                    break;
                }
            }
        }
        if (!preempted) {
            for (const Transition* r : toRemove) {
                filtered.erase(std::remove(filtered.begin(), filtered.end(), r), filtered.end());
            }
            filtered.push_back(t1);
        }
    }
    enabled.swap(filtered);
}

// Finds the nearest compound proper ancestor of the first state that also contains all the others,
// or the root if there is none. The list must not be empty. Parallel ancestors are passed over, so
// a transition between two regions leaves the whole parallel state.
State* StateMachine::findLcca(const std::vector<State*>& states) const
{
    for (State* anc = states.front()->m_parent; anc != nullptr; anc = anc->m_parent) {
        if (!anc->isCompound()) {
            continue;
        }
        bool all = true;
        for (std::size_t i = 1; i < states.size() && all; ++i) {
            all = states[i]->isDescendantOf(anc);
        }
        if (all) {
            return anc;
        }
    }
    return m_root;
}

State* StateMachine::transitionDomain(const Transition& t) const
{
    // Without targets there is no domain: nothing is exited or entered and only the content runs.
    if (t.targets.empty()) {
        return nullptr;
    }
    // An internal transition from compound A to its child A1 has A as its domain, so A stays
    // active and only its descendants are exited. Otherwise the domain lies above A, and A is
    // exited and entered again with its exit and entry blocks.
    if (t.internal && t.source->isCompound()) {
        bool all = true;
        for (State* s : t.targets) {
            all = all && s->isDescendantOf(t.source);
        }
        if (all) {
            return t.source;
        }
    }
    // Scratch storage of the machine, written even from this const method, so concurrent calls on
    // one machine would disturb each other.
    std::vector<State*>& states = m_domainStates;
    states.assign(1, t.source);
    states.insert(states.end(), t.targets.begin(), t.targets.end());
    return findLcca(states);
}

void StateMachine::computeExitSet(const std::vector<const Transition*>& transitions,
                                  StateSet& set) const
{
    for (const Transition* t : transitions) {
        State* domain = transitionDomain(*t);
        if (domain == nullptr) {
            continue;
        }
        for (State* s : m_configuration) {
            if (s->isDescendantOf(domain)) {
                set[static_cast<std::size_t>(s->m_order)] = 1;
            }
        }
    }
}

void StateMachine::microstep(Context& context, const std::vector<const Transition*>& transitions)
{
    // The sets are the machine's own, as m_enabled is: a microstep makes no allocation.
    StateSet& exitSet = m_exitSet;
    exitSet.assign(m_states.size(), 0);
    // Must be computed before exitStates(), as it reads the configuration that the exit then
    // changes. Transition content runs between exit and entry, when the old states are gone and
    // the new ones are not yet active.
    computeExitSet(transitions, exitSet);
    exitStates(context, exitSet);
    for (const Transition* t : transitions) {
        runBlock(context, t->content);
    }
    enterStates(context, transitions);
}

void StateMachine::exitStates(Context& context, const StateSet& set)
{
    bool changed = false;
    // Reverse document order: descendants before their ancestors.
    for (auto i = static_cast<int>(m_states.size()) - 1; i > 0; --i) {
        if (!set[static_cast<std::size_t>(i)] || !m_active[static_cast<std::size_t>(i)]) {
            continue;
        }
        State* s = m_states[static_cast<std::size_t>(i)].get();
        // Activities end first, in the reverse order of their start, so that the exit content
        // sees them stopped.
        for (auto a = s->m_activities.rbegin(); a != s->m_activities.rend(); ++a) {
            try {
                (*a)->stop(&context);
            } catch (...) {
                report(m_name + ":" + std::to_string(s->m_line) + ": activity '" + (*a)->getId() +
                       "' failed to stop: " + describe(std::current_exception()));
            }
        }
        // The state is still marked active while its exit blocks run, and m_configuration keeps
        // listing all exited states until the loop is over.
        for (const Block& b : s->m_onexit) {
            runBlock(context, b);
        }
        m_active[static_cast<std::size_t>(i)] = 0;
        changed = true;
    }
    if (changed) {
        rebuildConfiguration();
        ++m_version;
    }
}

// Marks s and what entering it implies: the initial states of a compound state, or every region of
// a parallel one. Nothing is entered yet; enterStates() does that from the finished sets.
void StateMachine::addDescendantsToEnter(State* s, StateSet& enter, StateSet& defaultEntry) const
{
    enter[static_cast<std::size_t>(s->m_order)] = 1;
    if (s->isCompound()) {
        defaultEntry[static_cast<std::size_t>(s->m_order)] = 1;
        for (State* i : s->m_initial) {
            addDescendantsToEnter(i, enter, defaultEntry);
        }
        // An initial state may lie deeper than a direct child, so the levels between it and s have
        // to be marked too.
        for (State* i : s->m_initial) {
            addAncestorsToEnter(i, s, enter, defaultEntry);
        }
    } else if (s->isParallel()) {
        for (State* child : s->m_children) {
            // A region that already contains a marked state is left alone; entering it by default
            // as well could activate two of its children at once.
            bool covered = false;
            for (std::size_t i = 0; i < enter.size() && !covered; ++i) {
                covered =
                    enter[i] && (m_states[i].get() == child || m_states[i]->isDescendantOf(child));
            }
            if (!covered) {
                addDescendantsToEnter(child, enter, defaultEntry);
            }
        }
    }
}

void StateMachine::addAncestorsToEnter(State* s, State* ancestor, StateSet& enter,
                                       StateSet& defaultEntry) const
{
    // Stops below the domain, which is not itself entered. States marked here are not put in
    // defaultEntry, since a target inside them was chosen explicitly and their initial content
    // must not run.
    for (State* anc = s->m_parent; anc != nullptr && anc != ancestor && anc != m_root;
         anc = anc->m_parent) {
        enter[static_cast<std::size_t>(anc->m_order)] = 1;
        if (anc->isParallel()) {
            for (State* child : anc->m_children) {
                bool covered = false;
                for (std::size_t i = 0; i < enter.size() && !covered; ++i) {
                    covered = enter[i] &&
                              (m_states[i].get() == child || m_states[i]->isDescendantOf(child));
                }
                if (!covered) {
                    addDescendantsToEnter(child, enter, defaultEntry);
                }
            }
        }
    }
}

void StateMachine::enterStates(Context& context, const std::vector<const Transition*>& transitions)
{
    const std::size_t n = m_states.size();
    StateSet& enter = m_enterSet;
    StateSet& defaultEntry = m_defaultEntrySet;
    enter.assign(n, 0);
    defaultEntry.assign(n, 0);
    for (const Transition* t : transitions) {
        // All targets of the transition are marked before any ancestors are added. With targets a2
        // and b2 in regions a and b of a parallel state, walking up from a2 first would find b
        // uncovered and add its default state beside b2.
        for (State* s : t->targets) {
            addDescendantsToEnter(s, enter, defaultEntry);
        }
        State* ancestor = transitionDomain(*t);
        for (State* s : t->targets) {
            addAncestorsToEnter(s, ancestor, enter, defaultEntry);
        }
    }
    enter[0] = 0; // the root is never part of the configuration
    bool changed = false;
    // Ascending order enters parents before children. States that are still active are skipped, so
    // an ancestor that was not exited does not run its entry blocks again.
    for (std::size_t i = 1; i < n; ++i) {
        if (!enter[i] || m_active[i]) {
            continue;
        }
        State* s = m_states[i].get();
        m_active[i] = 1;
        // Rebuilt for every state, so that m_configuration is current while entry blocks and
        // activities run: it holds this state and its ancestors, but not the states still to be
        // entered.
        rebuildConfiguration();
        changed = true;
        for (const Block& b : s->m_onentry) {
            runBlock(context, b);
        }
        if (defaultEntry[i]) {
            runBlock(context, s->m_initialContent);
        }
        for (Activity* a : s->m_activities) {
            try {
                a->start(&context);
            } catch (...) {
                report(m_name + ":" + std::to_string(s->m_line) + ": activity '" + a->getId() +
                       "' failed to start: " + describe(std::current_exception()));
            }
        }
        if (s->isFinal()) {
            State* parent = s->m_parent;
            if (parent == m_root) {
                m_finished = true;
            } else {
                m_internal.push_back(std::make_shared<InternalEvent>("done.state." + parent->m_id));
                State* grand = parent->m_parent;
                // For a parallel state p with regions r1 and r2, entering the final state of r1
                // queues done.state.r1 only. When r2 reaches its own, done.state.r2 is queued,
                // followed by done.state.p.
                if (grand != nullptr && grand->isParallel() && isInFinalState(grand)) {
                    m_internal.push_back(
                        std::make_shared<InternalEvent>("done.state." + grand->m_id));
                }
            }
        }
    }
    if (changed) {
        ++m_version;
    }
}

// A compound state is done when one of its direct final children is active, a parallel state when
// all its children are done. Any other kind yields false, so an atomic region keeps its parallel
// parent from completing.
bool StateMachine::isInFinalState(const State* s) const
{
    if (s->isCompound()) {
        for (const State* c : s->m_children) {
            if (c->isFinal() && m_active[static_cast<std::size_t>(c->m_order)]) {
                return true;
            }
        }
        return false;
    }
    if (s->isParallel()) {
        for (const State* c : s->m_children) {
            if (!isInFinalState(c)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

void StateMachine::runBlock(Context& context, const Block& block)
{
    for (const Executable& e : block) {
        // An entry without an action raises an event. It is only queued here and is handled by a
        // later pass of runMacrostep(), after the current microstep has completed.
        if (e.action == nullptr) {
            m_internal.push_back(std::make_shared<InternalEvent>(e.raise));
            continue;
        }
        try {
            e.action->execute(&context);
        } catch (...) {
            // As for any error in executable content: the rest of this block is skipped and the
            // machine goes on.
            report(m_name + ":" + std::to_string(e.line) + ": action '" + e.action->getId() +
                   "' failed: " + describe(std::current_exception()));
            return;
        }
    }
}

// Ascending index order puts ancestors before descendants and fixes the order in which
// selectTransitions() visits atomic states, and so which of two conflicting transitions counts as
// the earlier. The root at index 0 is left out.
void StateMachine::rebuildConfiguration()
{
    m_configuration.clear();
    for (std::size_t i = 1; i < m_states.size(); ++i) {
        if (m_active[i]) {
            m_configuration.push_back(m_states[i].get());
        }
    }
}

} // namespace chartix
