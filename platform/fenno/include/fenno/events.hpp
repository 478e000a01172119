#pragma once

#include <chartix/event.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>

namespace fenno {

/// Base of every command event. Keeps its identifier ("Family.Command") as a pointer to a text
/// of static lifetime. Immutable once made, so events are shared between threads.
class AnyEvent
{
public:
    /// `id` must outlive the event (every event class passes its static `ID`).
    explicit AnyEvent(const char* id) : m_id(id) {}
    virtual ~AnyEvent();
    /// A new heap copy of the event with its dynamic type; the caller owns it.
    virtual AnyEvent* Clone() const = 0;

    /// The identifier given to the constructor.
    const char* GetId() const { return m_id; }

protected:
    AnyEvent(const AnyEvent&) = default;
    AnyEvent& operator=(const AnyEvent&) = default;

private:
    const char* m_id;
};

/// The state-chart event that carries a posted AnyEvent; its name is the event's identifier.
/// Actions reach it through chartix::Context::getLastEvent.
class SMEvent : public chartix::Event
{
public:
    /// Wraps `event`, which must not be empty.
    explicit SMEvent(std::shared_ptr<const AnyEvent> event);
    ~SMEvent() override;

    /// The carried event.
    const AnyEvent& GetEv() const { return *m_event; }
    /// The carried event as the shared pointer that was posted.
    const std::shared_ptr<const AnyEvent>& GetEvPtr() const { return m_event; }

private:
    std::shared_ptr<const AnyEvent> m_event;
};

/// One entry of an event family's listing.
struct EventInfo
{
    enum Context : std::int32_t
    {
        any = 0,
        statemachine = 1
    };

    std::string id;         ///< the identifier
    std::type_index payload; ///< the type of the event's payload (void when it has none)
    Context context;
};

} // namespace fenno
