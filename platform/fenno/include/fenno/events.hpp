#pragma once

#include <chartix/event.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>

namespace fenno
{

class AnyEvent;

/// The state-chart event as actions find it in chartix::Context::getLastEvent: every posted
/// command event is one, and GetEv gives the command event itself. (A command event is its own
/// state-chart event, so posting one costs no further allocation.)
class SMEvent : public chartix::Event
{
public:
    ~SMEvent() override;

    /// The carried command event.
    const AnyEvent& GetEv() const;

protected:
    explicit SMEvent(const char* id);
    SMEvent(const SMEvent&) = default;
    SMEvent& operator=(const SMEvent&) = default;
};

/// Base of every command event. Keeps its identifier ("Family.Command") as a pointer to a text
/// of static lifetime, which is also its state-chart event name. Immutable once made, so events
/// are shared between threads.
class AnyEvent : public SMEvent
{
public:
    /// `id` must outlive the event (every event class passes its static `ID`).
    explicit AnyEvent(const char* id);
    ~AnyEvent() override;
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

inline const AnyEvent& SMEvent::GetEv() const
{
    return static_cast<const AnyEvent&>(*this);
}

/// One entry of an event family's listing.
struct EventInfo
{
    enum Context : std::int32_t
    {
        any = 0,
        statemachine = 1
    };

    std::string id;          ///< the identifier
    std::type_index payload; ///< the type of the event's payload (void when it has none)
    Context context;
};

} // namespace fenno
