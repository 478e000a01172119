#include <fenno/events.hpp>

#include <utility>

namespace fenno {

AnyEvent::~AnyEvent() = default;

namespace {
const char* checkedId(const std::shared_ptr<const AnyEvent>& event)
{
    return event ? event->GetId() : "";
}
} // namespace

SMEvent::SMEvent(std::shared_ptr<const AnyEvent> event)
    : chartix::Event(checkedId(event)), m_event(std::move(event))
{
}

SMEvent::~SMEvent() = default;

} // namespace fenno
