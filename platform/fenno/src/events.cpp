/*
 * Passes an event's identifier down to the engine's event.
 */
#include <fenno/events.hpp>

namespace fenno
{

SMEvent::SMEvent(const char* id) : chartix::Event(StaticName{}, id) {}
SMEvent::~SMEvent() = default;

// A null `id` is kept as an empty text, so GetId never returns null.
AnyEvent::AnyEvent(const char* id) : SMEvent(id), m_id(id != nullptr ? id : "") {}
AnyEvent::~AnyEvent() = default;

} // namespace fenno
