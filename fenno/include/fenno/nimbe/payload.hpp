// Finding the request that an event carries, without throwing.
#ifndef FENNO_NIMBE_PAYLOAD_HPP
#define FENNO_NIMBE_PAYLOAD_HPP

#include <fenno/events.hpp>

#include <chartix/event.hpp>

#include <typeinfo>

namespace fenno
{

/// The request carried by `event` when its dynamic type is exactly E (a class derived from E
/// does not match), else null. The pointer lives as long as the event.
template <typename E> const typename E::payload_t* GetPayloadNothrow(const AnyEvent& event) noexcept
{
    if (typeid(event) != typeid(E)) {
        return nullptr;
    }
    return &static_cast<const E&>(event).GetPayload();
}

/// The request carried by the state machine's last event when it is a command event of exactly
/// class E; null for a null context, no last event, an event of another kind or class. For
/// actions, on the loop thread, while the event is processed.
template <typename E>
const typename E::payload_t* GetLastEventPayloadNothrow(chartix::Context* context) noexcept
{
    if (context == nullptr) {
        return nullptr;
    }
    const chartix::Event* last = context->getLastEvent();
    if (last == nullptr) {
        return nullptr;
    }
    const auto* sme = dynamic_cast<const SMEvent*>(last);
    if (sme == nullptr) {
        return nullptr;
    }
    return GetPayloadNothrow<E>(sme->GetEv());
}

} // namespace fenno

#endif // FENNO_NIMBE_PAYLOAD_HPP
