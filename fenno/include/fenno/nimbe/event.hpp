// The shape shared by every command event class of the programs' event families.
#ifndef FENNO_NIMBE_EVENT_HPP
#define FENNO_NIMBE_EVENT_HPP

#include <fenno/events.hpp>
#include <fenno/nimbe/request.hpp>

#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace fenno
{

/// Base of a command event E that carries one request with a text reply and payload REQ
/// (`void`: none). E derives from it, declares `static constexpr const char* ID` and inherits
/// the constructors. The event never changes after construction, so it is shared between the
/// middleware thread that made it and the loop thread that processes it.
template <typename E, typename REQ> class RequestEvent : public AnyEvent
{
    // True for one argument that is an event or a request, which the copy and payload
    // constructors take instead of the forwarding one.
    template <typename... Args> struct IsSelf : std::false_type
    {
    };
    template <typename A>
    struct IsSelf<A>
        : std::bool_constant<std::is_base_of_v<RequestEvent, std::decay_t<A>> ||
                             std::is_same_v<std::decay_t<A>, dorsk::Request<std::string, REQ>>>
    {
    };

public:
    using payload_t = dorsk::Request<std::string, REQ>;
    static constexpr EventInfo::Context ctx = EventInfo::any;

    /// An event holding a copy of `payload` (the same promise).
    explicit RequestEvent(const payload_t& payload) : AnyEvent(E::ID), m_payload(payload) {}

    /// Builds the request in place from `args` (nothing, or the payload; a std::unique_ptr to an
    /// argument object becomes the request's shared pointer).
    template <typename... Args, typename = std::enable_if_t<!IsSelf<Args...>::value>>
    explicit RequestEvent(Args&&... args) : AnyEvent(E::ID), m_payload(std::forward<Args>(args)...)
    {
    }

    RequestEvent(const RequestEvent&) = default;
    RequestEvent(RequestEvent&&) = default;
    RequestEvent& operator=(const RequestEvent&) = default;
    ~RequestEvent() override = default;

    /// A heap copy answering the same request; the caller owns it.
    AnyEvent* Clone() const override { return new E(static_cast<const E&>(*this)); }

    const payload_t& GetPayload() const { return m_payload; }
    payload_t& GetPayload() { return m_payload; }

private:
    payload_t m_payload;
};

namespace detail
{
template <typename E, typename = void> struct PayloadOf
{
    using type = void;
};
template <typename E> struct PayloadOf<E, std::void_t<typename E::payload_t>>
{
    using type = typename E::payload_t;
};
} // namespace detail

/// The listing entry of event class E: its identifier, the type of its payload_t (void for an
/// event without payload) and its context.
template <typename E> EventInfo MakeEventInfo()
{
    return EventInfo{E::ID, std::type_index(typeid(typename detail::PayloadOf<E>::type)), E::ctx};
}

} // namespace fenno

/// Declares, inside the namespace of event family `Family`, the event class `Name` with the
/// identifier "Family.Name" whose request carries `Payload` (`void`: none).
#define FENNO_REQUEST_EVENT(Family, Name, Payload)                                                 \
    class Name : public ::fenno::RequestEvent<Name, Payload>                                       \
    {                                                                                              \
    public:                                                                                        \
        static constexpr const char* ID = #Family "." #Name;                                       \
        using ::fenno::RequestEvent<Name, Payload>::RequestEvent;                                  \
    };

#endif // FENNO_NIMBE_EVENT_HPP
