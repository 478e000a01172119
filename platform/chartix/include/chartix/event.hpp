#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace chartix
{

/// An event as the engine sees it: a name matched against the event descriptors of transitions.
/// Derived classes carry the payload. Immutable after construction, so it may be shared between
/// threads.
class Event
{
public:
    /// Makes an event named `name` (for example "done.state.On"); the name is copied.
    explicit Event(std::string name);
    virtual ~Event();

    Event(const Event& other);
    Event& operator=(const Event& other);

    /// The event's name.
    std::string_view getName() const { return m_name; }

protected:
    /// Makes an event whose name is a text of static lifetime, which is not copied (command
    /// events name themselves with their static identifier; no allocation per event).
    struct StaticName
    {
    };
    Event(StaticName, const char* name);

private:
    std::string m_owned;
    std::string_view m_name;
    bool m_ownsName;
};

/// The context handed to every action, guard and activity. It keeps the event being processed
/// (and, once processed, until the next one), so that actions can read its payload. Touched only
/// on the thread that runs the state machine.
class Context
{
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// The event being processed, or the last one processed; null before the first event.
    const Event* getLastEvent() const { return m_last.get(); }
    /// The same as a shared pointer (empty before the first event).
    const std::shared_ptr<const Event>& getLastEventPtr() const { return m_last; }
    /// Replaces the last event; the previous one is released here.
    void setLastEvent(std::shared_ptr<const Event> event) { m_last = std::move(event); }

private:
    std::shared_ptr<const Event> m_last;
};

/// The external event queue: filled from any thread, emptied by the thread that runs the state
/// machine. First in, first out; events of one producer thread keep their order. The queue also
/// tracks whether its consumer has been woken, so that a producer asks for a wake-up only when the
/// consumer is idle (one wake-up per burst instead of one per event).
class EventQueue
{
public:
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    /// Appends `event` (any thread). Returns true when the consumer is idle and must be woken;
    /// the caller then wakes it once and the queue counts it as awake until `pop` finds it empty.
    bool push(std::shared_ptr<const Event> event);

    /// Takes the oldest event (consumer thread). Returns an empty pointer when the queue is empty
    /// and then marks the consumer idle, so that the next `push` asks for a wake-up again.
    std::shared_ptr<const Event> pop();

    /// Marks the consumer awake when events are waiting; returns true when it did, that is when
    /// the caller must wake the consumer (used when processing starts after events were queued).
    bool claimWakeUp();

    /// Moves up to `max` of the oldest events to the end of `out` (consumer thread) and returns
    /// how many it moved; when it finds the queue empty it marks the consumer idle, like `pop`.
    std::size_t popBatch(std::vector<std::shared_ptr<const Event>>& out, std::size_t max);

    /// Puts events taken by `popBatch` but not processed back at the front, in their order
    /// (consumer thread).
    void unpop(std::vector<std::shared_ptr<const Event>>& events, std::size_t from);

    /// Marks the consumer idle although events may wait (processing is paused); the next `push`
    /// or `claimWakeUp` asks for a wake-up again.
    void releaseWakeUp();

    /// The number of queued events (any thread).
    std::size_t size() const;

    /// Drops every queued event (any thread) and marks the consumer idle.
    void clear();

private:
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<const Event>> m_events;
    bool m_awake = false;
};

} // namespace chartix
